// The `spec` commands and the specs/ to deltas/ migration, on real folders
// and against the fake cloud.
#include "murvel/commands/spec.hpp"

#include <gtest/gtest.h>

#include "murvel/commands/spec_templates.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/change_folders.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::GitRepo;
using testing::read_file;
using testing::run_murvel;
using testing::RunOptions;
using testing::write_file;

// The name is given without its extension, and the path starts from the source tree, so the result
// doesn't depend on the directory the tests are run from.
std::string golden(const std::string& name) {
  return read_file(stdfs::path(MURVEL_SOURCE_DIR) / "tests/data/templates" / (name + ".md"));
}

TEST(Templates, ByteForByte) {
  // Each constant is paired with its own name, which is also the name of its golden file. Changing
  // a template's text, even by one space or newline, means changing the file under
  // tests/data/templates with it.
  const std::vector<std::pair<std::string, std::string_view>> all{
      {"PROPOSAL_TEMPLATE", commands::spec_templates::PROPOSAL_TEMPLATE},
      {"DESIGN_TEMPLATE", commands::spec_templates::DESIGN_TEMPLATE},
      {"DESIGN_TEMPLATE_NO_CONTEXT", commands::spec_templates::DESIGN_TEMPLATE_NO_CONTEXT},
      {"TASKS_TEMPLATE", commands::spec_templates::TASKS_TEMPLATE},
      {"DELTA_SPEC_TEMPLATE", commands::spec_templates::DELTA_SPEC_TEMPLATE},
      {"ARCHITECTURE_DELTA_TEMPLATE", commands::spec_templates::ARCHITECTURE_DELTA_TEMPLATE},
      {"DATA_MODEL_DELTA_TEMPLATE", commands::spec_templates::DATA_MODEL_DELTA_TEMPLATE},
      {"SURFACE_AREA_DELTA_TEMPLATE", commands::spec_templates::SURFACE_AREA_DELTA_TEMPLATE},
      {"DATA_FLOWS_DELTA_TEMPLATE", commands::spec_templates::DATA_FLOWS_DELTA_TEMPLATE},
      {"EXTERNAL_SERVICES_DELTA_TEMPLATE", commands::spec_templates::EXTERNAL_SERVICES_DELTA_TEMPLATE},
      {"TECH_STACK_DELTA_TEMPLATE", commands::spec_templates::TECH_STACK_DELTA_TEMPLATE},
      {"RULES_DELTA_TEMPLATE", commands::spec_templates::RULES_DELTA_TEMPLATE},
      {"CAPABILITY_DELTA_TEMPLATE", commands::spec_templates::CAPABILITY_DELTA_TEMPLATE},
  };
  for (const auto& [name, text] : all) EXPECT_EQ(std::string(text), golden(name)) << name;
  // The keys are collected in the order the container yields them and compared as a vector, so
  // moving an entry fails this check just as adding or dropping one does.
  std::vector<std::string> keys;
  for (const auto& [key, text] : commands::spec_templates::TECHNICAL_DELTA_TEMPLATES) keys.push_back(std::string(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "data_model", "surface_area", "data_flows",
                                            "external_services", "tech_stack", "rules"}));
}

// GoogleTest builds a new fixture for each test, so no test sees the folders, cache or request
// counts of another. Within one test, all murvel runs share the same repository and the same fake
// cloud, and several tests rely on what an earlier run left behind.
class SpecTest : public ::testing::Test {
 protected:
  // Points a murvel run at the fixture's repository and at the fake cloud, whose certificate is
  // accepted through SSL_CERT_FILE. With with_key false, MURVEL_API_KEY is not set here, which is
  // how the tests reach the paths for a missing key.
  RunOptions options(bool with_key = true) {
    RunOptions o;
    o.cwd = repo.root();
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["MURVEL_API_URL"] = cloud.url();
    if (with_key) o.env["MURVEL_API_KEY"] = "sk-specs";
    return o;
  }
  process::Result murvel(const std::vector<std::string>& args, bool with_key = true) {
    return run_murvel(args, options(with_key));
  }
  // Only builds the path; whether the folder exists is up to the test.
  stdfs::path change(const std::string& slug) { return paths::changes_dir(repo.root()) / slug; }
  // Writes a project id into the repository's local config. Until a test calls this, the human
  // views stop with "No project linked" and the JSON views give the reason no_project, so the
  // place of the call within a test matters.
  void link() { repository::save_local_config(repo.root(), Value(Dict{{"project_id", 7}})); }

  GitRepo repo;
  FakeCloud cloud;
};

TEST_F(SpecTest, NewSlugTable) {
  // The rows run in order in one repository, and the order counts: the first "add-payments"
  // creates the folder and expects 0, and the last row repeats it and expects 1 because the folder
  // is now there. Exit code 2 is for a slug that breaks the naming rule, such as an upper-case
  // letter, a leading underscore, a dot, a slash or an empty name.
  for (auto [slug, exit] : std::vector<std::pair<std::string, int>>{{"a", 0},
                                                                    {"0", 0},
                                                                    {"add-payments", 0},
                                                                    {"fix_login2", 0},
                                                                    {"Add-payments", 2},
                                                                    {"_x", 2},
                                                                    {"a.b", 2},
                                                                    {"a/b", 2},
                                                                    {"", 2},
                                                                    {"add-payments", 1}}) {
    auto r = murvel({"spec", "new", slug});
    EXPECT_EQ(r.exit_code, exit) << slug << r.err;
    if (exit == 2) {
      EXPECT_NE(r.err.find("FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores"),
                std::string::npos);
    }
    if (exit == 1) {
      EXPECT_NE(r.err.find("Change spec already exists: .murvel/changes/" + slug), std::string::npos) << r.err;
    }
  }
  // A refused slug must not leave a folder behind.
  EXPECT_FALSE(stdfs::exists(change("Add-payments")));
}

TEST_F(SpecTest, NewWritesTheProposal) {
  auto r = murvel({"spec", "new", "billing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Created change spec: .murvel/changes/billing"), std::string::npos);
  EXPECT_NE(r.out.find("deltas/billing.md \u2014 capabilities for this domain"), std::string::npos);
  // This repository has no murvelstate.yaml, so there is no architecture to list. The message is
  // therefore missing, and design.md below must equal the variant without context.
  EXPECT_EQ(r.out.find("Architectural context"), std::string::npos);
  EXPECT_EQ(read_file(change("billing") / "proposal.md"), golden("PROPOSAL_TEMPLATE"));
  EXPECT_EQ(read_file(change("billing") / "design.md"), golden("DESIGN_TEMPLATE_NO_CONTEXT"));
  EXPECT_EQ(read_file(change("billing") / "tasks.md"), golden("TASKS_TEMPLATE"));
  EXPECT_EQ(read_file(change("billing") / "deltas/data_flows.md"), golden("DATA_FLOWS_DELTA_TEMPLATE"));
  std::string capability = read_file(change("billing") / "deltas/billing.md");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // starts with this heading.
  EXPECT_EQ(capability.rfind("# Capability deltas \u2014 billing\n", 0), 0u);
  EXPECT_NE(capability.find("The filename (billing.md) names"), std::string::npos);
  // Eight files are the seven technical deltas plus billing.md, the capability delta named after
  // the slug.
  int files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(change("billing") / "deltas")) ++files;
  EXPECT_EQ(files, 8);

  // a slug equal to a primitive type replaces that delta with the capability delta
  ASSERT_EQ(murvel({"spec", "new", "rules"}).exit_code, 0);
  // The counter is reused, so it has to go back to zero. Here the capability delta takes the name
  // rules.md, which leaves seven files instead of eight.
  files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(change("rules") / "deltas")) ++files;
  EXPECT_EQ(files, 7);
  EXPECT_EQ(read_file(change("rules") / "deltas/rules.md").rfind("# Capability deltas \u2014 rules\n", 0), 0u);
}

TEST_F(SpecTest, DesignListsTheCachedArchitecture) {
  // The two lengths sit on either side of the cut: 80 characters are kept whole, while 81 become
  // the first 80 followed by "...". Different letters keep the two entries apart in the expected
  // text.
  const std::string d80(80, 'd'), d81(81, 'e');
  // The other entries cover the gaps: "plain" is a number instead of a mapping and is left out of
  // the list, and "exact" has no type, so it is shown as "unknown".
  write_file(paths::resolve(repo.root(), "murvelstate.yaml"),
             "architecture:\n  auth: {type: service, description: Handles login}\n  plain: 3\n  exact: {description: " +
                 d80 + "}\n  long: {type: module, description: " + d81 + "}\n");
  auto r = murvel({"spec", "new", "add-payments"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Architectural context injected into design.md from cached state"), std::string::npos);
  std::string affected =
      "The following architecture elements may be affected:\n\n"
      "- **auth** (service): Handles login\n"
      "- **exact** (unknown): " +
      d80 +
      "\n"
      "- **long** (module): " +
      std::string(80, 'e') + "...";
  std::string want = std::string(commands::spec_templates::DESIGN_TEMPLATE);
  // 19 is the length of the placeholder "{affected_elements}", braces included. If the placeholder
  // is renamed, this number has to change too; if it is gone, find returns npos and replace throws
  // std::out_of_range.
  want.replace(want.find("{affected_elements}"), 19, affected);
  EXPECT_EQ(read_file(change("add-payments") / "design.md"), want);

  // a description that is not text: no context at all
  write_file(paths::resolve(repo.root(), "murvelstate.yaml"), "architecture:\n  a: {description: 5}\n");
  EXPECT_EQ(commands::spec::detail::get_affected_elements(repo.root()), "");
  // The bracket is never closed, so this is not valid YAML. The result is again an empty string,
  // not an exception, so a broken state file cannot stop a new change spec from being made.
  write_file(paths::resolve(repo.root(), "murvelstate.yaml"), "architecture: [\n");
  EXPECT_EQ(commands::spec::detail::get_affected_elements(repo.root()), "");
}

TEST_F(SpecTest, LinkedChangesFolderIsRefused) {
  testing::TempDir outside;
  // The parent folder has to exist before the link can be created in it. The changes folder itself
  // must not exist yet, as the link takes its name.
  stdfs::create_directories(paths::repo_dir(repo.root()));
  stdfs::create_directory_symlink(outside.path(), paths::changes_dir(repo.root()));
  auto r = murvel({"spec", "new", "escape"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Refusing to write through a symbolic link: .murvel/changes"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(outside.path() / "escape"));

  // Seen through the link, this is a change folder that the migration would normally upgrade. It
  // has to stay as it is, since it lies outside the repository.
  stdfs::create_directories(outside.path() / "old/specs");
  std::string captured;
  // The migration runs inside the test process, so its messages are caught here and kept out of
  // the test output. The capture is ended with nullptr before the local string goes away.
  output::err_console().capture_to(&captured);
  change_folders::MigrationResult m = change_folders::auto_migrate_specs_to_deltas(repo.root());
  output::err_console().capture_to(nullptr);
  EXPECT_EQ(m.upgraded, 0);
  EXPECT_TRUE(stdfs::exists(outside.path() / "old/specs"));
}

TEST_F(SpecTest, MigrationTable) {
  testing::TempDir outside;
  stdfs::create_directories(outside.path() / "specs");
  const stdfs::path changes = paths::changes_dir(repo.root());
  // b-legacy is created before a-legacy on purpose: the expected output names a-legacy first, so
  // the migration has to go by name and not by order of creation.
  stdfs::create_directories(changes / "b-legacy/specs");
  write_file(changes / "b-legacy/specs/auth.md", "kept\n");
  stdfs::create_directories(changes / "a-legacy/specs");
  stdfs::create_directories(changes / "current/deltas");
  stdfs::create_directories(changes / "both/specs");
  stdfs::create_directories(changes / "both/deltas");
  stdfs::create_directories(changes / "neither");
  stdfs::create_directories(changes / ".hidden/specs");
  write_file(changes / "file-specs/specs", "a plain file\n");
  write_file(changes / "plain-file", "x\n");
  // The link's target has a specs folder of its own, so following the link would rename something
  // outside the repository and raise the upgraded count to 4.
  stdfs::create_directory_symlink(outside.path(), changes / "linked");

  std::string out, err;
  output::console().capture_to(&out);
  output::err_console().capture_to(&err);
  change_folders::MigrationResult first = change_folders::auto_migrate_specs_to_deltas(repo.root());
  // The second run shows that repeating the migration is harmless: the three folders upgraded by
  // the first run now count as already done.
  change_folders::MigrationResult second = change_folders::auto_migrate_specs_to_deltas(repo.root());
  output::console().capture_to(nullptr);
  output::err_console().capture_to(nullptr);

  // Upgraded are a-legacy, b-legacy and file-specs, whose specs is a plain file; already done is
  // current; in conflict is both. The folders neither and .hidden, the plain file and the link are
  // counted nowhere. In the second run the three upgraded ones join current, giving 4, and the
  // conflict stays until someone merges it.
  EXPECT_EQ(json::compact(Value(first.to_dict())), R"({"upgraded":3,"skipped_already":1,"skipped_conflict":1})");
  EXPECT_EQ(json::compact(Value(second.to_dict())), R"({"upgraded":0,"skipped_already":4,"skipped_conflict":1})");
  // The string holds the output of both runs, so an exact match also proves that the second run
  // printed nothing here.
  EXPECT_EQ(out,
            "  auto-migrated a-legacy/specs \u2192 deltas\n"
            "  auto-migrated b-legacy/specs \u2192 deltas\n"
            "  auto-migrated file-specs/specs \u2192 deltas\n");
  EXPECT_NE(err.find("both: both specs/ and deltas/ exist \u2014 manual merge required"), std::string::npos) << err;
  EXPECT_EQ(read_file(changes / "b-legacy/deltas/auth.md"), "kept\n");
  EXPECT_TRUE(stdfs::exists(changes / ".hidden/specs"));
  EXPECT_TRUE(stdfs::exists(outside.path() / "specs"));  // never followed out of the repository

  // No changes folder is created in this repository, and the migration returns zeros instead of
  // failing.
  GitRepo bare;
  EXPECT_EQ(json::compact(Value(change_folders::auto_migrate_specs_to_deltas(bare.root()).to_dict())),
            R"({"upgraded":0,"skipped_already":0,"skipped_conflict":0})");
}

// --- spec views -------------------------------------------------------------------

void serve_specs(FakeCloud& cloud) {
  // The index holds two specs and one canonical doc, which the views list together as three
  // domains. Only auth has an updated_at, so the others test the empty date. The last argument is
  // the ETag with its quotes, which a later test finds stored in the local config.
  cloud.set_resource(
      "specs",
      Dict{{"specs", List{Dict{{"domain", "auth"}, {"content", "# Auth\n"}, {"updated_at", "2026-01-02"}},
                          Dict{{"domain", "billing"}, {"content", "# Billing\n"}}}},
           {"canonical_docs", List{Dict{{"name", "architecture"}, {"content", "# Arch\n"}}}}},
      std::string("\"specs-v2\""));
  cloud.set_resource("specs/auth", Dict{{"content", "# Auth spec [bold]kept[/bold]\n"}});
  // The fake's router sees the decoded path: the name arrived as one segment.
  cloud.set_resource("specs/caf\u00e9 x", Dict{{"content", "encoded\n"}});
  // The request succeeds but the text is empty, which the human view reports as no spec found; an
  // unknown domain gets a 404 instead.
  cloud.set_resource("specs/empty", Dict{{"content", ""}});
}

TEST_F(SpecTest, HumanViewsAskTheCloud) {
  serve_specs(cloud);
  // Neither a key nor a project is set at this point, yet the message is about the key, so the key
  // is checked first. The next run has the key and gets as far as the missing project.
  auto no_key = murvel({"spec", "show"}, false);
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_NE(no_key.err.find("No API key found \u2014 run murvel setup or set MURVEL_API_KEY"), std::string::npos);
  auto no_project = murvel({"spec", "show", "auth"});
  EXPECT_EQ(no_project.exit_code, 1);
  EXPECT_NE(no_project.err.find("No project linked \u2014 run murvel setup project <pid>"), std::string::npos);

  link();
  auto index = murvel({"spec", "show"});
  ASSERT_EQ(index.exit_code, 0) << index.err;
  EXPECT_NE(index.out.find("Domain Specs  (3 domains)"), std::string::npos) << index.out;
  EXPECT_NE(index.out.find("    auth  2026-01-02\n"), std::string::npos) << index.out;
  // Without a date the line still ends with the two separating spaces.
  EXPECT_NE(index.out.find("    billing  \n"), std::string::npos) << index.out;
  EXPECT_NE(index.out.find("    architecture  \n"), std::string::npos) << index.out;
  EXPECT_EQ(murvel({"spec", "list"}).out, index.out);

  auto one = murvel({"spec", "show", "auth"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "\n# Auth spec [bold]kept[/bold]\n\n");  // the service's text, not markup
  auto encoded = murvel({"spec", "show", "caf\u00e9 x"});
  EXPECT_EQ(encoded.out, "\nencoded\n\n") << encoded.err;
  // Exactly one request under the full name shows that the space and the accented letter survived
  // the encoding and that the name was not split.
  EXPECT_EQ(cloud.requests_for("specs/caf\u00e9 x").size(), 1u);

  auto empty = murvel({"spec", "show", "empty"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("No spec found for domain: empty"), std::string::npos);
  auto missing = murvel({"spec", "show", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Failed to fetch spec: "), std::string::npos);
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
  // The API key must not appear in an error message; the failed index request below is checked for
  // the same.
  EXPECT_EQ(missing.err.find("sk-specs"), std::string::npos);

  // These names could change the request path if they were put into it, so they are refused as a
  // usage error with exit code 2, unlike the 1 for a spec that is not found.
  for (const char* bad : {"../other", "a/b", "a\\b", "..", "."}) {
    auto r = murvel({"spec", "show", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
  }
  // From here on the index request fails, so this step comes after all checks that need a working
  // index.
  cloud.fail("specs", 500);
  auto failed = murvel({"spec", "show"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Failed to fetch specs: "), std::string::npos);
  EXPECT_EQ(failed.err.find("sk-specs"), std::string::npos);
}

TEST_F(SpecTest, ContractViewsReadTheCacheFirst) {
  // Keeps only the "data" member, in compact form, so that the comparisons don't depend on the
  // rest of the document. The parsed document needs a name because get returns a pointer into it.
  auto data = [](const process::Result& r) {
    const Value doc = json::parse(r.out);
    return json::compact(*doc.get("data"));
  };
  // nothing cached, nothing to fill it with
  EXPECT_EQ(data(murvel({"spec", "show", "--json"})), R"({"available":false,"specs":[],"reason":"no_project"})");
  EXPECT_EQ(data(murvel({"spec", "show", "auth", "--json"})),
            R"({"available":false,"domain":"auth","content":null,"updated_at":null,"reason":"no_project"})");
  link();
  // A project is linked now but this run has no key, so the cache cannot be filled and the reason
  // changes from no_project to not_synced.
  EXPECT_EQ(data(murvel({"spec", "show", "auth", "--json"}, false)),
            R"({"available":false,"domain":"auth","content":null,"updated_at":null,"reason":"not_synced"})");
  EXPECT_EQ(data(murvel({"spec", "list", "--json"}, false)), R"({"available":false,"specs":[],"reason":"not_synced"})");
  // With both key and project the fill is attempted, and the reason becomes not_found.
  EXPECT_EQ(data(murvel({"spec", "show", "nope", "--json"})),
            R"({"available":false,"domain":"nope","content":null,"updated_at":null,"reason":"not_found"})");
  EXPECT_EQ(cloud.requests_for("specs").size(), 1u);  // the fill was tried (and failed: no specs served)

  // a fill takes its turn with the refreshes: while one runs, nothing is
  // fetched or written, and the spec is not found in the cache
  serve_specs(cloud);
  {
    // The test holds the refresh lock itself while murvel runs as a command beside it. The lock is
    // released at the closing brace, so the fill after the block can go ahead.
    file_lock::Locked refresh(paths::refresh_lock_target(repo.root()));
    ASSERT_TRUE(refresh.acquired());
    EXPECT_EQ(data(murvel({"spec", "show", "billing", "--json"})),
              R"({"available":false,"domain":"billing","content":null,"updated_at":null,"reason":"not_found"})");
    // The count is still 1, so the command did not contact the cloud while the lock was held.
    EXPECT_EQ(cloud.requests_for("specs").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".murvel/.platform/specs/billing"));
  }

  // a fill from the cloud, then served from the cache without asking again
  auto filled = murvel({"spec", "show", "billing", "--json"});
  const Value filled_doc = json::parse(filled.out);
  Value got = *filled_doc.get("data");
  EXPECT_EQ(*got.get("available"), Value(true));
  EXPECT_EQ(got.get("content")->as_str(), "# Billing\n");
  // The second index request is the fill. The count has to stay at 2 to the end, which proves that
  // the later show and list runs are answered from the cache.
  EXPECT_EQ(cloud.requests_for("specs").size(), 2u);
  // The fill also stores the index's ETag in the local config, under cache and etags, with its
  // quotes intact.
  const Dict config = repository::load_local_config(repo.root());
  Value etags = config.get_or_none("cache").get("etags")->as_dict();
  EXPECT_EQ(etags.get("specs")->as_str(), "\"specs-v2\"");
  auto index = murvel({"spec", "show", "--json"});
  const Value index_doc = json::parse(index.out);
  Value listed = *index_doc.get("data");
  ASSERT_EQ(listed.get("specs")->as_list().size(), 3u);
  EXPECT_EQ(listed.get("specs")->as_list()[0].get("domain")->as_str(), "auth");
  // Canonical docs come after the domain specs, so architecture is third although it sorts before
  // auth.
  EXPECT_EQ(listed.get("specs")->as_list()[2].get("domain")->as_str(), "architecture");
  EXPECT_EQ(murvel({"spec", "list", "--json"}).out, index.out);
  EXPECT_EQ(cloud.requests_for("specs").size(), 2u);

  // an empty cached text is still a cached spec
  write_file(repo.root() / ".murvel/.platform/specs/blank/spec.md", "");
  // This file is written straight into the cache and the cloud has no such domain. The content
  // must be an empty string, not null, since null is what a missing spec gives.
  const Value blank = json::parse(murvel({"spec", "show", "blank", "--json"}).out);
  EXPECT_EQ(*blank.get("data")->get("content"), Value(""));
}

}  // namespace
}  // namespace murvel
