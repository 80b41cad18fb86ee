// The pre-commit gate's refusals have one home (scripts::Refusal and
// refusal_lines): murvel's hook modes print its lines, and the shell steps of
// the script, which print them by hand when murvel cannot run, must print the
// same lines. Each refusal the script prints is tied here to its builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/hooks/scripts.hpp"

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

TEST(RefusalTexts, TheScriptPrintsEachRefusalAsMurvelDoes) {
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
