// Skill files: slugs, rendering, the npx install and skill folders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "support/testing.hpp"

namespace murvel::agent_briefing {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a record of any shape, for the cases where skill_record would add keys that the test
// wants absent or different.
Value record(std::initializer_list<Dict::Item> items) { return Value(Dict(items)); }

// A None source leaves the key out, while an empty string is stored as given. The rendering tests
// need both, since an empty source makes the scope key count instead.
Value skill_record(const std::string& slug, const std::string& content = "Do the thing.",
                   const Value& source = Value()) {
  Dict r;
  r.set("contextType", Value("skill:" + slug));
  r.set("content", Value(content));
  if (!source.is_none()) r.set("source", source);
  return Value(std::move(r));
}

// Returns the rejection text so that tests can compare it exactly. Only UnsafeSlugError is caught;
// another exception type would escape and fail the test.
std::string unsafe_message(const Value& slug) {
  try {
    validate_slug(slug);
  } catch (const UnsafeSlugError& e) {
    return e.what();
  }
  return "accepted";
}

// Records warnings of the module's logger for the lifetime of the object.
struct WarningCapture {
  std::vector<std::string> messages;
  log::Sink previous;
  WarningCapture() {
    // The callback captures this, so the capture object must not move while installed, and its
    // destructor has to restore the earlier sink before messages disappears.
    previous = log::set_sink([this](const std::string&, log::Level level, std::string_view msg) {
      if (level >= log::Level::Warning) messages.emplace_back(msg);
    });
  }
  ~WarningCapture() { log::set_sink(previous); }
};

// Makes the platform skills package look installed by npx for these slugs.
void install_npx(const stdfs::path& root, const std::vector<std::string>& slugs) {
  // Detection needs both halves, a lock entry and a folder with the same name, so the loop
  // produces them together. For the single slug p it adds the lock key murvel-p and writes
  // .agents/skills/murvel-p/SKILL.md. The two braces that close the JSON are added at the end.
  std::string lock = "{\"version\": 1, \"skills\": {";
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    lock += (i ? ", " : "") + std::string("\"murvel-") + slugs[i] + "\": {\"source\": \"murvel/engineering\"}";
    write_file(root / ".agents/skills" / ("murvel-" + slugs[i]) / "SKILL.md",
               "---\nname: " + slugs[i] + "\ndescription: Platform " + slugs[i] + "\n---\nBody " + slugs[i] + "\n");
  }
  write_file(root / "skills-lock.json", lock + "}}");
}

// --- slugs -------------------------------------------------------------------------

TEST(Slugs, ValidationTable) {
  // Marks the length limit from both sides: 64 characters are accepted and 65 are rejected.
  std::string longest(64, 'a'), too_long(65, 'a');
  for (const std::string& ok : {std::string("a"), std::string("0"), std::string("a-b-9"), longest})
    EXPECT_EQ(validate_slug(Value(ok)), ok);
  // The entry with a trailing newline matters because a pattern whose end anchor also matches
  // before a final line break would accept it.
  for (const std::string& bad :
       {too_long, std::string("-a"), std::string("A"), std::string("a_b"), std::string("a.b"), std::string("../x"),
        std::string("a/b"), std::string(""), std::string("a\n"), std::string("a b"), std::string("é")})
    EXPECT_THROW(validate_slug(Value(bad)), UnsafeSlugError) << bad;

  EXPECT_EQ(unsafe_message(Value("Bad Slug")),
            "skill slug 'Bad Slug' fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  // The message quotes the slug in single quotes but switches to double quotes when the slug
  // itself contains a single one. Control characters are escaped, so the newline in the next case
  // appears as a backslash and an n.
  EXPECT_EQ(unsafe_message(Value("it's")),
            "skill slug \"it's\" fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  EXPECT_EQ(unsafe_message(Value("a\n")),
            "skill slug 'a\\n' fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  // Values that are not strings raise the same error type with a different text, and an empty
  // value is shown as None.
  EXPECT_EQ(unsafe_message(Value(42)), "skill slug is not a string: 42");
  EXPECT_EQ(unsafe_message(Value()), "skill slug is not a string: None");
  try {
    // The second argument replaces the word skill at the start of the message, so callers can say
    // what kind of slug was refused.
    validate_slug(Value("x/y"), "custom doc");
    FAIL();
  } catch (const UnsafeSlugError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("custom doc slug 'x/y' fails"));
  }
}

TEST(Slugs, Extraction) {
  // The rows fix the order of sources. A contextType with the skill prefix is taken as it stands,
  // without lower-casing; next comes the slug key, then the metadata name, and those two are
  // turned into slug form, so Foo Bar gives foo-bar. A slug key that is present but empty still
  // ends the search and is rejected, while a record with no source at all yields unknown.
  struct Case {
    const char* name;
    Value skill;
    std::string expected;  // empty: UnsafeSlugError
  } cases[] = {
      {"context type", record({{Value("contextType"), Value("skill:review")}}), "review"},
      {"not lower-cased", record({{Value("contextType"), Value("skill:My-Skill")}}), ""},
      {"empty after prefix", record({{Value("contextType"), Value("skill:")}}), ""},
      {"metadata name", record({{Value("metadata"), Value(Dict{{Value("name"), Value("My Skill")}})}}), "my-skill"},
      {"top-level slug wins",
       record({{Value("contextType"), Value("rule:x")},
               {Value("slug"), Value("Foo Bar")},
               {Value("metadata"), Value(Dict{{Value("name"), Value("Other")}})}}),
       "foo-bar"},
      {"empty slug wins",
       record({{Value("slug"), Value("")}, {Value("metadata"), Value(Dict{{Value("name"), Value("n")}})}}), ""},
      {"nothing", record({}), "unknown"},
      {"traversal", record({{Value("contextType"), Value("skill:../../etc")}}), ""},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) EXPECT_THROW(extract_slug(c.skill), UnsafeSlugError) << c.name;
    else EXPECT_EQ(extract_slug(c.skill), c.expected) << c.name;
  }
  // A slug source that is not text is an ordinary error, not an unsafe slug.
  EXPECT_THROW(extract_slug(record({{Value("slug"), Value(7)}})), std::runtime_error);
  // EXPECT_THROW also accepts derived types, so the concrete type is checked in a second call. The
  // handler for UnsafeSlugError has to come first, or the general one would take the exception.
  try {
    extract_slug(record({{Value("slug"), Value(7)}}));
  } catch (const UnsafeSlugError&) {
    ADD_FAILURE() << "not an unsafe slug";
  } catch (const std::exception&) {
  }
}

// --- front matter ----------------------------------------------------------------------

TEST(FrontMatter, Parsing) {
  // Text without front matter comes back untouched, including its final newline, together with an
  // empty dictionary.
  auto [none, text1] = detail::parse_frontmatter("plain text\n");
  EXPECT_EQ(none, Value(Dict{}));
  EXPECT_EQ(text1, "plain text\n");

  auto [single, text2] = detail::parse_frontmatter("--- only one\n");
  EXPECT_EQ(single, Value(Dict{}));
  EXPECT_EQ(text2, "--- only one\n");

  // Once a front matter block is recognized, even an empty one, the body is trimmed on both sides.
  auto [empty, text3] = detail::parse_frontmatter("---\n---\n\n  body  \n");
  EXPECT_EQ(empty, Value(Dict{}));
  EXPECT_EQ(text3, "body");

  // YAML that cannot be parsed is treated as no front matter: the entire input is returned,
  // untrimmed, so nothing of the skill is lost.
  auto [bad, text4] = detail::parse_frontmatter("---\nkey: [unclosed\n---\n body \n");
  EXPECT_EQ(bad, Value(Dict{}));
  EXPECT_EQ(text4, "---\nkey: [unclosed\n---\n body \n");

  // The block ends at the next three dashes wherever they stand, even in the middle of a value.
  // The name is therefore cut to a, and the body starts with the b that followed the dashes.
  auto [cut, text5] = detail::parse_frontmatter("---\nname: a---b\n---\nrest");
  EXPECT_EQ(cut, Value(Dict{{Value("name"), Value("a")}}));
  EXPECT_EQ(text5, "b\n---\nrest");

  // The parsed value need not be a dictionary; a YAML list is passed on as a list, and the
  // rendering tests below expect an error for it.
  auto [list, text6] = detail::parse_frontmatter("---\n- a\n- b\n---\nx");
  EXPECT_TRUE(list.is_list());
}

// --- rendering ---------------------------------------------------------------------------

TEST(Rendering, ComposedCanonicalKind) {
  Value s = skill_record("review", "\n  Check the diff.\n\n", Value("project"));
  s.as_dict().set("metadata",
                  Value(Dict{{Value("name"), Value("Review")}, {Value("description"), Value("Checks \"the\" diff")}}));
  // The hash is the first 12 hex digits of SHA-256 over the raw content with its blank lines,
  // although the rendered body is trimmed.
  std::string hash = sha256::hex("\n  Check the diff.\n\n").substr(0, 12);
  EXPECT_EQ(detail::skill_content_hash("\n  Check the diff.\n\n"), hash);
  EXPECT_EQ(build_skill_file(s),
            "---\nname: Review\ndescription: \"Checks \"the\" diff\"\nsource: murvel\nscope: project\ncontent_hash: " +
                hash + "\n---\n\nCheck the diff.\n");

  // Without metadata the name falls back to the slug and the description to an empty string.
  // Without a source there is no scope line.
  Value bare = skill_record("bare", "text");
  EXPECT_EQ(build_skill_file(bare), "---\nname: bare\ndescription: \"\"\nsource: murvel\ncontent_hash: " +
                                        detail::skill_content_hash("text") + "\n---\n\ntext\n");

  // `scope` stands in for an empty `source`.
  Value scoped = skill_record("s", "t", Value(""));
  scoped.as_dict().set("scope", Value("team"));
  EXPECT_NE(build_skill_file(scoped).find("\nscope: team\n"), std::string::npos);
}

TEST(Rendering, CanonicalKindKeepsTheSkillsOwnFrontMatter) {
  std::string content = "---\nname: Own\ncontent_hash: stale\ntags:\n- a\n---\n\nBody text\n";
  Value s = skill_record("own", content, Value("platform"));
  std::string rendered = build_skill_file(s);
  auto [front, body] = detail::parse_frontmatter(rendered);
  ASSERT_TRUE(front.is_dict());
  std::vector<std::string> keys;
  for (const auto& [k, v] : front.as_dict()) keys.push_back(k.as_str());
  // The stale hash is replaced in its old position and scope is appended, so the skill's own keys
  // keep their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "content_hash", "tags", "scope"}));
  // The hash covers the content as supplied, including its outdated content_hash line, and not the
  // rendered result.
  EXPECT_EQ(*front.get("content_hash"), Value(detail::skill_content_hash(content)));
  EXPECT_EQ(*front.get("scope"), Value("platform"));
  EXPECT_EQ(body, "Body text");
  EXPECT_TRUE(rendered.starts_with("---\nname: Own\n"));
  EXPECT_TRUE(rendered.ends_with("\n---\n\nBody text\n"));

  // A parsable front matter needs no slug, so an unsafe one still renders.
  Value unsafe = skill_record("../x", content);
  EXPECT_NO_THROW(build_skill_file(unsafe));
  // Unparsable: only scope and hash, then the whole content.
  Value broken = skill_record("b", "---\n: [\n---\nbody");
  // The broken block is kept as body text below a new front matter. No scope line is expected
  // because this record has no source.
  EXPECT_EQ(build_skill_file(broken), "---\ncontent_hash: " + detail::skill_content_hash("---\n: [\n---\nbody") +
                                          "\n---\n\n---\n: [\n---\nbody\n");
}

TEST(Rendering, OtherKinds) {
  // Sets two names against each other: the one in the content's front matter must beat the
  // metadata name. The description comes from metadata, as the content has none, and the old front
  // matter must not reappear in the body.
  Value s = skill_record("review", "---\nname: FM Name\n---\nBody\n");
  s.as_dict().set("metadata", Value(Dict{{Value("name"), Value("Meta")}, {Value("description"), Value("Meta desc")}}));
  EXPECT_EQ(build_skill_file(s, "cursor_mdc"),
            "---\ndescription: \"murvel skill — FM Name. Meta desc\"\nalwaysApply: false\n---\n\nBody\n");
  EXPECT_EQ(build_skill_file(s, "windsurf"),
            "---\ntrigger: model_decision\ndescription: \"murvel skill — FM Name. Meta desc\"\n---\n\nBody\n");
  EXPECT_EQ(build_skill_file(s, "plain"), "---\nname: FM Name\ndescription: \"Meta desc\"\n---\n\nBody\n");
  // A kind that is not recognized gets the plain layout with name and description, the same one
  // the plain case above shows.
  EXPECT_EQ(build_skill_file(skill_record("x", "no front matter"), "other"),
            "---\nname: x\ndescription: \"\"\n---\n\nno front matter\n");

  // Having a usable display name does not help here: the content has no front matter, so the slug
  // is needed, and each kind has to refuse it.
  Value unsafe = skill_record("Bad Slug", "content");
  unsafe.as_dict().set("metadata", Value(Dict{{Value("name"), Value("Has a name")}}));
  for (const char* fmt : {"skill_md", "cursor_mdc", "windsurf", "other"})
    EXPECT_THROW(build_skill_file(unsafe, fmt), UnsafeSlugError) << fmt;

  // Front matter that parses to a list has no keys to read or extend, and both kinds report that
  // as an error instead of rendering a partial file.
  Value list_front = skill_record("l", "---\n- a\n---\nx");
  EXPECT_THROW(build_skill_file(list_front, "cursor_mdc"), std::runtime_error);
  EXPECT_THROW(build_skill_file(list_front, "skill_md"), std::runtime_error);
}

TEST(Rendering, OutsideValuesCannotAddFrontMatterKeys) {
  // Name, description and source all contain line breaks followed by text that would be a valid
  // key or a closing marker if it began a line.
  Value s = skill_record("inject", "body", Value("project\nalwaysApply: true"));
  s.as_dict().set("metadata", Value(Dict{{Value("name"), Value("N\r\ntrigger: always_on")},
                                         {Value("description"), Value("d\"\nalwaysApply: true\n---\nx")}}));
  for (const char* fmt : {"skill_md", "cursor_mdc", "windsurf", "other"}) {
    std::string rendered = build_skill_file(s, fmt);
    std::string front = rendered.substr(0, rendered.find("\n---\n"));
    // Each line must start with an expected key, and the two setting keys are compared with their
    // values. A line saying trigger: always_on would therefore fail even though trigger is a
    // legitimate key for Windsurf.
    for (const std::string& line : text::splitlines(front)) {
      EXPECT_TRUE(line == "---" || line.starts_with("name: ") || line.starts_with("description: ") ||
                  line.starts_with("source: ") || line.starts_with("scope: ") || line.starts_with("content_hash: ") ||
                  line.starts_with("alwaysApply: false") || line.starts_with("trigger: model_decision"))
          << fmt << ": " << line;
    }
  }
}

// --- the npx install -------------------------------------------------------------------------

TEST(NpxLock, PresenceNeedsTheLock) {
  // The folder alone proves nothing: with no lock file, both the slug set and the record list stay
  // empty.
  TempDir repo;
  write_file(repo / ".agents/skills/murvel-a/SKILL.md", "A");
  EXPECT_TRUE(installed_platform_slugs(repo.path()).empty());
  EXPECT_TRUE(read_platform_skills_from_npx(repo.path()).empty());

  // Each row is a lock that must count as naming no skills: invalid JSON, a list where a mapping
  // is needed, a list at top level, a key in the wrong case, and a valid object spoiled by a byte
  // order mark and trailing text. None of them may throw.
  for (const char* lock : {"not json", "{\"skills\": [\"murvel-a\"]}", "[1]", "{\"skills\": {\"MURVEL-A\": {}}}",
                           "\xef\xbb\xbf{\"skills\": {\"murvel-a\": {}}} trailing"}) {
    write_file(repo / "skills-lock.json", lock);
    EXPECT_TRUE(installed_platform_slugs(repo.path()).empty()) << lock;
  }
  write_file(repo / "skills-lock.json", "{\"skills\": {\"murvel-a\": {}}}");
  EXPECT_EQ(installed_platform_slugs(repo.path()), (std::set<std::string>{"a"}));
}

TEST(NpxLock, OnlyRealVouchedDirectoriesCount) {
  TempDir repo, outside;
  stdfs::path skills = repo / ".agents/skills";
  write_file(skills / "murvel-b/SKILL.md", "B");
  write_file(skills / "murvel-a/SKILL.md", "A");
  write_file(skills / "murvel-own/SKILL.md", "written by another tool");  // no lock key
  write_file(skills / "murvel-file", "a regular file");
  write_file(outside / "linked/SKILL.md", "L");
  // A link is left out even though the lock names it and it leads to a folder with a skill file.
  stdfs::create_symlink(outside / "linked", skills / "murvel-link");
  // The prefix with nothing after it is still a listed directory, so it yields the empty slug,
  // which sorts before a and b in the expected result.
  stdfs::create_directories(skills / "murvel-");
  write_file(
      repo / "skills-lock.json",
      R"({"skills": {"murvel-a": {}, "murvel-b": {}, "murvel-file": {}, "murvel-link": {}, "murvel-gone": {}, "murvel-": {}}})");

  // Of the six names in the lock, three remain: the regular file, the link and the folder that
  // does not exist fall away. The order is sorted, not that of creation, so index 1 is murvel-a.
  auto dirs = detail::npx_skill_dirs(repo.path());
  std::vector<std::string> slugs;
  for (const auto& [slug, path] : dirs) slugs.push_back(slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(dirs[1].second, skills / "murvel-a");
}

TEST(NpxLock, ReadingPlatformSkills) {
  TempDir repo;
  stdfs::path skills = repo / ".agents/skills";
  write_file(skills / "murvel-full/SKILL.md",
             "---\nname: Full Name\ndescription: Does it\ntype: workflow\n---\nBody\r\n");
  write_file(skills / "murvel-bare/SKILL.md", "No front matter");
  // The byte order mark precedes the dashes, so the front matter is not recognized. The name in
  // the metadata is then the slug bom and not hidden.
  write_file(skills / "murvel-bom/SKILL.md", "\xef\xbb\xbf---\nname: hidden\n---\nx");
  write_file(skills / "murvel-blank/SKILL.md", " \n\t\n");
  // Exactly 100000 characters are still read. The next file holds 99999 plus two accented letters,
  // 100001 characters, and is left out.
  write_file(skills / "murvel-max/SKILL.md", std::string(100000, 'x'));
  write_file(skills / "murvel-over/SKILL.md", std::string(99999, 'x') + "éé");
  stdfs::create_directories(skills / "murvel-missing");
  write_file(repo / "skills-lock.json",
             R"({"skills": {"murvel-full": {}, "murvel-bare": {}, "murvel-bom": {}, "murvel-blank": {},
                 "murvel-max": {}, "murvel-over": {}, "murvel-missing": {}}})");

  // Four of the seven skills become records. The blank file, the oversized one and the folder
  // without a SKILL.md are skipped without an error.
  List records = read_platform_skills_from_npx(repo.path());
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r.get("contextType")->as_str());
  EXPECT_EQ(types, (std::vector<std::string>{"skill:bare", "skill:bom", "skill:full", "skill:max"}));

  // Records follow slug order (bare, bom, full, max), so index 2 is the skill with complete front
  // matter.
  const Value& full = records[2];
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"contextType", "content", "source", "metadata"}));
  // The file ends in CR LF, but the record's content ends in a plain newline; the front matter
  // remains part of the content.
  EXPECT_EQ(*full.get("content"), Value("---\nname: Full Name\ndescription: Does it\ntype: workflow\n---\nBody\n"));
  EXPECT_EQ(*full.get("source"), Value("platform"));
  // The type key of the front matter becomes category in the record. When it is missing, category
  // defaults to skill, as the bom record shows.
  EXPECT_EQ(*full.get("metadata"), Value(Dict{{Value("name"), Value("Full Name")},
                                              {Value("description"), Value("Does it")},
                                              {Value("category"), Value("workflow")}}));
  Value defaults(
      Dict{{Value("name"), Value("bom")}, {Value("description"), Value("")}, {Value("category"), Value("skill")}});
  EXPECT_EQ(*records[1].get("metadata"), defaults);
  EXPECT_EQ(records[0].get("metadata")->get("name")->as_str(), "bare");

  // Invalid UTF-8 is not skipped like a blank or oversized file; it ends the whole read with an
  // exception.
  write_file(skills / "murvel-bad/SKILL.md", "bad \xff");
  write_file(repo / "skills-lock.json", R"({"skills": {"murvel-bad": {}}})");
  EXPECT_THROW(read_platform_skills_from_npx(repo.path()), std::exception);
}

TEST(NpxLock, LinkedSkillFileIsNotRead) {
  TempDir repo, outside;
  write_file(outside / "secret", "private text");
  stdfs::create_directories(repo / ".agents/skills/murvel-a");
  stdfs::create_symlink(outside / "secret", repo / ".agents/skills/murvel-a/SKILL.md");
  write_file(repo / "skills-lock.json", R"({"skills": {"murvel-a": {}}})");
  // The folder itself is real and listed in the lock, so the slug counts as installed, but the
  // link in place of SKILL.md keeps its text from being read.
  EXPECT_EQ(installed_platform_slugs(repo.path()), (std::set<std::string>{"a"}));
  EXPECT_TRUE(read_platform_skills_from_npx(repo.path()).empty());
}

// --- skill folders ------------------------------------------------------------------------------

class SkillFolder : public ::testing::Test {
 protected:
  TempDir repo;
  stdfs::path target = repo / ".claude/skills";
  // The folder exists before each test, inside a repository of its own, so that npx files placed
  // at the repository root can be connected with it.
  void SetUp() override { stdfs::create_directories(target); }
};

TEST_F(SkillFolder, WritesOnlyWhatChanged) {
  List skills = {skill_record("a", "Alpha"), skill_record("b", "Beta")};
  detail::write_skill_files_to_dir(target, skills);
  stdfs::path a = target / "murvel-a/SKILL.md";
  EXPECT_EQ(read_file(a), build_skill_file(skills[0]));

  // The files are dated one day back so that a rewrite shows as a changed time, even on a file
  // system with coarse time stamps.
  auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  stdfs::last_write_time(a, old_time);
  // CR LF line ends on disk count as the same text.
  std::string crlf = text::replace_all(read_file(target / "murvel-b/SKILL.md"), "\n", "\r\n");
  write_file(target / "murvel-b/SKILL.md", crlf);
  stdfs::last_write_time(target / "murvel-b/SKILL.md", old_time);

  detail::write_skill_files_to_dir(target, skills);
  EXPECT_EQ(stdfs::last_write_time(a), old_time);
  EXPECT_EQ(stdfs::last_write_time(target / "murvel-b/SKILL.md"), old_time);
  // The bytes must be unchanged as well: text that differs only in line ends is not converted.
  EXPECT_EQ(read_file(target / "murvel-b/SKILL.md"), crlf);

  // A changed record rewrites its file only.
  skills[0] = skill_record("a", "Alpha v2");
  // Shows that the comparison is made per file: a gets new text and a new time while b keeps
  // yesterday's date.
  detail::write_skill_files_to_dir(target, skills);
  EXPECT_NE(stdfs::last_write_time(a), old_time);
  EXPECT_EQ(read_file(a), build_skill_file(skills[0]));
  EXPECT_EQ(stdfs::last_write_time(target / "murvel-b/SKILL.md"), old_time);

  // Two records with one slug write one file; the last one's text remains.
  detail::write_skill_files_to_dir(target, {skill_record("a", "first"), skill_record("a", "second")});
  EXPECT_EQ(read_file(a), build_skill_file(skill_record("a", "second")));
}

TEST_F(SkillFolder, EveryKindAndLayout) {
  List skills = {skill_record("a", "Alpha")};
  // The layout options decide the path. With subfolders the result is murvel-a/SKILL plus the
  // extension, without them murvel-a plus the extension; the kind influences the content only.
  struct Case {
    std::string fmt;
    bool subdirs;
    std::string ext, file;
  } cases[] = {
      {"skill_md", true, "md", "murvel-a/SKILL.md"},
      {"cursor_mdc", false, "mdc", "murvel-a.mdc"},
      {"windsurf", false, "md", "murvel-a.md"},
      {"other", true, "txt", "murvel-a/SKILL.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    detail::write_skill_files_to_dir(dir.path(), skills, c.fmt, {.use_subdirs = c.subdirs, .file_ext = c.ext});
    EXPECT_EQ(read_file(dir / c.file), build_skill_file(skills[0], c.fmt)) << c.fmt;
  }
}

TEST_F(SkillFolder, UnsafeSlugsAreSkippedWithAWarning) {
  WarningCapture warnings;
  // The bad record comes first on purpose: it must be passed over with one warning, and the record
  // after it must still be written.
  detail::write_skill_files_to_dir(target, {skill_record("../../evil"), skill_record("ok")});
  EXPECT_TRUE(stdfs::exists(target / "murvel-ok/SKILL.md"));
  EXPECT_FALSE(stdfs::exists(repo / "evil"));
  ASSERT_EQ(warnings.messages.size(), 1u);
  EXPECT_EQ(warnings.messages[0],
            "Skipping skill with unsafe slug during sync write: skill slug '../../evil' fails safe-slug pattern; "
            "rejected to prevent path traversal in sync write paths");
}

TEST_F(SkillFolder, OversizedSkillIsNeitherWrittenNorPruned) {
  // The npx install switches pruning on. Without it the old folder would survive anyway, and the
  // test would not show that a skill too large to write still counts as incoming.
  install_npx(repo.path(), {"p"});
  write_file(target / "murvel-big/SKILL.md", "old text");
  // The content alone is 200 characters against a limit of 100, so the existing file has to stay
  // as it was.
  detail::write_skill_files_to_dir(target, {skill_record("big", std::string(200, 'x'))}, "skill_md", {.max_size = 100});
  EXPECT_EQ(read_file(target / "murvel-big/SKILL.md"), "old text");
}

TEST_F(SkillFolder, LinksAreReplacedNeverWrittenThrough) {
  TempDir outside;
  write_file(outside / "dir/SKILL.md", "outside dir file");
  write_file(outside / "file", "outside file");
  // Three places where a link can sit: the skill folder, the file inside a real folder, and a
  // folder link whose target is missing. Following any of them would put text outside the target.
  stdfs::create_symlink(outside / "dir", target / "murvel-a");
  stdfs::create_directories(target / "murvel-b");
  stdfs::create_symlink(outside / "file", target / "murvel-b/SKILL.md");
  stdfs::create_symlink(outside / "nowhere", target / "murvel-c");  // dangling

  List skills = {skill_record("a"), skill_record("b"), skill_record("c")};
  detail::write_skill_files_to_dir(target, skills);
  for (const char* name : {"murvel-a", "murvel-b", "murvel-c"}) {
    EXPECT_FALSE(stdfs::is_symlink(target / name)) << name;
    // Checked on both levels, because is_regular_file follows links and would also be true for a
    // link to a regular file.
    EXPECT_FALSE(stdfs::is_symlink(target / name / "SKILL.md")) << name;
    EXPECT_TRUE(stdfs::is_regular_file(target / name / "SKILL.md")) << name;
  }
  EXPECT_EQ(read_file(target / "murvel-b/SKILL.md"), build_skill_file(skills[1]));
  EXPECT_EQ(read_file(outside / "dir/SKILL.md"), "outside dir file");
  EXPECT_EQ(read_file(outside / "file"), "outside file");

  // Flat layout: a link named like the file is replaced as well.
  TempDir flat;
  stdfs::create_symlink(outside / "file", flat / "murvel-a.mdc");
  detail::write_skill_files_to_dir(flat.path(), {skill_record("a")}, "cursor_mdc",
                                   {.use_subdirs = false, .file_ext = "mdc"});
  EXPECT_FALSE(stdfs::is_symlink(flat / "murvel-a.mdc"));
  EXPECT_EQ(read_file(outside / "file"), "outside file");
}

TEST_F(SkillFolder, PruningNeedsTheNpxInstall) {
  TempDir outside;
  stdfs::create_directories(outside / "linked");
  // Each entry stands for one pruning rule: a stale folder, one that is still incoming, one
  // without the product prefix, a prefixed regular file and a prefixed link to a folder.
  auto populate = [&] {
    write_file(target / "murvel-old/SKILL.md", "old");
    write_file(target / "murvel-keep/SKILL.md", "keep");
    write_file(target / "mine/SKILL.md", "user's own");
    write_file(target / "murvel-note.md", "a file, not a skill folder");
    if (!stdfs::is_symlink(target / "murvel-linked"))
      stdfs::create_directory_symlink(outside / "linked", target / "murvel-linked");
  };
  populate();
  detail::write_skill_files_to_dir(target, {skill_record("keep")});
  EXPECT_TRUE(stdfs::exists(target / "murvel-old"));  // npx never ran

  // The writer receives only the target folder, so it has to find this install from the folder's
  // location. The installed slug p differs from keep, which shows that the incoming records decide
  // what stays, not the lock.
  install_npx(repo.path(), {"p"});
  detail::write_skill_files_to_dir(target, {skill_record("keep")}, "skill_md", {.prune = false});
  EXPECT_TRUE(stdfs::exists(target / "murvel-old"));  // pruning off

  detail::write_skill_files_to_dir(target, {skill_record("keep")});
  EXPECT_FALSE(stdfs::exists(target / "murvel-old"));
  EXPECT_TRUE(stdfs::exists(target / "murvel-keep/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(target / "mine/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(target / "murvel-note.md"));
  EXPECT_TRUE(stdfs::is_symlink(target / "murvel-linked"));

  // An empty list is not a reason to skip pruning: the last real skill folder goes as well, while
  // the link stays.
  detail::write_skill_files_to_dir(target, {});
  EXPECT_FALSE(stdfs::exists(target / "murvel-keep"));
  EXPECT_TRUE(stdfs::is_symlink(target / "murvel-linked"));

  // Flat layout: regular files with the prefix whose stem is not incoming go.
  write_file(target / "murvel-old.txt", "x");
  write_file(target / "murvel-keep.md", "x");
  // Without subfolders, pruning looks at files instead. It compares the stem, so murvel-old.txt
  // goes despite its extension, and murvel-note.md, which the folder layout spared, goes too.
  detail::write_skill_files_to_dir(target, {skill_record("keep")}, "skill_md", {.use_subdirs = false});
  EXPECT_FALSE(stdfs::exists(target / "murvel-old.txt"));
  EXPECT_FALSE(stdfs::exists(target / "murvel-note.md"));
  EXPECT_TRUE(stdfs::exists(target / "murvel-keep.md"));
}

TEST_F(SkillFolder, RendererErrorsEndTheCall) {
  // Unlike an unsafe slug, a value that is not a record is not skipped. Records are written one
  // after another, so a is already on disk when the exception ends the call, and c is not reached.
  EXPECT_THROW(detail::write_skill_files_to_dir(target, {skill_record("a"), Value("not a record"), skill_record("c")}),
               std::exception);
  EXPECT_TRUE(stdfs::exists(target / "murvel-a/SKILL.md"));
  EXPECT_FALSE(stdfs::exists(target / "murvel-c"));
}

TEST(AgentNativeSkills, CursorAndWindsurf) {
  TempDir repo;
  List skills = {skill_record("a", "Alpha")};
  write_cursor_skills(repo.path(), skills);
  write_windsurf_skills(repo.path(), skills);
  EXPECT_TRUE(stdfs::is_empty(repo.path()));  // agent directories are never created

  // Skills kept as rule files are cleaned up when the skill folder is written. The old
  // murvel-a.mdc must go, while the main rule murvel.mdc, a file with another extension and a link
  // all stay.
  stdfs::create_directories(repo / ".cursor/rules");
  write_file(repo / ".cursor/rules/murvel.mdc", "rule");
  write_file(repo / ".cursor/rules/murvel-a.mdc", "old skill");
  write_file(repo / ".cursor/rules/murvel-b.md", "other extension");
  write_file(repo / "target.mdc", "link target");
  stdfs::create_symlink(repo / "target.mdc", repo / ".cursor/rules/murvel-c.mdc");
  write_cursor_skills(repo.path(), skills);
  EXPECT_TRUE(stdfs::exists(repo / ".cursor/rules/murvel.mdc"));
  EXPECT_FALSE(stdfs::exists(repo / ".cursor/rules/murvel-a.mdc"));
  EXPECT_TRUE(stdfs::exists(repo / ".cursor/rules/murvel-b.md"));
  EXPECT_TRUE(stdfs::is_symlink(repo / ".cursor/rules/murvel-c.mdc"));
  EXPECT_EQ(read_file(repo / ".cursor/skills/murvel-a/SKILL.md"), build_skill_file(skills[0]));

  stdfs::create_directories(repo / ".windsurf/rules");
  // The same cleanup for Windsurf, where the old rule files end in md.
  write_file(repo / ".windsurf/rules/murvel-a.md", "old");
  write_windsurf_skills(repo.path(), skills);
  EXPECT_FALSE(stdfs::exists(repo / ".windsurf/rules/murvel-a.md"));
  EXPECT_EQ(read_file(repo / ".windsurf/skills/murvel-a/SKILL.md"), build_skill_file(skills[0]));
}

// Everything below `dir`, links listed as links, files with their content.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not enter linked directories by default, so a link leading back into the
  // tree cannot cause endless recursion.
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    // Asked before is_regular_file, which follows links and would record the target's content in
    // place of the link itself.
    if (it->is_symlink()) {
      out[name] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[name] = read_file(it->path());
    } else {
      // Directories are recorded too, so even an empty folder created outside changes the
      // snapshot.
      out[name] = "<dir>";
    }
  }
  return out;
}

// Skill folders reached through links, for the Cursor writer and an adapter's
// writer (Claude Code's, through ensure_skill_dir), while seeding and while
// pruning: nothing outside the repository changes, and a refusal is told once.
TEST(SkillFolderLinks, NothingOutsideTheRepositoryChanges) {
  // One row for each way of writing skills directly, so that the loop can repeat a write after the
  // seeding without knowing the agent.
  struct Writer {
    const char* agent;
    const char* folder;  // the agent's folder in the repository
    std::function<void(const stdfs::path&, const List&)> write;
  };
  const Writer writers[] = {
      {"cursor", ".cursor",
       [](const stdfs::path& repo, const List& s) {
         try {
           write_cursor_skills(repo, s);
         } catch (const fs::LinkRefusedError&) {
           // Its callers take the step as best-effort.
         }
       }},
      {"claude-code", ".claude",
       [](const stdfs::path& repo, const List& s) {
         // Runs through the registered adapter and hands it the shared skill writer, so links are
         // handled here without the catch that the Cursor row needs.
         agents::registry::get_adapter_by_name("claude-code")->write_skills(repo, s, skill_writer());
       }},
  };
  struct Layout {
    const char* name;
    // Builds the layout for an agent folder; returns the warning expected
    // (empty: the link stays inside and is followed).
    std::function<std::string(const stdfs::path& repo, const stdfs::path& outside, const std::string& folder)> make;
  };
  const Layout layouts[] = {
      {"skills folder linked inside",
       [](const stdfs::path& repo, const stdfs::path&, const std::string& folder) {
         stdfs::create_directories(repo / folder);
         stdfs::create_directories(repo / "shared-skills");
         // A relative link is resolved from the folder that holds it, so it leads to shared-skills
         // at the repository root and remains inside.
         stdfs::create_directory_symlink("../shared-skills", repo / folder / "skills");
         return std::string();
       }},
      {"skills folder linked outside",
       [](const stdfs::path& repo, const stdfs::path& outside, const std::string& folder) {
         stdfs::create_directories(repo / folder);
         stdfs::create_directory_symlink(outside / "skills", repo / folder / "skills");
         return "Refusing to write " + folder + "/skills: " + folder +
                "/skills is a symbolic link leading outside the repository";
       }},
      {"agent folder linked outside",
       [](const stdfs::path& repo, const stdfs::path& outside, const std::string& folder) {
         // Here the agent folder itself is the link, so the message names that folder as the cause
         // although the refused path is still its skills subfolder.
         stdfs::create_directory_symlink(outside, repo / folder);
         return "Refusing to write " + folder + "/skills: " + folder +
                " is a symbolic link leading outside the repository";
       }},
      {"broken link",
       [](const stdfs::path& repo, const stdfs::path& outside, const std::string& folder) {
         stdfs::create_directories(repo / folder);
         stdfs::create_directory_symlink(outside / "missing", repo / folder / "skills");
         return "Refusing to write " + folder + "/skills: " + folder +
                "/skills is a symbolic link that leads nowhere (broken or looping)";
       }},
      {"link loop",
       [](const stdfs::path& repo, const stdfs::path&, const std::string& folder) {
         stdfs::create_directories(repo / folder);
         // The two links point at each other, so resolving either one has no end. The expected
         // text equals that of the broken link.
         stdfs::create_symlink("skills-2", repo / folder / "skills");
         stdfs::create_symlink("skills", repo / folder / "skills-2");
         return "Refusing to write " + folder + "/skills: " + folder +
                "/skills is a symbolic link that leads nowhere (broken or looping)";
       }},
  };

  for (const Writer& writer : writers) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(writer.agent) + ", " + layout.name);
      // A refusal is reported once and then remembered. The broken link and the link loop expect
      // the same text for an agent, so without this reset the second of them would find no
      // warning.
      detail::forget_warnings_for_testing();
      TempDir repo, outside;
      // What a user keeps outside: a skill folder of their own with a
      // product-like name, and an older rules file.
      write_file(outside / "skills/murvel-keepme/SKILL.md", "mine\n");
      write_file(outside / "rules/murvel-old.mdc", "mine\n");
      // The outside files are created before the layout because one layout links directly to the
      // outside skills folder.
      const std::string expected = layout.make(repo.path(), outside.path(), writer.folder);
      install_npx(repo.path(), {"p"});  // so that writers prune
      // Taken after all preparation, so that a later difference can come only from the seeding and
      // the two writes.
      const auto before = snapshot(outside.path());

      WarningCapture warnings;
      // Seeding writes a skill; a second write with no skills prunes it.
      seed_local_workspace(repo.path(), {writer.agent}, {skill_record("new")});
      // Written twice after the seeding, which makes three attempts on the same refused folder;
      // just one warning is expected from all of them.
      writer.write(repo.path(), List{});
      writer.write(repo.path(), List{});

      EXPECT_EQ(snapshot(outside.path()), before);
      int told = static_cast<int>(std::count(warnings.messages.begin(), warnings.messages.end(), expected));
      if (expected.empty()) {
        // The streamed message is evaluated only when the expectation fails, so front is not
        // called on an empty vector.
        EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
        // Followed inside: written by the seeding, then pruned.
        EXPECT_FALSE(stdfs::exists(repo / "shared-skills/murvel-new"));
      } else {
        EXPECT_EQ(told, 1) << (warnings.messages.empty() ? "no warning" : warnings.messages.front());
      }
    }
  }
}

// In the inside layout above, the written skill is pruned again before anything is checked. This
// test stops after the write, so it can show that the text really arrives in the linked folder.
TEST(SkillFolderLinks, ALinkInsideIsWrittenThrough) {
  TempDir repo;
  stdfs::create_directories(repo / ".cursor");
  stdfs::create_directories(repo / "shared-skills");
  stdfs::create_directory_symlink("../shared-skills", repo / ".cursor/skills");
  write_cursor_skills(repo.path(), {skill_record("a", "Alpha")});
  EXPECT_EQ(read_file(repo / "shared-skills/murvel-a/SKILL.md"), build_skill_file(skill_record("a", "Alpha")));
}

}  // namespace
}  // namespace murvel::agent_briefing
