// Instruction files and the texts written into them.
#include "murvel/hooks/agent_briefing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "murvel/agents/table.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel::agent_briefing {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kStart = "<!-- murvel-start -->";
const std::string kEnd = "<!-- murvel-end -->";

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

Value skill(const std::string& slug, const std::string& name = "", const std::string& description = "") {
  Dict record;
  record.set("contextType", Value("skill:" + slug));
  record.set("content", Value("body of " + slug));
  if (!name.empty()) {
    Dict meta;
    meta.set("name", Value(name));
    meta.set("description", Value(description));
    record.set("metadata", Value(std::move(meta)));
  }
  return Value(std::move(record));
}

// --- agent names --------------------------------------------------------------

TEST(ResolveFileMapAgent, KeysAliasesAndUnknownNames) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  } cases[] = {
      {"codex", "codex"},        {"codex-cli", "codex"},   {"openai_codex", "codex"},  {"claude-code", "claude-code"},
      {"Claude", "claude-code"}, {"windsurf", "windsurf"}, {"copilot-cli", "copilot"}, {"vim", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_file_map_agent(c.raw), c.expected) << c.raw;
}

TEST(WriteAgentBriefing, UnknownAgentNamesTheKeysInTableOrder) {
  TempDir dir;
  try {
    write_agent_briefing(dir.path(), "codex-cli", "p1");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "Unknown agent 'codex-cli'. Valid: claude-code, gemini-cli, cursor, codex, opencode, windsurf, copilot");
  }
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  EXPECT_EQ(write_agent_briefing_from_portal(dir.path(), "vim", Value("p1"), "text"), std::nullopt);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// --- every agent gets its file -------------------------------------------------

TEST(WriteAgentBriefing, EveryAgentGetsItsManagedBlock) {
  for (const auto& row : agents::table::AGENTS) {
    const std::string_view agent = row.key, file = row.instruction_file;
    TempDir dir;
    stdfs::path written = write_agent_briefing(dir.path(), agent, "proj-7");
    EXPECT_EQ(written, dir.path() / file) << agent;
    std::string content = read_file(written);
    EXPECT_NE(content.find("Project ID: proj-7\n"), std::string::npos) << agent;
    if (agent == "cursor") {
      EXPECT_EQ(content, std::string(CURSOR_FRONTMATTER) +
                             detail::wrap_in_tags(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "proj-7")));
    } else {
      EXPECT_TRUE(content.starts_with(kStart + "\n## murvel System-level Version Control\n")) << agent;
      EXPECT_TRUE(content.ends_with("\n" + kEnd + "\n")) << agent;
    }
  }
}

TEST(WriteAgentBriefingFromPortal, EveryAgentGetsItsManagedBlock) {
  for (const auto& row : agents::table::AGENTS) {
    const std::string_view agent = row.key, file = row.instruction_file;
    TempDir dir;
    auto written = write_agent_briefing_from_portal(dir.path(), agent, Value(42), "Guidance for $PROJECT_ID");
    ASSERT_TRUE(written) << agent;
    EXPECT_EQ(*written, dir.path() / file);
    std::string content = read_file(*written);
    if (agent == "cursor") EXPECT_EQ(content, "---\nalwaysApply: true\n---\nGuidance for 42");
    else EXPECT_EQ(content, kStart + "\nGuidance for 42\n" + kEnd + "\n") << agent;
  }
}

// --- rewrites keep the user's text ----------------------------------------------

TEST(WriteAgentBriefing, RewriteReplacesOnlyTheBlock) {
  TempDir dir;
  write_file(dir / "CLAUDE.md", "# My notes\n\nKeep this.");
  write_agent_briefing(dir.path(), "claude-code", "first");
  std::string once = read_file(dir / "CLAUDE.md");
  EXPECT_TRUE(once.starts_with("# My notes\n\nKeep this.\n\n" + kStart + "\n")) << once;

  // The user adds text after the block; the next write keeps it.
  write_file(dir / "CLAUDE.md", once + "\n## After\ntrailing text\n");
  write_agent_briefing(dir.path(), "claude-code", "second");
  std::string twice = read_file(dir / "CLAUDE.md");
  EXPECT_TRUE(twice.starts_with("# My notes\n\nKeep this.\n\n" + kStart + "\n"));
  EXPECT_TRUE(twice.ends_with(kEnd + "\n\n## After\ntrailing text\n")) << twice;
  EXPECT_EQ(count(twice, kStart), 1u);
  EXPECT_NE(twice.find("Project ID: second"), std::string::npos);
  EXPECT_EQ(twice.find("Project ID: first"), std::string::npos);

  write_agent_briefing_from_portal(dir.path(), "claude-code", Value("p"), "portal text");
  std::string thrice = read_file(dir / "CLAUDE.md");
  EXPECT_EQ(thrice,
            "# My notes\n\nKeep this.\n\n" + kStart + "\nportal text\n" + kEnd + "\n\n## After\ntrailing text\n");
}

TEST(WriteAgentBriefing, AppendSeparators) {
  std::string block = detail::wrap_in_tags(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "p"));
  struct Case {
    std::string old, expected;
  } cases[] = {
      {"text", "text\n\n" + block},
      {"text\n", "text\n\n" + block},
      {"text\n\n\n", "text\n\n\n\n" + block},
      {"", "\n\n" + block},
      {"crlf\r\nline\r\n", "crlf\nline\n\n" + block},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "GEMINI.md", c.old);
    write_agent_briefing(dir.path(), "gemini-cli", "p");
    EXPECT_EQ(read_file(dir / "GEMINI.md"), c.expected) << c.old;
  }
}

TEST(WriteAgentBriefingFromPortal, AppendKeepsOneBlankLine) {
  struct Case {
    std::string old, expected;
  } cases[] = {
      {"text", "text\n\n" + kStart + "\nX\n" + kEnd + "\n"},
      {"text\n\n\n  ", "text\n\n" + kStart + "\nX\n" + kEnd + "\n"},
      {"", "\n\n" + kStart + "\nX\n" + kEnd + "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "AGENTS.md", c.old);
    write_agent_briefing_from_portal(dir.path(), "codex", Value(""), "X");
    EXPECT_EQ(read_file(dir / "AGENTS.md"), c.expected);
  }
}

TEST(WriteAgentBriefing, LegacySectionIsReplaced) {
  TempDir dir;
  write_file(dir / "AGENTS.md",
             "# Top\n## Murvel System-level Version Control\nold guidance\n### Sub\nmore\n## murvel extra\nstill old\n"
             "## Other\nkeep me\n");
  write_agent_briefing(dir.path(), "codex", "p");
  std::string block = detail::wrap_in_tags(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "p"));
  EXPECT_EQ(read_file(dir / "AGENTS.md"), "# Top\n" + text::rstrip(block) + "\n## Other\nkeep me\n");

  TempDir end;
  write_file(end / "AGENTS.md", "## murvel System-level Version Control\nold\n");
  write_agent_briefing(end.path(), "codex", "p");
  EXPECT_EQ(read_file(end / "AGENTS.md"), block);

  // A heading in capitals is no section the writer can delimit: a block is appended.
  TempDir caps;
  write_file(caps / "AGENTS.md", "## MURVEL SYSTEM-LEVEL VERSION CONTROL\nold\n");
  write_agent_briefing(caps.path(), "codex", "p");
  EXPECT_EQ(read_file(caps / "AGENTS.md"), "## MURVEL SYSTEM-LEVEL VERSION CONTROL\nold\n\n" + block);

  // The handed-in writer does not know legacy sections and appends.
  TempDir portal;
  write_file(portal / "AGENTS.md", "## murvel System-level Version Control\nold\n");
  write_agent_briefing_from_portal(portal.path(), "codex", Value(""), "new");
  EXPECT_EQ(read_file(portal / "AGENTS.md"),
            "## murvel System-level Version Control\nold\n\n" + kStart + "\nnew\n" + kEnd + "\n");
}

TEST(WriteAgentBriefing, MarkerVariants) {
  std::string block = detail::wrap_in_tags(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "p"));
  std::string caps = "a\n<!-- MURVEL-START -->\nold\n<!-- MURVEL-END -->\nb\n";
  std::string two_blocks = "a\n" + kStart + "\none\n" + kEnd + "\nb\n" + kStart + "\ntwo\n" + kEnd + "\nc\n";
  std::string spaced = "a\n<!--  murvel-start -->\nold\n<!--\tmurvel-end -->\n";
  std::string inverted = "a\n" + kEnd + "\nb\n" + kStart + "\nc";
  std::string start_only = "a\n" + kStart + "\nb\n";

  struct Case {
    const char* name;
    std::string old, core, portal;
  } cases[] = {
      {"capitals", caps, "a\n" + block + "b\n", caps + "\n" + kStart + "\nX\n" + kEnd + "\n"},
      {"two blocks", two_blocks, "a\n" + block + "b\n" + kStart + "\ntwo\n" + kEnd + "\nc\n",
       "a\n" + kStart + "\nX\n" + kEnd + "\nb\n" + kStart + "\nX\n" + kEnd + "\nc\n"},
      {"other spacing", spaced, spaced + "\n" + block, spaced + "\n" + kStart + "\nX\n" + kEnd + "\n"},
      {"inverted", inverted, inverted + "\n", inverted},
      {"start only", start_only, start_only + "\n" + block, start_only + "\n" + kStart + "\nX\n" + kEnd + "\n"},
  };
  for (const auto& c : cases) {
    TempDir core_dir, portal_dir;
    write_file(core_dir / "CLAUDE.md", c.old);
    write_file(portal_dir / "CLAUDE.md", c.old);
    write_agent_briefing(core_dir.path(), "claude-code", "p");
    write_agent_briefing_from_portal(portal_dir.path(), "claude-code", Value(""), "X");
    EXPECT_EQ(read_file(core_dir / "CLAUDE.md"), c.core) << c.name;
    EXPECT_EQ(read_file(portal_dir / "CLAUDE.md"), c.portal) << c.name;
  }
}

TEST(WriteAgentBriefing, StrayStartMarkerKeepsTheUsersText) {
  std::string old =
      "intro\n" + kStart + "\nuser text after a stray marker\n" + kStart + "\nold block\n" + kEnd + "\noutro\n";
  TempDir core_dir, portal_dir;
  write_file(core_dir / "CLAUDE.md", old);
  write_file(portal_dir / "CLAUDE.md", old);
  write_agent_briefing(core_dir.path(), "claude-code", "p");
  write_agent_briefing_from_portal(portal_dir.path(), "claude-code", Value(""), "X");

  std::string core = read_file(core_dir / "CLAUDE.md");
  EXPECT_TRUE(core.starts_with("intro\n" + kStart + "\nuser text after a stray marker\n" + kStart + "\n## murvel"));
  EXPECT_TRUE(core.ends_with(kEnd + "\noutro\n"));
  EXPECT_EQ(core.find("old block"), std::string::npos);
  EXPECT_EQ(read_file(portal_dir / "CLAUDE.md"),
            "intro\n" + kStart + "\nuser text after a stray marker\n" + kStart + "\nX\n" + kEnd + "\noutro\n");
}

TEST(WriteAgentBriefingFromPortal, ContentIsInsertedLiterally) {
  TempDir dir;
  std::string content = R"(Use C:\Users\dev\repo and $1 \1 \g<0> literally)";
  write_agent_briefing_from_portal(dir.path(), "copilot", Value(""), content);
  write_agent_briefing_from_portal(dir.path(), "copilot", Value(""), content);
  EXPECT_EQ(read_file(dir / ".github/copilot-instructions.md"), kStart + "\n" + content + "\n" + kEnd + "\n");
  write_file(dir / "CLAUDE.md", kStart + "\nold\n" + kEnd + "\n");
  write_agent_briefing(dir.path(), "claude-code", R"(a\1)");
  EXPECT_NE(read_file(dir / "CLAUDE.md").find("Project ID: a1\n"), std::string::npos);
}

TEST(WriteAgentBriefingFromPortal, GuidanceQuotingTheMarkersKeepsTheFileStable) {
  // Guidance (or a skill description) that quotes a marker must not end the
  // block early: its tail would stand outside and be added again on every write.
  List skills = {Value(Dict{{Value("contextType"), Value("skill:s")},
                            {Value("metadata"), Value(Dict{{Value("description"), Value("see <!--MURVEL-END-->")}})}})};
  std::string guidance = "Keep " + kStart + " and\n" + kEnd + "\nintact.";
  TempDir dir;
  write_file(dir / "AGENTS.md", "# Mine\n");
  write_agent_briefing_from_portal(dir.path(), "codex", Value(""), guidance, skills);
  std::string once = read_file(dir / "AGENTS.md");
  EXPECT_EQ(count(once, kStart), 1u);
  EXPECT_EQ(count(once, kEnd), 1u);
  EXPECT_TRUE(
      once.starts_with("# Mine\n\n" + kStart + "\nKeep <!-- murvel start --> and\n<!-- murvel end -->\nintact."));
  EXPECT_NE(once.find("see <!--MURVEL END-->"), std::string::npos);
  write_agent_briefing_from_portal(dir.path(), "codex", Value(""), guidance, skills);
  EXPECT_EQ(read_file(dir / "AGENTS.md"), once);
  write_agent_briefing(dir.path(), "codex", "p");
  std::string core = read_file(dir / "AGENTS.md");
  EXPECT_EQ(core, "# Mine\n\n" + detail::wrap_in_tags(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "p")));
}

// --- the Cursor rule file ---------------------------------------------------------

TEST(WriteAgentBriefing, CursorRuleFileIsWrittenWhole) {
  TempDir dir;
  write_file(dir / ".cursor/rules/murvel.mdc", "user text\n" + kStart + "\nold\n" + kEnd + "\n");
  write_agent_briefing(dir.path(), "cursor", "p");
  std::string core = read_file(dir / ".cursor/rules/murvel.mdc");
  EXPECT_TRUE(core.starts_with(std::string(CURSOR_FRONTMATTER) + kStart + "\n"));
  EXPECT_TRUE(core.ends_with(kEnd + "\n"));
  EXPECT_EQ(core.find("user text"), std::string::npos);

  write_agent_briefing_from_portal(dir.path(), "cursor", Value("p"), "  guidance  \n");
  EXPECT_EQ(read_file(dir / ".cursor/rules/murvel.mdc"), "---\nalwaysApply: true\n---\nguidance");
}

TEST(WriteAgentBriefing, LinksAreFollowedForBlocksButNotForTheCursorFile) {
  TempDir dir;
  // Instruction files are often links to each other: the block goes into the target.
  write_file(dir / "CLAUDE.md", "shared\n");
  stdfs::create_symlink("CLAUDE.md", dir / "AGENTS.md");
  write_agent_briefing_from_portal(dir.path(), "codex", Value(""), "X");
  EXPECT_TRUE(stdfs::is_symlink(dir / "AGENTS.md"));
  EXPECT_EQ(read_file(dir / "CLAUDE.md"), "shared\n\n" + kStart + "\nX\n" + kEnd + "\n");

  // The product-owned rule file never writes through a link.
  TempDir outside;
  write_file(outside / "victim", "precious\n");
  stdfs::create_directories(dir / ".cursor/rules");
  stdfs::create_symlink(outside / "victim", dir / ".cursor/rules/murvel.mdc");
  write_agent_briefing(dir.path(), "cursor", "p");
  EXPECT_FALSE(stdfs::is_symlink(dir / ".cursor/rules/murvel.mdc"));
  EXPECT_EQ(read_file(outside / "victim"), "precious\n");
}

// A rewrite goes through a temporary file that replaces the user's file, so a
// failed write can never leave it truncated; the file keeps its mode.
TEST(WriteAgentBriefing, RewriteReplacesTheFileWhole) {
  TempDir dir;
  write_file(dir / "CLAUDE.md", "# Mine\n");
  stdfs::permissions(dir / "CLAUDE.md", stdfs::perms(0600));
  auto inode = [&] {
    struct stat st {};
    ::stat((dir / "CLAUDE.md").c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  write_agent_briefing(dir.path(), "claude-code", "p");
  EXPECT_NE(inode(), before);
  EXPECT_TRUE(read_file(dir / "CLAUDE.md").starts_with("# Mine\n\n" + kStart));
  EXPECT_EQ(stdfs::status(dir / "CLAUDE.md").permissions() & stdfs::perms::all, stdfs::perms(0600));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(WriteAgentBriefing, LinksLeavingTheRepositoryAreRefused) {
  // A cloned repository can carry links; guidance never lands outside it.
  TempDir repo, outside;
  write_file(outside / "bashrc", "export A=1\n");
  stdfs::create_symlink(outside / "bashrc", repo / "CLAUDE.md");
  stdfs::create_symlink("../" + outside.path().filename().string() + "/new.md", repo / "GEMINI.md");  // dangling
  stdfs::create_directory_symlink(outside.path(), repo / ".github");
  stdfs::create_directory_symlink(outside.path(), repo / ".cursor");
  for (const auto& row : agents::table::AGENTS) {
    const std::string_view agent = row.key;
    if (agent != "claude-code" && agent != "gemini-cli" && agent != "copilot" && agent != "cursor") continue;
    EXPECT_THROW(write_agent_briefing(repo.path(), agent, "p"), std::runtime_error) << agent;
    EXPECT_THROW(write_agent_briefing_from_portal(repo.path(), agent, Value("p"), "X"), std::runtime_error) << agent;
  }
  EXPECT_EQ(read_file(outside / "bashrc"), "export A=1\n");
  EXPECT_FALSE(stdfs::exists(outside / "new.md"));
  EXPECT_FALSE(stdfs::exists(outside / "copilot-instructions.md"));
  EXPECT_FALSE(stdfs::exists(outside / "rules"));

  // Links that stay inside, also through a linked folder, are followed.
  TempDir inside;
  write_file(inside / "docs/agents/CLAUDE.md", "shared\n");
  stdfs::create_symlink("docs/agents/CLAUDE.md", inside / "CLAUDE.md");
  stdfs::create_directory_symlink("docs", inside / ".github");
  stdfs::create_symlink("docs/agents/../agents/NEW.md", inside / "GEMINI.md");  // dangling, inside
  write_agent_briefing_from_portal(inside.path(), "claude-code", Value(""), "X");
  write_agent_briefing_from_portal(inside.path(), "copilot", Value(""), "X");
  write_agent_briefing(inside.path(), "gemini-cli", "p");
  EXPECT_EQ(read_file(inside / "docs/agents/CLAUDE.md"), "shared\n\n" + kStart + "\nX\n" + kEnd + "\n");
  EXPECT_EQ(read_file(inside / "docs/copilot-instructions.md"), kStart + "\nX\n" + kEnd + "\n");
  EXPECT_TRUE(read_file(inside / "docs/agents/NEW.md").starts_with(kStart));
}

// A file or a folder above it that loops is refused like a broken link, never
// a failure of the whole write.
TEST(WriteAgentBriefing, LoopingLinksAreRefusedLikeBrokenOnes) {
  TempDir repo;
  stdfs::create_symlink("CLAUDE.md", repo / "CLAUDE.md");
  stdfs::create_symlink("GEMINI-2.md", repo / "GEMINI.md");
  stdfs::create_symlink("GEMINI.md", repo / "GEMINI-2.md");
  stdfs::create_symlink(".github", repo / ".github");
  stdfs::create_symlink(".cursor", repo / ".cursor");
  for (const char* agent : {"claude-code", "gemini-cli", "copilot", "cursor"}) {
    SCOPED_TRACE(agent);
    detail::forget_warnings_for_testing();
    EXPECT_THROW(write_agent_briefing(repo.path(), agent, "p"), fs::RefusedError);
    EXPECT_THROW(write_agent_briefing_from_portal(repo.path(), agent, Value("p"), "X"), fs::RefusedError);
  }
  EXPECT_TRUE(stdfs::is_symlink(repo / "CLAUDE.md"));
  EXPECT_TRUE(stdfs::is_symlink(repo / "GEMINI.md"));
}

TEST(WriteAgentBriefing, ARefusedFileIsToldOnceAtWarningLevel) {
  TempDir repo, outside;
  write_file(outside / "notes.md", "mine\n");
  stdfs::create_symlink(outside / "notes.md", repo / "AGENTS.md");
  std::vector<std::pair<log::Level, std::string>> told;
  log::Sink previous = log::set_sink(
      [&](const std::string&, log::Level level, std::string_view msg) { told.emplace_back(level, std::string(msg)); });
  detail::forget_warnings_for_testing();
  // Seeding and a sync both try it; the user hears about it once.
  seed_local_workspace(repo.path(), {"codex", "opencode"});
  EXPECT_THROW(write_agent_briefing_from_portal(repo.path(), "windsurf", Value("p"), "X"), std::runtime_error);
  log::set_sink(previous);
  const std::string expected =
      "Refusing to write AGENTS.md: it leads outside the repository through a symbolic link, so murvel's guidance "
      "in it is not updated";
  EXPECT_EQ(std::count(told.begin(), told.end(), std::make_pair(log::Level::Warning, expected)), 1);
  EXPECT_EQ(read_file(outside / "notes.md"), "mine\n");
}

TEST(WriteAgentBriefing, AHardLinkedFileKeepsItsLinks) {
  TempDir repo;
  write_file(repo / "CLAUDE.md", "mine\n");
  stdfs::create_hard_link(repo / "CLAUDE.md", repo / "docs-CLAUDE.md");
  write_agent_briefing_from_portal(repo.path(), "claude-code", Value("p"), "X");
  const std::string expected = "mine\n\n" + kStart + "\nX\n" + kEnd + "\n";
  EXPECT_EQ(read_file(repo / "CLAUDE.md"), expected);
  EXPECT_EQ(read_file(repo / "docs-CLAUDE.md"), expected);
  EXPECT_EQ(stdfs::hard_link_count(repo / "CLAUDE.md"), 2u);
}

TEST(WriteAgentBriefing, RelativeRepositoryRoots) {
  TempDir dir;
  stdfs::path previous = stdfs::current_path();
  stdfs::current_path(dir.path());
  std::vector<std::string> written;
  for (const char* root : {"", ".", "./sub/.."}) {
    try {
      written.push_back(write_agent_briefing(root, "claude-code", "p").string());
    } catch (const std::exception& e) {
      written.push_back(e.what());
    }
  }
  stdfs::current_path(previous);
  EXPECT_EQ(written, (std::vector<std::string>{"CLAUDE.md", "./CLAUDE.md", "./sub/../CLAUDE.md"}));
  EXPECT_EQ(count(read_file(dir / "CLAUDE.md"), kStart), 1u);
}

TEST(WriteAgentBriefing, InvalidUtf8ReachesTheCaller) {
  TempDir dir;
  write_file(dir / "CLAUDE.md", "bad \xff byte\n");
  EXPECT_THROW(write_agent_briefing(dir.path(), "claude-code", "p"), std::exception);
  EXPECT_EQ(read_file(dir / "CLAUDE.md"), "bad \xff byte\n");
}

// --- templates -------------------------------------------------------------------

TEST(Templates, ShapeOfTheBuiltInTexts) {
  auto core = text::splitlines(CORE_TEMPLATE);
  EXPECT_EQ(core.size(), 26u);
  EXPECT_EQ(core[0], LEGACY_SECTION_MARKER);
  EXPECT_EQ(count(std::string(CORE_TEMPLATE), "$PROJECT_ID"), 1u);
  EXPECT_EQ(std::string(CORE_TEMPLATE).find("$PROCESS_RECORDING"), std::string::npos);
  auto local = text::splitlines(LOCAL_TEMPLATE);
  EXPECT_EQ(local.size(), 26u);
  EXPECT_EQ(local[0], "## murvel — your local engineering context");
  EXPECT_TRUE(LOCAL_TEMPLATE.ends_with("\n"));
  EXPECT_NE(std::string(LOCAL_TEMPLATE).find("\n$RULES_SHOW_BULLET- `murvel memory show`"), std::string::npos);
  for (const char* heading : {"### Setup", "### System-level Context — Use the CLI First", "### Planning + Specs",
                              "### Committing", "### Task Status", "### Windows Note"})
    EXPECT_NE(std::find(core.begin(), core.end(), heading), core.end()) << heading;
  for (const char* heading :
       {"### Use it at session start", "### Save what you learn", "### Connect later", "### Task Status"})
    EXPECT_NE(std::find(local.begin(), local.end(), heading), local.end()) << heading;
}

TEST(Templates, SanitizeProjectId) {
  EXPECT_EQ(detail::sanitize_project_id("abc-1.2_X"), "abc-1.2_X");
  EXPECT_EQ(detail::sanitize_project_id("a b\n## c/d\\e#f"), "abcdef");
  EXPECT_EQ(detail::sanitize_project_id("ümlaut"), "mlaut");
  EXPECT_EQ(detail::sanitize_project_id(""), "");
  std::string content = generate_agent_briefing("codex", "");
  EXPECT_NE(content.find("Project ID: \n"), std::string::npos);
}

TEST(Templates, HandedInContent) {
  struct Case {
    const char* name;
    std::string agent;
    Value id;
    std::string portal;
    std::string expected;
  } cases[] = {
      {"placeholders", "codex", Value(42), "  id=$PROJECT_ID, again $PROJECT_ID, $$PROJECT_ID  \n",
       "id=42, again 42, $42"},
      {"automatic", "claude-code", Value(""), "$PROCESS_RECORDING", std::string(PROCESS_RECORDING_AUTOMATIC)},
      {"manual", "codex", Value(""), "$PROCESS_RECORDING", std::string(PROCESS_RECORDING_MANUAL)},
      {"manual other", "windsurf", Value(""), "$PROCESS_RECORDING", std::string(PROCESS_RECORDING_MANUAL)},
      {"whitespace only", "codex", Value("p"), " \n\t ", ""},
      {"other dollar words", "codex", Value("p"), "$HOME $PROJECT", "$HOME $PROJECT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_agent_briefing_from_portal(c.agent, c.id, c.portal), c.expected) << c.name;

  std::string core = generate_agent_briefing_from_portal("codex", Value("p"), "");
  EXPECT_EQ(core, text::strip(text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", "p")));
}

TEST(Templates, SkillsSectionOnlyForAgentsWithoutNativeSkills) {
  List skills = {skill("review", "Review", "Checks the diff"), skill("plain")};
  std::string section =
      "### Available Skills\nRun `murvel skills show <slug>` for the full body of a skill.\n"
      "- **Review** (`review`): Checks the diff\n- **plain** (`plain`): ";
  EXPECT_EQ(generate_skills_section(skills), section);
  EXPECT_EQ(generate_skills_section({}), "");
  for (const char* agent : {"codex", "cursor", "gemini-cli", "windsurf", "copilot"})
    EXPECT_EQ(generate_agent_briefing_from_portal(agent, Value(""), "body", {}, skills), "body\n\n" + section) << agent;
  for (const char* agent : {"claude-code", "opencode"})
    EXPECT_EQ(generate_agent_briefing_from_portal(agent, Value(""), "body", {}, skills), "body") << agent;

  // A name that is present but empty is kept; line breaks cannot add lines.
  Value odd = skill("odd", "", "");
  odd.as_dict().set("metadata", Value(Dict{{Value("name"), Value("")}, {Value("description"), Value("two\nlines")}}));
  EXPECT_TRUE(generate_skills_section({odd}).ends_with("\n- **** (`odd`): two lines"));
}

TEST(Templates, UnsafeSkillSlugStopsTheWrite) {
  TempDir dir;
  List skills = {skill("ok"), skill("../escape")};
  EXPECT_THROW(write_agent_briefing_from_portal(dir.path(), "codex", Value(""), "body", skills), UnsafeSlugError);
  EXPECT_FALSE(stdfs::exists(dir / "AGENTS.md"));
}

TEST(Templates, MemoriesSection) {
  Dict first;
  first.set("key", Value("k1"));
  first.set("content", Value("  fact one \n"));
  first.set("metadata", Value(Dict{{Value("name"), Value("Fact")},
                                   {Value("category"), Value("gotcha")},
                                   {Value("source_agent"), Value("codex")}}));
  Dict second;
  second.set("key", Value("k2"));
  Dict third;
  EXPECT_EQ(generate_memories_section({Value(first), Value(second), Value(third)}),
            "## Project Memories (from murvel)\n\n### Fact — category: gotcha · source: codex\nfact one\n\n"
            "### k2 — category: unknown · source: unknown\n\n### untitled — category: unknown · source: unknown");
  EXPECT_EQ(generate_memories_section({}), "");
}

}  // namespace
}  // namespace murvel::agent_briefing
