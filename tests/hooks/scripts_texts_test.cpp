// The scripts' texts that murvel also holds, tied to their one home: the
// pre-commit gate's refusals (scripts::Refusal and refusal_lines), which
// murvel's hook modes print and the script's shell steps print by hand when
// murvel cannot run, and the files both scripts open (foundations/paths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/scripts.hpp"

namespace attestation_fields = murvel::attestation_fields;
namespace paths = murvel::paths;
namespace scripts = murvel::scripts;
namespace text = murvel::text;

namespace {

// The script's echo steps that print `lines`: the rule through $RULE, a line
// starting with `optional` behind the own-files test.
std::string script_steps(const std::vector<std::string>& lines, const std::string& optional = "") {
  std::string steps;
  for (const std::string& line : lines) {
    if (line == scripts::RULE_LINE) {
      steps += "  echo \"$RULE\"\n";
    } else if (!optional.empty() && text::starts_with(line, optional)) {
      steps += "  [ \"$_own_files\" -eq 0 ] || echo \"" + line + "\"\n";
    } else {
      steps += "  echo \"" + line + "\"\n";
    }
  }
  return steps;
}

}  // namespace

TEST(ScriptsTexts, ThePreCommitScriptPrintsEachRefusalAsMurvelDoes) {
  const std::string script = scripts::attestation_pre_commit_script();
  const std::string own_note = "  Note  ✧ $_own_files_note";
  const struct {
    const char* name;
    scripts::Refusal refusal;  // the shell variables stand for what is told
    std::string optional;      // the line only a commit staging its own files gets
  } cases[] = {
      {"no regular file", scripts::attestation_not_a_file("$_unreadable"), ""},
      {"no attestation", scripts::attestation_required("$DIFF_HASH", true), own_note},
      {"no hash line", scripts::attestation_invalid(), ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = scripts::refusal_lines(c.refusal);
    // murvel's own lines carry the note's text where the script names its
    // variable.
    for (std::string& line : lines)
      line = text::replace_all(line, std::string(scripts::OWN_FILES_NOTE), "$_own_files_note");
    const std::string steps = script_steps(lines, c.optional);
    EXPECT_NE(script.find(steps + "  exit 1\n"), std::string::npos) << c.name << ":\n" << steps;
  }
  EXPECT_NE(script.find("\nRULE=\"" + std::string(scripts::RULE_LINE) + "\"\n"), std::string::npos);
  EXPECT_NE(script.find("\n_own_files_note=\"" + std::string(scripts::OWN_FILES_NOTE) + "\"\n"), std::string::npos);
}

TEST(ScriptsTexts, TheScriptsOpenMurvelsFiles) {
  // Relative to the root, where git runs both scripts.
  auto at_root = [](const std::filesystem::path& path) { return path.generic_string(); };
  const std::filesystem::path root;
  const std::string pre = scripts::attestation_pre_commit_script();
  const std::string post = scripts::post_commit_upload_script();
  const std::string attestation = "\nATTESTATION=\"" + at_root(paths::commit_attestation(root)) + "\"\n";
  const std::string skip_marker = "\nSKIP_MARKER=\"" + at_root(paths::skip_marker(root)) + "\"\n";
  for (const std::string* script : {&pre, &post}) {
    EXPECT_NE(script->find(attestation), std::string::npos) << attestation;
    EXPECT_NE(script->find(skip_marker), std::string::npos) << skip_marker;
  }
  // murvel's lock on the marker takes its ".lock" sidecar, the file the script locks.
  EXPECT_NE(pre.find("\nSKIP_LOCK=\"" + at_root(paths::skip_marker_lock_target(root)) + ".lock\"\n"),
            std::string::npos);
  // The configuration's places, in murvel's order (the gate's gate_config).
  EXPECT_NE(
      pre.find("for _candidate in " + at_root(paths::config_yaml(root)) + " " +
               at_root(paths::undotted_config_yaml(root)) + " " + at_root(paths::legacy_config_yaml(root)) + "; do\n"),
      std::string::npos);
  EXPECT_NE(post.find("\nPLATFORM_DIR=\"" + at_root(paths::platform_dir(root)) + "\"\n"), std::string::npos);
  auto in_platform = [&](const std::filesystem::path& path) {
    return "\"$PLATFORM_DIR/" + path.lexically_relative(paths::platform_dir(root)).generic_string() + "\"\n";
  };
  EXPECT_NE(post.find("\nLOG=" + in_platform(paths::log_jsonl(root))), std::string::npos);
  EXPECT_NE(post.find("\nARCHIVE_DIR=" + in_platform(paths::attestations_dir(root))), std::string::npos);
}

TEST(ScriptsTexts, ThePlatformFolderIsSpelledAsMurvelSpellsIt) {
  const std::filesystem::path root;
  const std::string platform = paths::platform_dir(root).generic_string();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pre-commit", scripts::attestation_pre_commit_script()},
      {"post-commit", scripts::post_commit_upload_script()},
      {"example attestation", scripts::example_attestation()},
  };
  for (const auto& c : cases) {
    // What is left once murvel's spelling is taken out names the folder
    // another way; the older undotted layout is a path of its own.
    std::string rest = text::replace_all(c.text, platform, "");
    rest = text::replace_all(rest, paths::undotted_config_yaml(root).generic_string(), "");
    EXPECT_EQ(rest.find(".platform"), std::string::npos) << c.name;
  }
  const std::string pre = scripts::attestation_pre_commit_script();
  EXPECT_NE(pre.find("[ -e \"" + paths::attestations_dir(root).generic_string() + "/$1.yaml\" ]"), std::string::npos);
  EXPECT_NE(pre.find("\n    echo \"[murvel] Commit not gated: this checkout has no " +
                     paths::config_yaml(root).generic_string() + " — run murvel setup to gate commits here\" >&2\n"),
            std::string::npos);
}

TEST(ScriptsTexts, TheScriptsReadTheAttestationsFieldsByTheirNames) {
  const std::string hash = std::string(attestation_fields::STAGED_DIFF_HASH);
  const std::string old_hash = std::string(attestation_fields::DIFF_HASH);
  // Either name of the hash, the value after the last "diff_hash:" (the old
  // name ends both).
  ASSERT_TRUE(text::ends_with(hash, old_hash));
  const std::string hash_read =
      "grep -a -m 1 -E '" + hash + ":|" + old_hash + ":' | LC_ALL=C sed 's/.*" + old_hash + ": *//'";
  const std::string pre = scripts::attestation_pre_commit_script();
  const std::string post = scripts::post_commit_upload_script();
  EXPECT_NE(pre.find(hash_read), std::string::npos) << hash_read;
  EXPECT_NE(post.find(hash_read), std::string::npos) << hash_read;
  const std::string timestamp = std::string(attestation_fields::TIMESTAMP);
  EXPECT_NE(post.find("grep -m 1 '" + timestamp + ":' < \"$_ATTESTATION_READ\" 2>/dev/null | sed 's/.*" + timestamp +
                      ": *//'"),
            std::string::npos);
  const std::string agent = std::string(attestation_fields::AGENT);
  EXPECT_NE(post.find("AGENT_LINE=\"$(grep -m 1 '" + agent + ":' < \"$_ATTESTATION_READ\""), std::string::npos);
  EXPECT_NE(post.find("sed 's/.*" + agent + ": *//'"), std::string::npos);
  // The log line's keys are the attestation's.
  EXPECT_NE(post.find("\\\"" + timestamp + "\\\":$(json_escape \"$TIMESTAMP\"),\\\"" + agent +
                      "\\\":$(json_escape \"$AGENT\")"),
            std::string::npos);
}

TEST(ScriptsTexts, TheExampleWritesTheAttestationsKeysInTheirOrder) {
  const std::string example = scripts::example_attestation();
  std::size_t last = 0;
  for (std::string_view key : attestation_fields::WRITTEN_ORDER) {
    const std::size_t at = example.find("\n" + std::string(key) + ":");
    if (at == std::string::npos) continue;  // a key the example leaves to the filing or the gate
    EXPECT_GT(at, last) << key;
    last = at;
  }
  for (std::string_view key :
       {attestation_fields::STAGED_DIFF_HASH, attestation_fields::TIMESTAMP, attestation_fields::AGENT_MODEL,
        attestation_fields::PROVENANCE, attestation_fields::TASK_TYPE, attestation_fields::RULES,
        attestation_fields::CHANGES, attestation_fields::SUMMARY})
    EXPECT_NE(example.find("\n" + std::string(key) + ":"), std::string::npos) << key;
  for (std::string_view key :
       {attestation_fields::PROVENANCE_TYPE, attestation_fields::PROVENANCE_REF, attestation_fields::CHANGE_SPECS,
        attestation_fields::RULES_CHECKED, attestation_fields::RULES_APPLICABLE})
    EXPECT_NE(example.find("\n  " + std::string(key) + ":"), std::string::npos) << key;
}

TEST(ScriptsTexts, TheRefusalsOnlyMurvelPrintsKeepTheirLines) {
  const std::string rule(scripts::RULE_LINE);
  const struct {
    const char* name;
    scripts::Refusal refusal;
    std::vector<std::string> lines;
  } cases[] = {
      {"no YAML mapping",
       scripts::attestation_not_yaml("it is not a mapping of fields"),
       {"", "  ✦ murvel · attestation unreadable", rule,
        "  .murvel/.commit-attestation.yaml: it is not a mapping of fields", "",
        "  Rewrite it as YAML (see: murvel attest --example), or write it with murvel attest", ""}},
      {"hash line not the YAML's",
       scripts::attestation_hash_unclear("abc", std::string("def")),
       {"", "  ✦ murvel · attestation hash unclear", rule, "  first hash line: abc...", "  YAML hash:       def...", "",
        "  Write the hash once, as staged_diff_hash: <hash> on a line of its own", ""}},
      {"no YAML hash",
       scripts::attestation_hash_unclear("abc", std::nullopt),
       {"", "  ✦ murvel · attestation hash unclear", rule, "  first hash line: abc...", "  YAML hash:       none", "",
        "  Write the hash once, as staged_diff_hash: <hash> on a line of its own", ""}},
      {"fields invalid",
       scripts::attestation_fields_invalid({"one", "two"}),
       {"", "  ✦ murvel · attestation fields invalid", rule, "  ✘ one", "  ✘ two", "",
        "  Skip field validation: MURVEL_NO_VERIFY=1 git commit ...", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(scripts::refusal_lines(c.refusal), c.lines) << c.name;
}
