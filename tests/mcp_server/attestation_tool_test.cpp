// The MCP attestation tool writes what `murvel attest` writes, and refuses
// what it refuses, with its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/mcp_server/server.hpp"
#include "support/testing.hpp"

namespace murvel::mcp_server {
namespace {

using testing::GateRepo;

// Relative to the repository root. The tests join it to the root to remove the file or look for
// it, and the tool must report exactly this relative form as its path, not an absolute one.
const char* kAttestation = ".murvel/.commit-attestation.yaml";

// Eight categories marked unchanged, plus one extra key whose value is not even a mapping. Calls
// that carry it are expected to succeed, so an unknown key must not cause a refusal, and the
// command and the tool must treat it alike for their files to match.
const char* kChanges =
    R"({"tech_stack": {"changed": false}, "not_a_primitive": 1, "architecture": {"changed": false},
        "data_model": {"changed": false}, "data_flows": {"changed": false}, "rules": {"changed": false},
        "capabilities": {"changed": false}, "surface_area": {"changed": false},
        "external_services": {"changed": false}})";

// One field set, as the command's flags and as the tool's arguments (the
// JSON flags given as values).
struct FieldSet {
  // Names are spelled with underscores, as the tool's arguments are; cli_args derives the dashed
  // flags from them. Order is kept, so the flags appear on the command line as listed.
  std::vector<std::pair<std::string, std::string>> texts;  // flag name without "--", value
  // The second member is JSON text. The command receives it verbatim, while tool_args parses it,
  // so it has to be valid JSON even in a case meant to be refused.
  std::vector<std::pair<std::string, std::string>> jsons;
};

// Turns {"staged_diff_hash", h} into "--staged-diff-hash" followed by h, after the subcommand
// name.
std::vector<std::string> cli_args(const FieldSet& f) {
  std::vector<std::string> args{"attest"};
  for (const auto& [k, v] : f.texts) args.insert(args.end(), {"--" + k, v});
  for (const auto& [k, v] : f.jsons) args.insert(args.end(), {"--" + k, v});
  // Only strings that start with "--" are rewritten, so the underscores in a JSON value such as
  // kChanges survive because it starts with a brace. A text value that itself began with "--"
  // would be rewritten too, so field sets must not use one.
  for (std::string& a : args)
    if (a.rfind("--", 0) == 0)
      for (char& c : a)
        if (c == '_') c = '-';
  return args;
}

// Texts become JSON strings and the JSON fields become nested values, not strings holding JSON.
// The compact text is what call() splices into its request.
std::string tool_args(const FieldSet& f) {
  Dict args;
  for (const auto& [k, v] : f.texts) args.set(k, v);
  for (const auto& [k, v] : f.jsons) args.set(k, json::parse(v));
  return json::compact(Value(std::move(args)));
}

class AttestationToolTest : public ::testing::Test {
 protected:
  GateRepo g;
  // Taken after a.txt is staged. A test that stages anything further has to compute it again, or
  // the writer refuses it as a mismatch.
  std::string hash;
  void SetUp() override {
    g.stage("a.txt", "x\n");
    hash = g.staged_hash();
  }
  // Takes the arguments as JSON text and splices them in unescaped. It dereferences the result
  // member, so it suits calls the server answers with a result; a refusal by the tool is one too,
  // with isError set to true. Each call gets a new server, so what carries over between calls is
  // on disk.
  Value call(const std::string& args) {
    Server s = make_server(g.repo.root());
    auto out = s.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_attestation",)"
                        R"("arguments":)" +
                        args + "}}");
    // Held in a local because get returns a pointer into it; the return statement then copies the
    // result out before the reply goes away.
    const Value reply = json::parse(*out);
    return *reply.get("result");
  }
  static std::string text(const Value& r) { return r.get("content")->as_list()[0].get("text")->as_str(); }
  // Field set with the current hash, to which a test adds what it varies. The timestamp is fixed
  // so that the command's file and the tool's can be compared byte for byte, and the accented
  // summary takes non-ASCII text through both paths.
  FieldSet base(std::vector<std::pair<std::string, std::string>> texts = {},
                std::vector<std::pair<std::string, std::string>> jsons = {}) const {
    FieldSet f{{{"staged_diff_hash", hash},
                {"model", "claude-opus-4-6"},
                {"summary", "Résumé of the change."},
                {"timestamp", "2026-02-11T12:00:00Z"}},
               std::move(jsons)};
    for (auto& t : texts) f.texts.push_back(std::move(t));
    return f;
  }
};

TEST_F(AttestationToolTest, WritesTheFileAttestWrites) {
  const std::string full_rules = R"({"checked": true, "applicable": [{"rule": "r", "status": "compliant"}]})";
  const std::vector<FieldSet> sets = {
      base({},
           {{"provenance", R"({"type": "ad-hoc"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}}),
      base({{"agent", "claude-code"}, {"provider", "anthropic"}, {"agent_id", "a-1"}, {"task_type", "docs"}},
           {{"provenance", R"({"type": "ticket", "ref": "T-1"})"}, {"rules", full_rules}, {"arch_changes", kChanges}}),
      // A legacy provenance type only warns; an empty agent is left out.
      base({{"agent", ""}, {"task_type", "bug-fix"}},
           {{"provenance", R"({"type": "bug-fix"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}}),
  };
  for (const FieldSet& f : sets) {
    SCOPED_TRACE(tool_args(f));
    auto r = g.murvel(cli_args(f));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string by_attest = g.repo.read(kAttestation);
    // Without this the comparison below would pass on the command's own file even if the tool
    // wrote nothing.
    std::filesystem::remove(g.repo.root() / kAttestation);

    Value result = call(tool_args(f));
    // Fatal, because the checks after it look inside structuredContent.
    ASSERT_EQ(*result.get("isError"), Value(false)) << text(result);
    EXPECT_EQ(g.repo.read(kAttestation), by_attest);
    EXPECT_EQ(result.get("structuredContent")->get("path")->as_str(), kAttestation);
    // attest's warnings come back too.
    EXPECT_EQ(result.get("structuredContent")->get("warnings")->as_list().empty(), r.err.empty()) << r.err;
  }
}

TEST_F(AttestationToolTest, RefusalsAreToolErrorsWithAttestsMessage) {
  // A marker no attestation would contain: if it is still there after a refusal, neither the
  // command nor the tool touched the file.
  g.repo.write(kAttestation, "previous\n");
  // The three JSON fields in an accepted form, for the cases where only a text field is at fault.
  const std::vector<std::pair<std::string, std::string>> complete = {
      {"provenance", R"({"type": "ad-hoc"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}};
  struct Case {
    FieldSet fields;
    std::string message;
  };
  // One fault per case, so the message can be tied to it. A provenance without a type is reported
  // as None without quotes, while a wrong one is quoted, as in 'x'.
  const std::vector<Case> cases = {
      {FieldSet{{{"staged_diff_hash", "0123456789abcdef0123"}, {"model", "m"}, {"summary", "s"}}, complete},
       "Diff hash mismatch — staged changes have changed since hash was computed"},
      {base({}, {{"provenance", "{}"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}}),
       "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: None"},
      {base({}, {{"provenance", R"({"type": "x"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}}),
       "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: 'x'"},
      {base({}, {{"provenance", R"({"type": "ad-hoc"})"}, {"rules", "{}"}, {"arch_changes", kChanges}}),
       "Missing required field: rules (must be a mapping with checked: true)"},
      {FieldSet{{{"staged_diff_hash", hash}, {"model", "m"}, {"summary", ""}}, complete},
       "summary must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tool_args(c.fields));
    auto r = g.murvel(cli_args(c.fields));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    Value result = call(tool_args(c.fields));
    EXPECT_EQ(*result.get("isError"), Value(true));
    EXPECT_NE(text(result).find(c.message), std::string::npos) << text(result);
    EXPECT_EQ(g.repo.read(kAttestation), "previous\n");
  }
  // The mismatch names both hashes, as the command prints them.
  Value mismatch = call(tool_args(cases[0].fields));
  // The hash given has 20 characters and the message shows the first 16, so the trailing 0123
  // gives way to the dots.
  EXPECT_NE(text(mismatch).find("  Provided: 0123456789abcdef..."), std::string::npos);
  EXPECT_NE(text(mismatch).find("  Current:  " + hash.substr(0, 16) + "..."), std::string::npos);

  // What the schema refuses never reaches the writer.
  for (const char* args : {R"({"model":"m","summary":"s"})",
                           R"({"staged_diff_hash":"h","model":"m","summary":"s",)"
                           R"("task_type":"Feature"})",
                           R"({"staged_diff_hash":"h","model":"m","summary":"s","rules":[]})"}) {
    Value result = call(args);
    EXPECT_EQ(*result.get("isError"), Value(true)) << args;
    EXPECT_EQ(g.repo.read(kAttestation), "previous\n");
  }
  // A server without a repository root. The arguments name all six required fields with values of
  // the right kind, so the call gets past the schema and the refusal is about the repository.
  Server outside = make_server(std::nullopt);
  auto out = outside.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_attestation",)"
                            R"("arguments":{"staged_diff_hash":"h","model":"m","summary":"s","provenance":{},)"
                            R"("rules":{},"arch_changes":{}}}})");
  EXPECT_NE(out->find("Not in a git repository"), std::string::npos);
}

TEST_F(AttestationToolTest, ListedAsAWriter) {
  Server s = make_server(g.repo.root());
  Value list = json::parse(*s.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  // Points into list, which therefore has to stay alive and unchanged until the last check.
  const Value* found = nullptr;
  for (const Value& t : list.get("result")->get("tools")->as_list())
    if (t.get("name")->as_str() == "write_attestation") found = &t;
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->get("annotations")->get("readOnlyHint"), Value(false));
  // Compared as compact text, so the order of the required fields counts as well as their names.
  EXPECT_EQ(json::compact(*found->get("inputSchema")->get("required")),
            R"(["staged_diff_hash","model","summary","provenance","rules","arch_changes"])");
}

// The schema says what a first call needs: the required fields alone are
// written, and a call that lacks some is told all of them at once.
TEST_F(AttestationToolTest, TheSchemasRequiredFieldsAreWhatTheWriterNeeds) {
  Value minimal = call(tool_args(base(
      {}, {{"provenance", R"({"type": "ad-hoc"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}})));
  EXPECT_EQ(*minimal.get("isError"), Value(false)) << text(minimal);
  EXPECT_TRUE(std::filesystem::exists(g.repo.root() / kAttestation));

  // Removed so that the last check shows the partial call wrote nothing.
  std::filesystem::remove(g.repo.root() / kAttestation);
  Value partial = call(tool_args(FieldSet{{{"staged_diff_hash", hash}, {"model", "m"}, {"summary", "s"}}, {}}));
  EXPECT_EQ(*partial.get("isError"), Value(true));
  // All three names are looked for in the same reply, so a validator that stopped at the first
  // missing argument would fail here.
  for (const char* name : {"provenance", "rules", "arch_changes"})
    EXPECT_NE(text(partial).find(std::string("missing required argument '") + name + "'"), std::string::npos)
        << text(partial);
  EXPECT_FALSE(std::filesystem::exists(g.repo.root() / kAttestation));
}

// In Gemini CLI's session git runs no hooks (its shell empties
// core.hooksPath): the command and the tool name the steps that stand in for
// them, and promise no hook anywhere else in vain.
TEST_F(AttestationToolTest, TheNextStepIsTheOneTheSessionsGitTakes) {
  const std::string hook = "Run 'git commit' — the pre-commit hook will verify the hash.";
  const std::string steps =
      "Run 'murvel check' before 'git commit' and 'murvel sync' after it: git runs no hooks in Gemini CLI's shell, "
      "so 'murvel check' verifies the hash and 'murvel sync' files the attestation under the commit.";
  const FieldSet fields = base(
      {}, {{"provenance", R"({"type": "ad-hoc"})"}, {"rules", R"({"checked": true})"}, {"arch_changes", kChanges}});
  // Either of the first two variables alone marks the session. The last two must get the hook
  // text: one names a different agent, the other is a neutral variable that stands for no agent at
  // all.
  const struct {
    const char* variable;
    const char* value;
    bool gemini;
  } cases[] = {
      {"GEMINI_CLI", "1", true},
      {"MURVEL_AGENT", "gemini-cli", true},
      {"CLAUDECODE", "1", false},
      {"MURVEL_NONE", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string& expected = c.gemini ? steps : hook;
    auto r = g.murvel(cli_args(fields), {{c.variable, c.value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  " + expected), std::string::npos) << r.out;
    // The other wording must be absent, since printing both would give contradictory advice.
    EXPECT_EQ(r.out.find(c.gemini ? hook : steps), std::string::npos) << r.out;
    // The command ran as a child with its own environment, but the server runs in this process, so
    // the variable has to be set here and stay set during the call.
    testing::ScopedEnv session(c.variable, std::string(c.value));
    // The command's file is still in place, so this also shows that an existing attestation is
    // replaced without complaint.
    Value result = call(tool_args(fields));
    ASSERT_EQ(*result.get("isError"), Value(false)) << text(result);
    EXPECT_EQ(result.get("structuredContent")->get("message")->as_str(),
              "Created " + std::string(kAttestation) + ". " + expected);
  }
}

}  // namespace
}  // namespace murvel::mcp_server
