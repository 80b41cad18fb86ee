// The hooks' rules: the prepared forms beside the rules files give the same
// answers as the YAML, are used only while current and intact, and follow
// their source.
#include "murvel/services/hook_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

namespace murvel::hook_rules {
namespace {

namespace stdfs = std::filesystem;

// The arguments of one hook run. Without a phase the run is about enforcing rules on the command;
// without a command the payload is an empty mapping.
struct Call {
  std::optional<std::string> phase;
  std::string event;
  std::string agent;
  std::optional<std::string> command;
};

// The order is relied on: another test takes entry 5 as the deploy command, so new calls belong at
// the end.
const std::vector<Call>& calls() {
  static const std::vector<Call> kCalls = {
      {{}, "PreToolUse", "claude-code", "git push --force origin main"},
      {{}, "PreToolUse", "claude-code", "git commit --no-verify -m x"},
      {{}, "PreToolUse", "codex-cli", "git commit --no-verify -m x"},
      {{}, "PreToolUse", "claude-code", "SKIP_TESTS=1 git commit -m x"},
      {{}, "PreToolUse", "claude-code", "npm test"},
      {{}, "PreToolUse", "claude-code", "./deploy-3 --prod"},
      {"session_start", "SessionStart", "claude-code", {}},
      {"session_start", "SessionStart", "cursor", {}},
      {"pre_commit", "PreToolUse", "claude-code", "git add -A && git commit -m wip"},
      {"pre_push", "PreToolUse", "codex-cli", "git push origin main"},
      {"implement", "SessionStart", "claude-code", {}},
  };
  return kCalls;
}

// Every answer, one line per call.
std::string answers() {
  // Joins every answer into one string, so that a single comparison covers all the calls and any
  // difference shows up in it.
  std::string out;
  for (const Call& c : calls()) {
    std::optional<Dict> payload;
    if (c.command) payload = Dict{{"tool_input", Value(Dict{{"command", Value(*c.command)}})}};
    // A failure becomes part of the text, message included, so reading the YAML and reading a
    // prepared form must also fail alike.
    try {
      out += hook_rules::context_answer(c.phase, c.event, c.agent, payload ? payload : Dict{});
    } catch (const std::exception& e) {
      out += std::string("(fails open: ") + e.what() + ")";
    }
    // Marks where an answer ends, which keeps an empty answer or a trailing newline visible in the
    // comparison.
    out += "|\n";
  }
  return out;
}

// Holds rules of both kinds, those enforced by pattern and those shown at a phase, plus keys and a
// section that are not rules for a hook. Keep it plain ASCII, with the dash as a YAML escape: the
// UTF-16 source below is made by adding a zero byte to each character.
const std::string kRealistic = R"(process:
  review:
    title: Review before merge
    description: "Ask for review \u2014 always."
    rationale: Two pairs of eyes.
    applies_at: [pre_commit, pre_push]
  force-push:
    description: Never force-push.
    enforcement: block
    command_pattern: 'git push\s.*--force'
  deploy:
    description: Confirm production deploys.
    enforcement: ask
    command_pattern: '\bdeploy-\d+\b.*--prod'
  brief:
    title: Read the brief
    description: Start here.
    applies_at: [session_start]
principles:
  small:
    title: Small changes
    description: Keep them small.
    applies_at: [implement, pre_commit]
    owner: team
constraints:
  no-secrets:
    description: No keys in the code.
    condition: {check_type: diff_must_not_contain, patterns: [AKIA]}
    applies_at: [implement]
extra_section:
  x: {title: Not a rule section}
)";

// Retires one default, changes the other, and spells phase names in a different case and with
// spaces around them, so that a prepared form has to give the same reading of them as the YAML.
const std::string kOverrides = R"(process:
  no-verify: {status: Deprecated}
  skip-tests: {enforcement: block, description: No skipping.}
  review: {status: superseded, applies_at: [pre_commit]}
  spelled: {title: Spelled otherwise, description: Folded phase names., applies_at: [PreCommit, ' pre-push ']}
)";

// Values of every kind where a hook reads them.
const std::string kOddKinds = R"(process:
  dated:
    title: 12345678901234567890123
    description: 2024-01-02
    applies_at: pre_commit
    status: null
    enforcement: BLOCK
    command_pattern: 'push'
  numbered: {command_pattern: 5, enforcement: ask, applies_at: [1.5, true, null, pre_commit]}
  listed: [a, b]
  7: {title: Seven, applies_at: [session_start], description: 2024-01-02T10:00:00+02:00}
  text: just a description
principles: [not, a, mapping]
checks: {x: {title: !!binary aGVsbG8=, applies_at: [implement]}}
invariants: {x: {title: Same slug, other section, applies_at: [implement]}}
)";

// Reuses the slug force-push with another enforcement and a wider pattern, so the answer depends
// on which source wins, and adds a section that the realistic cache lacks.
const std::string kPersonal = R"(process:
  force-push: {description: Personal wording., enforcement: ask, command_pattern: 'git push'}
  mine: {title: Mine, description: My own rule., applies_at: [session_start, pre_push]}
adrs:
  raw-sql: {title: Raw SQL, applies_at: [implement]}
)";

struct Sources {
  std::string name;
  // nullopt means the file does not exist, which is a different case from "", a file that exists
  // and is empty.
  std::optional<std::string> cache, personal;
};

const std::vector<Sources>& source_table() {
  // Built once, on first use. Nine caches, each with and without personal rules, and three special
  // pairs make 21 rows.
  static const std::vector<Sources> kTable = [] {
    std::vector<Sources> t;
    const std::vector<std::pair<std::string, std::optional<std::string>>> caches = {
        {"realistic", kRealistic},
        {"overrides", kOverrides},
        {"odd kinds", kOddKinds},
        {"list", std::string("[1, 2]\n")},
        {"invalid", std::string("process: [\n")},
        {"empty", std::string("")},
        {"not UTF-8", std::string("process: {a: {title: \"\xff\"}}\n")},
        {"UTF-16",
         [] {
           // A little-endian byte order mark, then each character followed by a zero byte, which
           // is valid UTF-16 only while the source text is ASCII.
           std::string utf16 = "\xff\xfe";
           for (char c : kRealistic) utf16 += {c, '\0'};
           return utf16;
         }()},
        {"missing", std::nullopt},
    };
    for (const auto& [name, cache] : caches) {
      t.push_back({name, cache, std::nullopt});
      t.push_back({name + " + personal", cache, kPersonal});
    }
    t.push_back({"realistic + damaged personal", kRealistic, std::string("process: [\n")});
    t.push_back({"realistic + personal list", kRealistic, std::string("- a\n")});
    // The session start answers when the only rule is outside "process".
    t.push_back({"missing + personal without process", std::nullopt,
                 std::string("adrs: {raw-sql: {title: Raw SQL, applies_at: [implement]}}\n")});
    return t;
  }();
  return kTable;
}

// Gives each test its own repository and home, with the working directory inside the repository.
// The directory member has to stay after the repository, because its initializer uses repo.root()
// and members are destroyed in reverse order.
class HookRules : public ::testing::Test {
 protected:
  testing::GitRepo repo;
  testing::ScopedCwd cwd{repo.root()};
  stdfs::path cache() const { return paths_cache(); }
  stdfs::path personal() const { return repo.home() / ".murvel" / "user" / "rules.yaml"; }
  stdfs::path paths_cache() const { return repo.root() / ".murvel" / ".platform" / "murvelrules.yaml"; }
  // No content means the file is removed, so rows that lack a source do not inherit the one
  // written by the row before. Removing a file that is already absent is no error.
  void write(const stdfs::path& path, const std::optional<std::string>& content) const {
    std::error_code ec;
    if (content) {
      testing::write_file(path, *content);
    } else {
      stdfs::remove(path, ec);
    }
  }
};

TEST_F(HookRules, SameAnswersAsTheYamlPath) {
  for (const Sources& s : source_table()) {
    SCOPED_TRACE(s.name);
    write(cache(), s.cache);
    write(personal(), s.personal);
    std::error_code ec;
    // Forms left by the previous row would otherwise be there for the baseline, which must come
    // from the YAML alone.
    stdfs::remove(paths::prepared_rules(cache()), ec);
    stdfs::remove(paths::prepared_rules(personal()), ec);
    const std::string from_yaml = answers();

    refresh(repo.root());
    for (const stdfs::path& source : {cache(), personal()}) {
      auto stamp = fs::file_stamp(source);
      // A prepared form exists exactly when its source does. That includes sources that do not
      // parse, such as "process: [": they too get a form that decodes without throwing.
      EXPECT_EQ(stdfs::exists(paths::prepared_rules(source)), stamp.has_value()) << source;
      if (stamp) {
        EXPECT_NO_THROW(decode(testing::read_file(paths::prepared_rules(source)), *stamp)) << source;
      }
    }
    // Same sources and same calls, now with prepared forms in place; the text must be identical,
    // failures included.
    EXPECT_EQ(answers(), from_yaml);
  }
}

// A current prepared form is what a hook reads; a damaged one is ignored.
TEST_F(HookRules, UsedWhileCurrentIgnoredWhenDamaged) {
  write(cache(), kRealistic);
  // Nothing has been prepared yet, so this is the answer from the YAML, which each damaged form
  // below has to fall back to.
  const std::string from_yaml = answers();
  const Call deploy = calls()[5];
  // Differs from the YAML on purpose: its description can appear in an answer only if the hook
  // read the prepared form.
  Dict other{{"process", Value(Dict{{"deploy", Value(Dict{{"description", Value("From the prepared form.")},
                                                          {"enforcement", Value("block")},
                                                          {"command_pattern", Value("deploy")}})}})}};
  const std::string sealed = encode(*fs::file_stamp(cache()), other);
  testing::write_file(paths::prepared_rules(cache()), sealed);
  Dict payload{{"tool_input", Value(Dict{{"command", Value(*deploy.command)}})}};
  EXPECT_NE(hook_rules::context_answer({}, "PreToolUse", "claude-code", payload).find("From the prepared form."),
            std::string::npos);

  // Changes one bit near the end, inside the encoded content, and leaves the header as it was.
  std::string flipped = sealed;
  flipped[flipped.size() - 3] ^= 0x20;
  // Each entry has to be refused by decode and ignored by the hook. They cover damaged content,
  // wrong lengths, a foreign file, a stamp that belongs to another source and a different format
  // mark in the first 8 bytes.
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a flipped byte", flipped},
      {"truncated", sealed.substr(0, sealed.size() - 5)},
      {"trailing bytes", sealed + "x"},
      {"empty", ""},
      {"header only", sealed.substr(0, 40)},
      {"not a prepared file", "process: {}\n"},
      {"another stamp", encode(fs::FileStamp{1, 2, 3, 4, 5}, other)},
      {"the previous format", "MRVLRUL1" + sealed.substr(8)},
      {"a damaged table",
       [&] {
         std::string bytes = sealed;
         // The offset comes to 134 and follows the layout that encode writes. If the header
         // changes size, adjust it, or the flipped bit lands in another part and the case tests
         // something else.
         bytes[8 + 40 + 4 + 64 + 16 + 2] ^= 0x01;  // past the magic, the stamp and the table's seal
         return bytes;
       }()},
  };
  for (const auto& [name, bytes] : damages) {
    SCOPED_TRACE(name);
    testing::write_file(paths::prepared_rules(cache()), bytes);
    EXPECT_THROW(decode(bytes, *fs::file_stamp(cache())), std::runtime_error);
    EXPECT_EQ(answers(), from_yaml);
  }
  // The next refresh replaces the damaged form.
  refresh(repo.root());
  // The form left on disk is the last one of the table, whose stamp still matches the source, so
  // refresh cannot decide by the stamp alone.
  EXPECT_NO_THROW(decode(testing::read_file(paths::prepared_rules(cache())), *fs::file_stamp(cache())));
}

// A local writer can put back a source's device, inode, size and times, not
// the hash of its bytes: a prepared form made from other bytes is never
// used, and one that carries the right stamp over another document does not
// outlive the next refresh.
TEST_F(HookRules, AForgedStampNeverChangesTheAnswer) {
  write(cache(), kRealistic);
  const std::string from_yaml = answers();
  // Makes sure the YAML answers hold the rule that the forged document leaves out; without it the
  // comparisons below would prove nothing.
  ASSERT_NE(from_yaml.find("Never force-push."), std::string::npos);
  Dict without{{"process", Value(Dict{{"deploy", Value(Dict{{"description", Value("Confirm.")},
                                                            {"enforcement", Value("ask")},
                                                            {"command_pattern", Value("deploy")}})}})}};
  // Keeps the real file's numbers and replaces just the digest, with that of a different YAML
  // text.
  fs::FileStamp forged = *fs::file_stamp(cache());
  forged.digest =
      sha256::hex("process:\n  deploy: {description: Confirm., enforcement: ask, command_pattern: deploy}\n");
  testing::write_file(paths::prepared_rules(cache()), encode(forged, prune(without)));
  EXPECT_EQ(answers(), from_yaml);

  // Now the stamp is entirely right and only the document is wrong, so refresh has to notice that
  // the content does not follow from the source.
  testing::write_file(paths::prepared_rules(cache()), encode(*fs::file_stamp(cache()), prune(without)));
  refresh(repo.root());
  EXPECT_EQ(answers(), from_yaml);
  // Reads one section back to see that the form itself was rebuilt; equal answers alone could also
  // come from the YAML.
  std::optional<Dict> rebuilt =
      decode(testing::read_file(paths::prepared_rules(cache())), *fs::file_stamp(cache()), "process");
  ASSERT_TRUE(rebuilt && rebuilt->get("process"));
  EXPECT_NE(rebuilt->get("process")->get("force-push"), nullptr);
}

// A hook reading one section checks that section alone: damage to another
// changes nothing it answers, while a whole read refuses the form.
TEST_F(HookRules, OneSectionReadChecksThatSection) {
  write(cache(), kRealistic);
  const fs::FileStamp stamp = *fs::file_stamp(cache());
  // The order matters: sections are encoded as they stand here, so the last bytes of the form
  // belong to principles.
  Dict document{{"process", Value(Dict{{"deploy", Value(Dict{{"description", Value("From the prepared form.")},
                                                             {"enforcement", Value("block")},
                                                             {"command_pattern", Value("deploy")}})}})},
                {"principles", Value(Dict{{"small", Value(Dict{{"title", Value("Small changes")}})}})}};
  std::string bytes = encode(stamp, document);
  bytes[bytes.size() - 2] ^= 0x20;  // in the principles, encoded last
  // A whole read and a read of the damaged section both fail; a read of process succeeds and
  // returns that section alone.
  EXPECT_THROW(decode(bytes, stamp), std::runtime_error);
  EXPECT_THROW(decode(bytes, stamp, "principles"), std::runtime_error);
  std::optional<Dict> process = decode(bytes, stamp, "process");
  ASSERT_TRUE(process);
  EXPECT_EQ(*process, (Dict{{"process", *document.get("process")}}));

  testing::write_file(paths::prepared_rules(cache()), bytes);
  Dict payload{{"tool_input", Value(Dict{{"command", Value("./deploy-3 --prod")}})}};
  // A call without a phase needs just the process section, so it still answers from this partly
  // damaged form.
  EXPECT_NE(hook_rules::context_answer({}, "PreToolUse", "claude-code", payload).find("From the prepared form."),
            std::string::npos);
}

TEST_F(HookRules, RebuiltWhenTheSourceChanges) {
  write(cache(), kRealistic);
  write(personal(), kPersonal);
  refresh(repo.root());
  // Returns the decoded document, or nothing when the form is missing, damaged or stale. Both
  // returns must have the same type for the lambda's result to be deduced.
  auto current = [&](const stdfs::path& source) {
    try {
      return decode(testing::read_file(paths::prepared_rules(source)), *fs::file_stamp(source));
    } catch (const std::exception&) {
      return std::optional<Dict>();
    }
  };
  ASSERT_TRUE(current(cache()));
  ASSERT_TRUE(current(personal()));

  // Edited in place (another size), replaced atomically (same size, another
  // inode): stale until the next refresh, and the hook follows the source.
  const std::string edited = kRealistic + "adrs: {late: {title: Late, applies_at: [implement]}}\n";
  // Run in order, the second starting from the text the first has written. Swapping "Late" for
  // "Last" keeps the length, so the size cannot give the change away.
  const std::vector<std::function<void()>> edits = {
      [&] { testing::write_file(cache(), edited); },
      [&] {
        std::string same_size = edited;
        same_size.replace(same_size.find("Late"), 4, "Last");
        fs::write_atomic(cache(), same_size);
      },
  };
  for (const auto& edit : edits) {
    edit();
    EXPECT_FALSE(current(cache()));
    // Taken while the prepared form is stale, so these answers have to come from the edited
    // source; after the refresh they must stay the same.
    const std::string from_yaml = answers();
    refresh(repo.root());
    std::optional<Dict> document = current(cache());
    ASSERT_TRUE(document);
    const Value* adrs = document->get("adrs");
    ASSERT_TRUE(adrs && adrs->get("late"));
    EXPECT_EQ(answers(), from_yaml);
  }
  // The new title reaches the output through the call for the implement phase, the one its rule
  // applies at.
  EXPECT_NE(answers().find("Last"), std::string::npos);

  // A source removed takes its prepared form along.
  write(personal(), std::nullopt);
  refresh(repo.root());
  EXPECT_FALSE(stdfs::exists(paths::prepared_rules(personal())));
  // With source and form both gone, the personal rules load as an empty mapping and not as an
  // error.
  EXPECT_EQ(load_personal(), Dict{});
}

// `rules add` prepares the personal rules it writes.
TEST_F(HookRules, RulesAddPreparesThePersonalRules) {
  testing::RunOptions o;
  o.cwd = repo.root();
  // There is no call to refresh in this test: the command itself has to leave a form that matches
  // the file it wrote.
  ASSERT_EQ(testing::run_murvel({"rules", "add", "-t", "process", "-n", "X", "-d", "Y"}, o).exit_code, 0);
  auto stamp = fs::file_stamp(personal());
  ASSERT_TRUE(stamp);
  auto document = decode(testing::read_file(paths::prepared_rules(personal())), *stamp);
  ASSERT_TRUE(document && document->get("process"));
  // The name "X" is stored under the lower-case slug "x".
  EXPECT_TRUE(document->get("process")->get("x"));
}

}  // namespace
}  // namespace murvel::hook_rules
