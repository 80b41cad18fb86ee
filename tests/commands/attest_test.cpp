/*
 * Runs `murvel attest` on a repository with one staged file and checks the attestation file it
 * leaves behind. Refused calls must keep an earlier file byte for byte; accepted ones must write a
 * fixed key order and a layout that line-based readers can use. The staged hash ties each
 * attestation to its diff, so a test stages first and then takes the hash, with no staging in
 * between. The written file is wrapped in "---" lines, which are stripped before the YAML is
 * loaded.
 */
#include "murvel/commands/attest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/hooks/scripts.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::TempDir;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Deliberately not in the order of the written file: tech_stack comes first here and last there.
// The key not_a_primitive is expected to disappear from the output without an error.
const char* kChanges =
    R"({"tech_stack": {"changed": false}, "not_a_primitive": 1, "architecture": {"changed": false},
        "data_model": {"changed": false}, "data_flows": {"changed": false}, "rules": {"changed": false},
        "capabilities": {"changed": false}, "surface_area": {"changed": false},
        "external_services": {"changed": false}})";

}  // namespace

TEST(Attest, RefusalsWriteNothing) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  const std::string h = g.staged_hash();
  // Stands in for an earlier attestation. Comparing its content after each call shows both that
  // nothing new was written and that the old file was not removed.
  g.repo.write(".murvel/.commit-attestation.yaml", "previous\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  std::vector<std::string> base = {"attest", "--staged-diff-hash", h, "--model", "m", "--summary", "s"};
  // Adds flags to a call that has every required one, so the added flag is what the command
  // objects to. The copy keeps base unchanged for the next case.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The cases separate checks that are easily confused. An uppercased hash counts as a mismatch,
  // since the comparison respects case. "{}" is valid JSON for both --provenance and --rules, yet
  // it fails for lacking type or checked: true. A --task-type outside the allowed values ends with
  // exit code 2, as a usage error, while the others end with 1.
  for (const Case& c : std::vector<Case>{
           {{"attest"}, 1, "Missing required flags: --staged-diff-hash, --model, --summary"},
           {{"attest", "--model", "m"}, 1, "Missing required flags: --staged-diff-hash, --summary"},
           {{"attest", "--staged-diff-hash", murvel::text::upper(h), "--model", "m", "--summary", "s"},
            1,
            "Diff hash mismatch — staged changes have changed since hash was computed"},
           {with({"--rules", "{nope"}), 1, "Invalid --rules JSON: "},
           {with({"--arch-changes", "["}), 1, "Invalid --arch-changes JSON: "},
           {with({"--provenance", "[]"}), 1, "--provenance must be a JSON object, got: list"},
           {with({"--provenance", "null"}), 1, "--provenance must be a JSON object, got: NoneType"},
           {with({"--provenance", "{}"}), 1,
            "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: None"},
           {with({"--provenance", R"({"type": "x"})"}), 1,
            "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: 'x'"},
           {with({"--provenance", R"({"type": "ad-hoc"})", "--rules", "{}", "--arch-changes", kChanges}), 1,
            "Missing required field: rules (must be a mapping with checked: true)"},
           {{"attest", "--staged-diff-hash", h, "--model", "m", "--summary", ""},
            1,
            "summary must be a non-empty string"},
           {with({"--task-type", "Feature"}), 2, "Invalid value for '--task-type'"},
       }) {
    auto r = g.murvel(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    EXPECT_EQ(g.repo.read(".murvel/.commit-attestation.yaml"), "previous\n");
  }
  // Both hashes are cut to 16 characters for display, so the last four, "0123", of this
  // 20-character value must not appear before the dots. These details go to standard output, while
  // the refusal itself goes to standard error.
  auto mismatch = g.murvel({"attest", "--staged-diff-hash", "0123456789abcdef0123", "--model", "m", "--summary", "s"});
  EXPECT_TRUE(contains(mismatch.out, "  Provided: 0123456789abcdef..."));
  EXPECT_TRUE(contains(mismatch.out, "  Current:  " + h.substr(0, 16) + "..."));
}

TEST(Attest, WritesTheAgentOwnedFieldsInOrder) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  // Mixes values that exercise separate rules: an empty --provider, accented letters in the
  // summary, and a provenance type that is still accepted but draws a warning.
  auto r = g.murvel({"attest",
                     "--staged-diff-hash",
                     g.staged_hash(),
                     "--model",
                     "claude-opus-4-6",
                     "--summary",
                     "Résumé of the change.",
                     "--agent",
                     "claude-code",
                     "--provider",
                     "",
                     "--task-type",
                     "docs",
                     "--provenance",
                     R"({"type": "bug-fix", "ref": "T-1"})",
                     "--rules",
                     R"({"checked": true})",
                     "--arch-changes",
                     kChanges,
                     "--timestamp",
                     "2026-02-11T12:00:00Z"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "provenance.type: 'bug-fix' is a legacy value"));
  EXPECT_TRUE(contains(r.out, "Created .murvel/.commit-attestation.yaml"));
  EXPECT_TRUE(contains(r.out, "Run 'git commit' — the pre-commit hook will verify the hash."));

  std::string text = g.repo.read(".murvel/.commit-attestation.yaml");
  EXPECT_TRUE(murvel::text::starts_with(text, "---\n"));
  EXPECT_TRUE(murvel::text::ends_with(text, "\n---\n"));
  EXPECT_TRUE(contains(text, "\\xE9")) << text;  // non-ASCII written with escapes
  Value doc = murvel::yaml::load(murvel::repository::strip_yaml_delimiters(text));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_dict()) keys.push_back(k.as_str());
  // Compared as a list, so order counts as well as presence. There is no provider key, because the
  // empty --provider value is left out rather than written as an empty string.
  EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "agent", "provenance",
                                            "task_type", "rules", "changes", "summary"}));
  std::vector<std::string> primitives;
  for (const auto& [k, v] : doc.get("changes")->as_dict()) primitives.push_back(k.as_str());
  // The order is the command's own and not that of kChanges: architecture leads, tech_stack moves
  // to the end, and the unknown key is gone.
  EXPECT_EQ(primitives, (std::vector<std::string>{"architecture", "data_model", "data_flows", "rules", "capabilities",
                                                  "surface_area", "external_services", "tech_stack"}));
  // Loading the file turns the \xE9 escapes back into the letters that were passed in, so the
  // escaping loses nothing.
  EXPECT_EQ(doc.get("summary")->as_str(), "Résumé of the change.");
  // The shell readers find the hash and the timestamp on their key's line.
  EXPECT_TRUE(contains(text, "\nstaged_diff_hash: " + g.staged_hash() + "\n"));
  // The quotes keep the value a string; YAML readers may otherwise take a bare timestamp for a
  // date type.
  EXPECT_TRUE(contains(text, "\ntimestamp: '2026-02-11T12:00:00Z'\n"));
}

TEST(Attest, NoVerifyWritesWithoutTheRequiredMappings) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  // The flag and the environment variable are two ways to the same result. The empty map stands
  // for the run with the flag, and the second run overwrites the file of the first.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"MURVEL_NO_VERIFY", "1"}}}) {
    std::vector<std::string> args = {"attest", "--staged-diff-hash", g.staged_hash(), "--model", "m", "--summary", "s"};
    if (env.empty()) args.push_back("--no-verify");
    auto r = g.murvel(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Skipping verification silences the advice about absent fields as well as the errors.
    EXPECT_FALSE(contains(r.err, "Recommended field"));
    // Loading and dumping again removes differences of layout. What remains to check is that
    // summary is still the last key when the optional mappings are absent.
    EXPECT_TRUE(murvel::text::ends_with(
        murvel::yaml::dump_ordered(murvel::yaml::load(
            murvel::repository::strip_yaml_delimiters(g.repo.read(".murvel/.commit-attestation.yaml")))),
        "summary: s\n"));
  }
}

TEST(Attest, ExampleNeedsNoRepository) {
  TempDir dir;
  murvel::testing::RunOptions options;
  // An empty temporary folder, so a lookup of the repository or of staged changes would fail.
  // --example has to answer before either, and it ignores the --model beside it.
  options.cwd = dir.path();
  auto r = murvel::testing::run_murvel({"attest", "--example", "--model", "ignored"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, murvel::scripts::example_attestation());
}
