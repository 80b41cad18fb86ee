// The context-cache refresh against the fake cloud service.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "murvel/core/json.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/context_cache.hpp"
#include "services/sync_fixtures.hpp"

namespace murvel::context_refresh {
namespace {

using testing::mtime;
using testing::read_file;
using testing::ScopedEnv;
using testing::stamp_mtime;
using testing::SyncRepo;
using testing::write_file;

// Adds nothing to SyncRepo; it only gives these tests a suite name of their own.
class RefreshTest : public SyncRepo {};

// Reads the stored tags back from the local config. It returns a copy because the pointers lead
// into a config that dies with the call, and a none value when no tags are stored.
Value config_etags(const stdfs::path& root) {
  Dict config = repository::load_local_config(root);
  const Value* cache = config.get("cache");
  return cache && cache->get("etags") ? *cache->get("etags") : Value();
}

TEST_F(RefreshTest, FirstRefreshWritesEveryCacheFile) {
  RefreshResult r = refresh();
  ASSERT_TRUE(r.ok) << r.stage.value_or("") << " " << r.error.value_or("");
  EXPECT_TRUE(static_cast<bool>(r));
  const stdfs::path p = platform();
  for (const char* name :
       {"murvelstate.yaml", "murvelmap.yaml", "murvelrules.yaml", "murveldiagram.yaml", "architecture.txt",
        "system-context.md", "system-mappings.yaml", "guidance.md", "instructions-resolved.json", "memories.json",
        "skills/review.md", "specs/auth/spec.md", "specs/billing/spec.md"}) {
    EXPECT_TRUE(stdfs::exists(p / name)) << name;
  }
  EXPECT_EQ(read_file(p / "specs/auth/spec.md"), "# Auth spec\n");
  EXPECT_EQ(read_file(root() / ".murvel/docs/overview.md"), "# Overview\n");
  EXPECT_EQ(read_file(root() / ".murvel/guidance/system/style.md"), "# Style\n");
  EXPECT_EQ(read_file(root() / ".murvel/guidance/project/howto.md"), "# How to\n");
  EXPECT_EQ(read_file(p / "guidance.md"), "Follow the project rules.");
  // The whole text is compared, which pins the two-space indent and the lack of a final newline.
  EXPECT_EQ(read_file(p / "instructions-resolved.json"), "{\n  \"rules\": [\n    \"r1\"\n  ]\n}");
  // No configured or detected agent: Claude Code's instruction file.
  EXPECT_NE(read_file(root() / "CLAUDE.md").find("Follow the project rules."), std::string::npos);

  // One file merges two sources: principles from the project context and constraints from the
  // guardrails download.
  Value rules = yaml::load(read_file(p / "murvelrules.yaml"));
  EXPECT_TRUE(rules.get("principles"));  // from the project context
  const Value* entry = rules.get("constraints")->get("no-secrets");
  ASSERT_TRUE(entry);
  // The condition is kept as JSON text inside a YAML string, not as a nested mapping.
  EXPECT_EQ(entry->get("condition")->as_str(), "{\"pattern\": \"SECRET\"}");
  EXPECT_EQ(entry->get("status")->as_str(), "active");

  Value etags = config_etags(root());
  EXPECT_EQ(etags.get("state")->as_str(), "\"state-v1\"");
  EXPECT_EQ(etags.get("specs")->as_str(), "\"specs-v1\"");
  EXPECT_EQ(platform_skill_checks, 1);
  EXPECT_EQ(cloud.requests().size(), 9u);  // context, the seven pooled downloads, memories
}

TEST_F(RefreshTest, SecondRefreshSendsStoredEtagsAndLeavesUnchangedFilesAlone) {
  ASSERT_TRUE(refresh().ok);
  const stdfs::path state = platform() / "murvelstate.yaml";
  const stdfs::path spec = platform() / "specs/auth/spec.md";
  const stdfs::path doc = root() / ".murvel/docs/overview.md";
  // A fixed time in the past makes a rewrite visible even when the new bytes equal the old ones.
  for (const auto& f : {state, spec, doc}) stamp_mtime(f, 1000000000);
  cloud.clear_requests();

  ASSERT_TRUE(refresh().ok);
  auto state_req = cloud.requests_for("state");
  auto specs_req = cloud.requests_for("specs");
  // Stops the test before the [0] lookups below could read an empty list.
  ASSERT_EQ(state_req.size(), 1u);
  ASSERT_EQ(specs_req.size(), 1u);
  EXPECT_EQ(state_req[0].headers["if-none-match"], "\"state-v1\"");
  EXPECT_EQ(specs_req[0].headers["if-none-match"], "\"specs-v1\"");
  EXPECT_EQ(state_req[0].status, 304);
  EXPECT_EQ(specs_req[0].status, 304);
  // The doc is covered by the specs tag, since canonical docs arrive in the specs answer; a 304
  // for specs therefore leaves it alone too.
  for (const auto& f : {state, spec, doc}) EXPECT_EQ(mtime(f), 1000000000) << f;
  // Both tags survive a not-modified round.
  Value etags = config_etags(root());
  EXPECT_EQ(etags.get("state")->as_str(), "\"state-v1\"");
  EXPECT_EQ(etags.get("specs")->as_str(), "\"specs-v1\"");
}

// Each of these three resources is required, so an HTTP 500 on any one ends the refresh. The
// result carries the stage and the bare error class, without status code or message text.
TEST_F(RefreshTest, FatalStageReportsOnlyTheErrorClassName) {
  struct Case {
    const char* resource;
    const char* stage;
  };
  for (const Case& c : {Case{"context", "fetch_context"}, Case{"system-context", "fetch_system_context"},
                        Case{"state", "fetch_declarative_state"}}) {
    SCOPED_TRACE(c.resource);
    // Each round must see only its own failure and count only its own requests.
    cloud.clear_failures();
    cloud.clear_requests();
    cloud.fail(c.resource, 500);
    RefreshResult r = refresh();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(static_cast<bool>(r));
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.error, "HttpError");
    EXPECT_FALSE(r.log_path);
    // Nothing is written before the write stage, not even what succeeded.
    EXPECT_FALSE(stdfs::exists(platform() / "murvelstate.yaml"));
    EXPECT_FALSE(stdfs::exists(platform() / "specs"));
    // The project context is fetched on its own before the pooled downloads start, so its failure
    // leaves exactly one request.
    if (std::string(c.resource) == "context") {
      EXPECT_EQ(cloud.requests().size(), 1u);  // no pooled download
    }
  }
}

TEST_F(RefreshTest, DebugSwitchWritesTheLogAndPointsAtIt) {
  ScopedEnv debug("MURVEL_DEBUG", "yes");
  // The transfer itself succeeds; the refresh rejects the shape, which gives ResponseError rather
  // than HttpError.
  cloud.set_resource("context", Value(List{1, 2}));  // not a mapping
  RefreshResult r = refresh();
  EXPECT_EQ(r.stage, "fetch_context");
  EXPECT_EQ(r.error, "ResponseError");
  ASSERT_TRUE(r.log_path);
  EXPECT_TRUE(stdfs::exists(*r.log_path));
  // The log may describe the failure but must not contain the API key.
  EXPECT_EQ(read_file(*r.log_path).find(testing::kSyncKey), std::string::npos);
}

TEST_F(RefreshTest, NonFatalDownloadsMayAllFail) {
  for (const char* res : {"specs", "agent-context", "guardrails", "skills", "custom-docs"}) cloud.fail(res, 503);
  RefreshResult r = refresh();
  EXPECT_TRUE(r.ok) << r.stage.value_or("");
  // Each failure is logged once at debug level and the refresh still counts as successful.
  for (const char* label : {"Specs", "Agent context", "Guardrails", "Skills", "Custom docs"})
    EXPECT_EQ(count_logs(std::string(label) + " fetch failed (non-fatal)", log::Level::Debug), 1) << label;
  EXPECT_TRUE(stdfs::exists(platform() / "murvelstate.yaml"));
  // With no earlier cache to keep, a failed download leaves its files absent rather than empty.
  EXPECT_FALSE(stdfs::exists(platform() / "specs"));
  EXPECT_FALSE(stdfs::exists(platform() / "guidance.md"));
  EXPECT_EQ(platform_skill_checks, 1);
}

// None, 0 and "" stop the refresh before any request is sent, with a stage but no error class,
// since nothing was thrown. The text "0" is not empty, so it counts as an id and reaches the cloud
// as it stands.
TEST_F(RefreshTest, ProjectIdMustBeTruthy) {
  for (const Value& pid : {Value(), Value(0), Value("")}) {
    RefreshResult r = refresh(pid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stage, "missing_project_id");
    EXPECT_FALSE(r.error);
  }
  EXPECT_TRUE(cloud.requests().empty());
  repository::save_local_config(root(), Value(Dict{{"project_id", "0"}}));
  EXPECT_TRUE(refresh(Value("0")).ok);
  EXPECT_EQ(cloud.requests_for("context")[0].project_id, "0");
}

// Forgetting the project removes what every row of the table wrote.
TEST_F(RefreshTest, ForgettingTheProjectRemovesEveryResourcesFiles) {
  // Collects the relative path of each entry that is not a directory, so empty directories left
  // behind do not count.
  auto files = [&] {
    std::set<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root()); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        // Keeps the iterator from descending into .git on its next step; the continue still
        // advances past the entry itself.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) out.insert(stdfs::relative(it->path(), root()).string());
    }
    return out;
  };
  // Taken before the first refresh, so files the fixture itself created are not reported as
  // leftovers.
  const std::set<std::string> before = files();
  ASSERT_TRUE(refresh().ok);
  context_cache::forget_project_cache(root());
  std::set<std::string> left;
  for (const std::string& f : files())
    if (!before.count(f)) left.insert(f);
  // What stays: the turns' lock and the instruction file, whose block only
  // a newly linked project's guidance replaces.
  EXPECT_EQ(left, (std::set<std::string>{".murvel/.platform/refresh.lock", "CLAUDE.md"}));
}

TEST(RefreshResultTest, ConvertsToItsOutcome) {
  RefreshResult ok;
  ok.ok = true;
  EXPECT_TRUE(ok);
  // A default-constructed result reads as failure, so success has to be set explicitly.
  EXPECT_FALSE(RefreshResult{});
}

TEST_F(RefreshTest, SpecRowsAreValidatedAndStaleCopiesPruned) {
  const stdfs::path specs = platform() / "specs";
  // Two candidates for pruning: a domain directory the answer will not mention, which must go, and
  // a plain file beside it, which must stay.
  write_file(specs / "gone/spec.md", "old");
  write_file(specs / "notes.txt", "a file, not a domain");
  const stdfs::path docs = root() / ".murvel/docs";
  write_file(docs / "retired.md", "old doc");
  write_file(docs / "keep.txt", "other extension");
  write_file(docs / "sub/inner.md", "subdirectory");

  // Two rows name "auth", and the later one wins. Upper case, a path step, a number and a space
  // each make a domain unsafe; a row that is not a mapping is malformed; a row with empty content
  // writes nothing. None of these stops the rows after it.
  cloud.set_resource(
      "specs",
      Dict{{"specs", List{Dict{{"domain", "auth"}, {"content", "first"}}, Dict{{"domain", "Auth"}, {"content", "x"}},
                          Dict{{"domain", "../up"}, {"content", "x"}}, Dict{{"domain", 5}, {"content", "x"}},
                          Dict{{"domain", "two words"}, {"content", "x"}}, Value("not a row"),
                          Dict{{"domain", "empty"}, {"content", ""}}, Dict{{"domain", "auth"}, {"content", "later"}}}},
           {"canonical_docs", List{Dict{{"name", "guide"}, {"content", "# Guide"}}}}},
      std::string("\"specs-v2\""));
  ASSERT_TRUE(refresh().ok);

  EXPECT_EQ(read_file(specs / "auth/spec.md"), "later");
  EXPECT_FALSE(stdfs::exists(specs / "empty"));
  EXPECT_FALSE(stdfs::exists(specs / "gone"));
  EXPECT_TRUE(stdfs::exists(specs / "notes.txt"));
  // Text domains are logged in quotes and the number 5 without them, so the log shows which type
  // arrived.
  EXPECT_EQ(count_logs("Skipping spec with unsafe domain during sync: 'Auth'", log::Level::Warning), 1);
  EXPECT_EQ(count_logs("Skipping spec with unsafe domain during sync: '../up'", log::Level::Warning), 1);
  EXPECT_EQ(count_logs("Skipping spec with unsafe domain during sync: 5", log::Level::Warning), 1);
  EXPECT_EQ(count_logs("Skipping spec with unsafe domain during sync: 'two words'", log::Level::Warning), 1);
  EXPECT_EQ(count_logs("Skipping malformed spec row during sync", log::Level::Warning), 1);
  EXPECT_FALSE(stdfs::exists(root() / ".murvel/up"));

  EXPECT_EQ(read_file(docs / "guide.md"), "# Guide");
  // Docs are pruned only among the .md files directly in the directory: other extensions and
  // subdirectories are left alone.
  EXPECT_FALSE(stdfs::exists(docs / "retired.md"));
  EXPECT_TRUE(stdfs::exists(docs / "keep.txt"));
  EXPECT_TRUE(stdfs::exists(docs / "sub/inner.md"));
}

// An empty list is a valid answer, so its tag is stored, but it is not taken as an order to delete
// every cached spec.
TEST_F(RefreshTest, EmptySpecListPrunesNothingButRecordsTheTag) {
  write_file(platform() / "specs/kept/spec.md", "old");
  cloud.set_resource("specs", Dict{{"specs", List{}}}, std::string("\"empty\""));
  ASSERT_TRUE(refresh().ok);
  EXPECT_TRUE(stdfs::exists(platform() / "specs/kept/spec.md"));
  const Value etags = config_etags(root());
  EXPECT_EQ(etags.get("specs")->as_str(), "\"empty\"");
}

TEST_F(RefreshTest, SevenDownloadsAreInFlightTogether) {
  // The seven downloads are held until all of them are being answered at
  // once; the project context comes before them and the memories after. Run
  // one after another they would each wait out the (generous) limit instead.
  // Over HTTP/2 they are in flight together on the one connection.
  for (const std::string& url : {cloud.url(), cloud.http2_url()}) {
    // Names the URL in a failure, because both passes run the same checks.
    SCOPED_TRACE(url);
    cloud.clear_requests();
    cloud.hold_together({std::string(http_client::resource::SYSTEM_CONTEXT), std::string(http_client::resource::STATE),
                         std::string(http_client::resource::SPECS), std::string(http_client::resource::AGENT_CONTEXT),
                         std::string(http_client::resource::GUARDRAILS), std::string(http_client::resource::SKILLS),
                         std::string(http_client::resource::CUSTOM_DOCS)},
                        std::chrono::seconds(20));
    // Calls the service directly instead of through the fixture's refresh(), because the URL has
    // to change between passes.
    ASSERT_TRUE(context_refresh::refresh_context_cache_detailed(testing::kSyncKey, url, root(), Value(42)).ok);
    EXPECT_EQ(cloud.max_in_flight(), 7);
    if (url == cloud.http2_url()) {
      EXPECT_EQ(cloud.connections(), 1);
    }
  }
}

// While the mark of a refresh cut off halfway stands, the stored tags may not
// describe the files: the next refresh sends none, and clears the mark.
TEST_F(RefreshTest, StoredTagsAreNotSentWhileAnEarlierRefreshStandsUnfinished) {
  // A complete refresh first puts tags in the config; without them, a missing if-none-match header
  // below would prove nothing.
  ASSERT_TRUE(refresh().ok);
  ASSERT_TRUE(context_cache::mark_refresh_under_way(root()));
  // The mark alone makes the cache stale, although the refresh before it succeeded.
  EXPECT_TRUE(context_cache::is_cache_stale(Value(repository::load_local_config(root()))));
  cloud.clear_requests();
  ASSERT_TRUE(refresh().ok);
  for (const char* resource : {"state", "specs"}) {
    auto seen = cloud.requests_for(resource);
    ASSERT_EQ(seen.size(), 1u) << resource;
    EXPECT_EQ(seen[0].headers.count("if-none-match"), 0u) << resource;
    // Without the header the cloud sends full bodies, so the files are rebuilt whatever state they
    // were left in.
    EXPECT_EQ(seen[0].status, 200) << resource;
  }
  Dict config = repository::load_local_config(root());
  EXPECT_FALSE(context_cache::refresh_under_way(config));
  EXPECT_FALSE(context_cache::is_cache_stale(Value(config)));
}

// A specs answer that brings its canonical docs but no list of specs: the
// docs are taken, the specs are named as not refreshed, and the answer's tag
// is not stored (it would describe specs the cache does not hold, and every
// later refresh would be told "not modified" over the old ones).
TEST_F(RefreshTest, ASpecsAnswerWithoutItsSpecsStoresNoTagForThem) {
  // Gives none when no specs tag is stored, so a dropped tag and an old one can both be compared
  // with the new tag.
  auto specs_tag = [&] {
    const Value etags = config_etags(root());
    const Value* tag = etags.get("specs");
    return tag ? *tag : Value();
  };
  ASSERT_TRUE(refresh().ok);
  const Value tag_before = specs_tag();
  cloud.load_project_version(2);
  // Covers a key that is absent and one that holds something other than a list; both must be
  // handled as specs that did not arrive.
  for (const Value& no_specs : {Value(), Value("not a list")}) {
    SCOPED_TRACE(no_specs.is_none() ? "missing" : "not a list");
    Dict answer{{"canonical_docs", List{Dict{{"name", "overview"}, {"content", "# Overview v2\n"}}}}};
    if (!no_specs.is_none()) answer.set("specs", no_specs);
    cloud.set_resource("specs", Value(answer), "\"specs-v2\"");
    RefreshResult r = refresh();
    ASSERT_TRUE(r.ok) << r.stage.value_or("") << " " << r.error.value_or("");
    // The refresh succeeds, but the result names the part that kept its old content.
    EXPECT_EQ(r.not_refreshed, std::vector<std::string>{"specs"});
    EXPECT_EQ(read_file(root() / ".murvel/docs/overview.md"), "# Overview v2\n");
    EXPECT_EQ(read_file(platform() / "specs/auth/spec.md"), "# Auth spec\n");
    // Requires only that the new tag is not stored; whether the old tag stays or is dropped is
    // left open.
    EXPECT_NE(specs_tag(), Value("\"specs-v2\""));
  }
  // Once the specs come, the next refresh brings them.
  cloud.load_project_version(2);
  RefreshResult r = refresh();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.not_refreshed.empty());
  EXPECT_EQ(read_file(platform() / "specs/auth/spec.md"), "# Auth spec v2\n");
  EXPECT_EQ(specs_tag(), Value("\"specs-v2\""));
  // Guards the checks above: had the first tag already been "specs-v2", they could not tell old
  // from new.
  EXPECT_NE(tag_before, Value("\"specs-v2\""));
}

// The system files hold the system context that arrived: a part it lacks,
// or holds as null, is no longer cached; a shape that is neither text nor a
// mapping ends the refresh before anything is written.
TEST_F(RefreshTest, TheSystemFilesHoldWhatArrived) {
  const stdfs::path content = platform() / "system-context.md", mappings = platform() / "system-mappings.yaml";
  struct Case {
    const char* name;
    Value answer;
    const char* content;   // nullptr: no file
    const char* mappings;  // nullptr: no file
  };
  // With "content null", the text file goes while the mappings are rewritten from the answer. A
  // bare text counts as the content alone, so the old mappings go. A null answer clears both, just
  // as an empty mapping does.
  const std::vector<Case> cases = {
      {"empty mapping", Dict{}, nullptr, nullptr},
      {"content null", Dict{{"content", Value()}, {"mappings", Dict{{"a", 1}}}}, nullptr, "a: 1\n"},
      {"text", Value("# Text only"), "# Text only", nullptr},
      {"null", Value(), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both files before each case, so that a missing file afterwards is the result of
    // that case and not of the one before.
    cloud.load_default_project();
    ASSERT_TRUE(refresh().ok);
    ASSERT_TRUE(stdfs::exists(content) && stdfs::exists(mappings));
    cloud.set_resource("system-context", c.answer);
    RefreshResult r = refresh();
    ASSERT_TRUE(r.ok) << r.stage.value_or("") << " " << r.error.value_or("");
    // A part that is absent or null counts as delivered, not as a failed download.
    EXPECT_TRUE(r.not_refreshed.empty());
    EXPECT_EQ(stdfs::exists(content), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(read_file(content), c.content);
    }
    EXPECT_EQ(stdfs::exists(mappings), c.mappings != nullptr);
    if (c.mappings) {
      EXPECT_EQ(read_file(mappings), c.mappings);
    }
  }
  cloud.load_default_project();
  ASSERT_TRUE(refresh().ok);
  const std::string kept = read_file(content);
  cloud.set_resource("system-context", List{1, 2});
  RefreshResult r = refresh();
  EXPECT_FALSE(r.ok);
  // The list is accepted by the download and refused only in the write stage, so the stage named
  // here is not fetch_system_context.
  EXPECT_EQ(r.stage, "write_local_caches");
  EXPECT_EQ(read_file(content), kept);
}

// --- resources that do not arrive ----------------------------------------

// What the cache holds of one resource, read back from its file.
struct Probe {
  // The label and stage strings exclude each other: an optional resource has a label and an empty
  // stage, a required one an empty label and a stage.
  const char* resource;  // the fake cloud's name
  const char* label;     // the refresh's name for it; empty: the refresh fails
  const char* stage;     // the failed stage, for a resource the refresh needs
  std::function<std::string(const stdfs::path& root)> read;
};

std::string cached(const stdfs::path& file) { return testing::read_file(file); }

// Joins the constraint names with a space after each, for example "no-secrets-v3 ". The result is
// empty when the file has no constraints mapping, so a lost section shows up as a changed value.
std::string constraint_names(const stdfs::path& root) {
  Value rules = yaml::load(cached(paths::platform_dir(root) / "murvelrules.yaml"));
  const Value* c = rules.get("constraints");
  std::string out;
  if (c && c->is_dict())
    for (const auto& [k, v] : c->as_dict()) out += k.as_str() + " ";
  return out;
}

// The table is built once and lives until the program ends, so the returned reference stays valid.
// Each reader picks one file, or one section of a file, that changes with the project version and
// depends on that resource.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> all = {
      {"context", "", "fetch_context", [](auto& r) { return cached(paths::platform_dir(r) / "architecture.txt"); }},
      {"system-context", "", "fetch_system_context",
       [](auto& r) { return cached(paths::platform_dir(r) / "system-context.md"); }},
      {"state", "", "fetch_declarative_state",
       [](auto& r) { return cached(paths::platform_dir(r) / "murvelstate.yaml"); }},
      {"specs", "specs", "", [](auto& r) { return cached(paths::platform_dir(r) / "specs/auth/spec.md"); }},
      {"agent-context", "agent context", "", [](auto& r) { return cached(paths::platform_dir(r) / "guidance.md"); }},
      {"guardrails", "guardrails", "", constraint_names},
      {"skills", "skills", "", [](auto& r) { return cached(paths::platform_dir(r) / "skills/review.md"); }},
      {"custom-docs", "custom docs", "", [](auto& r) { return cached(r / ".murvel/guidance/system/style.md"); }},
      {"memories", "memories", "", [](auto& r) { return cached(paths::platform_dir(r) / "memories.json"); }},
  };
  return all;
}

// Refreshes while the cloud moves on and one resource at a time answers with
// a fault: what did not arrive keeps its last good content and the result
// names it; the state and the rules arrived, so the cache is as fresh as the
// refresh; everything else is the cloud's new content. A resource the refresh needs fails it, and then no
// file changes at all.
TEST_F(RefreshTest, AResourceThatDoesNotArriveKeepsItsLastGoodContentAndIsNamed) {
  using Fault = testing::FakeCloud::Fault;
  // An empty optional means a plain HTTP 500 set through fail(); the other rows go through
  // inject().
  const std::vector<std::pair<const char*, std::optional<Fault>>> faults = {
      {"HTTP 500", std::nullopt},
      {"garbage", Fault::Garbage},
      {"cut body", Fault::CutBody},
      {"redirect to another host", Fault::Redirect},
      {"oversize body", Fault::Oversize}};
  // Gives each resource a good copy, without which there would be no last good content to keep.
  ASSERT_TRUE(refresh().ok);
  int version = 1;
  for (const Probe& probe : probes()) {
    for (const auto& [fault_name, fault] : faults) {
      SCOPED_TRACE(std::string(probe.resource) + ", " + fault_name);
      std::map<std::string, std::string> before;
      // Taken anew each round, because the rounds before have already moved the cache on.
      for (const Probe& p : probes()) before[p.resource] = p.read(root());

      cloud.clear_failures();
      // A new version each round makes every resource's content differ from the snapshot, so
      // unchanged content can only mean that it was not taken. Nine resources with five faults
      // each take the version from 1 to 46.
      cloud.load_project_version(++version);
      if (fault) cloud.inject(probe.resource, *fault);
      else cloud.fail(probe.resource, 500);
      RefreshResult r = refresh();
      const Value config(repository::load_local_config(root()));
      // A label that is not empty marks a resource the refresh can do without.
      if (*probe.label) {
        ASSERT_TRUE(r.ok) << r.stage.value_or("") << " " << r.error.value_or("");
        EXPECT_EQ(r.not_refreshed, std::vector<std::string>{probe.label});
        // One missing optional resource does not make the whole cache stale.
        EXPECT_FALSE(context_cache::is_cache_stale(config));
        for (const Probe& p : probes()) {
          // This compares pointers, not text. It works because both probes come from the same
          // static table, where each row has its own literal.
          if (p.resource == probe.resource) EXPECT_EQ(p.read(root()), before[p.resource]) << p.resource;
          else EXPECT_NE(p.read(root()), before[p.resource]) << p.resource;
        }
      } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.stage.value_or(""), probe.stage);
        // Compares every probe, so a partial write of the resources that did arrive would also be
        // caught.
        for (const Probe& p : probes()) EXPECT_EQ(p.read(root()), before[p.resource]) << p.resource;
      }
    }
  }
  // The next refresh with every resource arriving repairs all.
  cloud.clear_failures();
  RefreshResult r = refresh();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.not_refreshed.empty());
  const std::string v = "v" + std::to_string(version);
  // The space at the end is the separator from constraint_names. Matching the whole string also
  // shows that no constraint from an earlier round is left beside "no-secrets-v46".
  EXPECT_EQ(constraint_names(root()), "no-secrets-" + v + " ");
  EXPECT_EQ(read_file(platform() / "specs/auth/spec.md"), "# Auth spec " + v + "\n");
  EXPECT_EQ(read_file(platform() / "memories.json"),
            "[\n  {\n    \"key\": \"db\",\n    \"content\": \"" + v + "\"\n  }\n]");
  EXPECT_FALSE(context_cache::is_cache_stale(Value(repository::load_local_config(root()))));
}

// --- the write stage on its own -----------------------------------------

class WriteStageTest : public SyncRepo {
 protected:
  // Gathered data with an empty project context and nothing else, so each test fills in only the
  // part it is about.
  GatheredContext base() {
    GatheredContext g;
    g.project_context = Dict{};
    return g;
  }
  // Runs the write stage without the downloads before it. The key and URL are still needed,
  // because the stage fetches the memories itself.
  void write(const GatheredContext& g) {
    detail::write_local_caches(testing::kSyncKey, cloud.url(), root(), Value(42), g);
  }
  stdfs::path rules_file() { return platform() / "murvelrules.yaml"; }
};

// Builds one guardrail row. A none name leaves the key out altogether, which is how a nameless
// rule arrives, and extra fields are set last, so they would replace a field of the same name.
Dict rule(const char* type, Value name, Dict extra = {}) {
  Dict r{{"ruleType", type}};
  if (!name.is_none()) r.set("name", name);
  for (const auto& [k, v] : extra) r.set(k, v);
  return r;
}

TEST_F(WriteStageTest, ConstraintsMergeIntoTheRulesFile) {
  // Existing principles and constraints must survive; only the constraint named in the answer is
  // added.
  write_file(rules_file(), "principles:\n  p1:\n    description: keep\nconstraints:\n  old:\n    status: active\n");
  GatheredContext g = base();
  g.guardrails = Dict{{"rules", List{rule("constraint", Value("new"), Dict{{"checkCondition", ""}}),
                                     rule("principle", Value("ignored"))}}};
  write(g);
  Value rules = yaml::load(read_file(rules_file()));
  EXPECT_TRUE(rules.get("principles")->get("p1"));
  EXPECT_TRUE(rules.get("constraints")->get("old"));
  const Value* e = rules.get("constraints")->get("new");
  ASSERT_TRUE(e);
  // The rule came without a description and with an empty checkCondition; they are stored as ""
  // and the text "{}", so the entry has all four fields.
  EXPECT_EQ(*e, Value(Dict{{"description", ""}, {"status", "active"}, {"condition", "{}"}, {"inherited", false}}));
  EXPECT_FALSE(rules.get("constraints")->get("ignored"));
  // Key order of an entry is fixed.
  EXPECT_NE(
      read_file(rules_file()).find("description: ''\n    status: active\n    condition: '{}'\n    inherited: false"),
      std::string::npos)
      << read_file(rules_file());
}

TEST_F(WriteStageTest, NamelessRulesShareOneEntryAndOtherTypesLeaveTheFile) {
  GatheredContext g = base();
  g.guardrails = Dict{{"rules", List{rule("principle", Value("p"))}}};
  write(g);
  // A row of type "principle" contributes no constraint, and with nothing to add the file is not
  // even created.
  EXPECT_FALSE(stdfs::exists(rules_file()));

  // "guardrail" rows are stored as constraints too. Both rows lack a name and land under
  // "unknown", where the second replaces the first.
  g.guardrails = Dict{{"rules", List{rule("constraint", Value(), Dict{{"description", "first"}}),
                                     rule("guardrail", Value(), Dict{{"description", "second"}})}}};
  write(g);
  Value rules = yaml::load(read_file(rules_file()));
  EXPECT_EQ(rules.get("constraints")->as_dict().size(), 1u);
  EXPECT_EQ(rules.get("constraints")->get("unknown")->get("description")->as_str(), "second");
}

TEST_F(WriteStageTest, CorruptRulesFileIsReplaced) {
  write_file(rules_file(), "principles: [unclosed\n");
  GatheredContext g = base();
  g.guardrails = Dict{{"rules", List{rule("constraint", Value("c"))}}};
  write(g);
  EXPECT_EQ(count_logs("Corrupt murvelrules.yaml, overwriting", log::Level::Debug), 1);
  Value rules = yaml::load(read_file(rules_file()));
  // Only the new constraints remain: nothing is salvaged from the broken text, not even the
  // principles key.
  EXPECT_EQ(rules.as_dict().size(), 1u);
  EXPECT_TRUE(rules.get("constraints")->get("c"));
}

// ... before anything is written.
TEST_F(WriteStageTest, UnexpectedShapesEndTheStage) {
  GatheredContext g = base();
  // A valid state that would be written if the shapes were not checked first, which is what the
  // last line of the test relies on.
  g.declarative_state = Dict{{"architecture", Dict{}}};
  g.guardrails = Value("not a mapping");
  EXPECT_THROW(write(g), std::exception);
  // Clears the first bad shape, so the second throw can come only from agent_context.
  g.guardrails = Value();
  g.agent_context = List{1};
  EXPECT_THROW(write(g), std::exception);
  EXPECT_FALSE(stdfs::exists(platform() / "murvelstate.yaml"));
}

// Builds a skill row whose slug appears both after the "skill:" prefix and in the metadata, so a
// bad slug is bad in both places.
Dict skill(const std::string& slug, std::string content = "body") {
  return Dict{{"contextType", "skill:" + slug},
              {"content", content},
              {"metadata", Dict{{"name", slug}, {"description", "d"}, {"slug", slug}}}};
}

TEST_F(WriteStageTest, SkillCacheKeepsSafeSlugsAndDropsStaleFiles) {
  const stdfs::path dir = platform() / "skills";
  write_file(dir / "stale.md", "old");
  write_file(dir / "huge.md", "cached earlier");
  write_file(platform() / "skills.json", "[]");
  GatheredContext g = base();
  // One row to accept, one with an unsafe slug, and one whose 100001 characters are too many to
  // cache. The oversized skill is still listed, so its earlier file is neither overwritten nor
  // pruned as stale.
  g.skills = Dict{{"skills", List{skill("good"), skill("Bad Slug"), skill("huge", std::string(100001, 'x'))}}};
  write(g);
  EXPECT_TRUE(stdfs::exists(dir / "good.md"));
  EXPECT_FALSE(stdfs::exists(dir / "stale.md"));
  EXPECT_EQ(read_file(dir / "huge.md"), "cached earlier");
  // A download that yields skills also removes the skills.json beside the directory; the next test
  // shows that an empty one leaves it.
  EXPECT_FALSE(stdfs::exists(platform() / "skills.json"));
  EXPECT_EQ(count_logs("Skipping skill with unsafe slug during sync cache: ", log::Level::Warning), 1);
}

TEST_F(WriteStageTest, EmptyOrFailedSkillsDownloadLeavesTheCache) {
  const stdfs::path dir = platform() / "skills";
  write_file(dir / "kept.md", "old");
  write_file(platform() / "skills.json", "[]");
  GatheredContext g = base();
  // An empty list and a missing answer are treated alike: neither prunes, since neither names a
  // skill to keep.
  g.skills = List{};
  write(g);
  g.skills = Value();
  write(g);
  EXPECT_TRUE(stdfs::exists(dir / "kept.md"));
  EXPECT_TRUE(stdfs::exists(platform() / "skills.json"));
  // The platform skill check runs on each write, even when no skills came.
  EXPECT_EQ(platform_skill_checks, 2);
}

TEST_F(WriteStageTest, CustomDocsReplaceEachScope) {
  const stdfs::path guidance = root() / ".murvel/guidance";
  write_file(guidance / "system/old.md", "old system");
  write_file(guidance / "project/old.md", "old project");
  GatheredContext g = base();
  // The two scopes are handled apart: one has only a refused doc, the other an empty list. Only
  // the empty list means the scope should go.
  g.custom_docs = Dict{{"system", List{Dict{{"slug", "Bad/../x"}, {"content", "x"}}}}, {"project", List{}}};
  write(g);
  EXPECT_TRUE(stdfs::exists(guidance / "system/old.md"));  // every doc refused: scope kept
  EXPECT_FALSE(stdfs::exists(guidance / "project"));       // empty list: scope removed
  EXPECT_EQ(count_logs("Skipping custom doc with unsafe slug: ", log::Level::Warning), 1);

  // A doc with empty content is still a doc and gives an empty file, while one without the content
  // key is skipped. As some docs are accepted this time, old.md is removed.
  g.custom_docs = Dict{{"system", List{Dict{{"slug", "empty"}, {"content", ""}}, Dict{{"slug", "nocontent"}},
                                       Dict{{"slug", "a"}, {"content", "one"}}}}};
  write(g);
  EXPECT_FALSE(stdfs::exists(guidance / "system/old.md"));
  EXPECT_EQ(read_file(guidance / "system/empty.md"), "");
  EXPECT_FALSE(stdfs::exists(guidance / "system/nocontent.md"));
  EXPECT_EQ(read_file(guidance / "system/a.md"), "one");
}

TEST_F(WriteStageTest, MemoriesFallBackToData) {
  cloud.set_resource("memories", Dict{{"data", List{Dict{{"key", "k"}, {"content", "caf\xc3\xa9"}}}}});
  write(base());
  EXPECT_EQ(read_file(platform() / "memories.json"),
            "[\n  {\n    \"key\": \"k\",\n    \"content\": \"caf\\u00e9\"\n  }\n]");
  // An empty list does not delete memories cached earlier.
  cloud.set_resource("memories", List{});
  write(base());
  EXPECT_TRUE(stdfs::exists(platform() / "memories.json"));
}

TEST_F(WriteStageTest, EmptyAgentContentWritesNoInstructions) {
  GatheredContext g = base();
  // Without content the resolved rules are dropped too, although they are not empty, and no agent
  // instruction file is created.
  g.agent_context = Dict{{"content", ""}, {"resolved", Dict{{"a", 1}}}};
  write(g);
  EXPECT_FALSE(stdfs::exists(platform() / "guidance.md"));
  EXPECT_FALSE(stdfs::exists(platform() / "instructions-resolved.json"));
  EXPECT_FALSE(stdfs::exists(root() / "CLAUDE.md"));

  // The other way round: the text is written, and an empty resolved mapping simply gives no JSON
  // file.
  g.agent_context = Dict{{"content", "text"}, {"resolved", Dict{}}};
  write(g);
  EXPECT_EQ(read_file(platform() / "guidance.md"), "text");
  EXPECT_FALSE(stdfs::exists(platform() / "instructions-resolved.json"));
}

TEST_F(WriteStageTest, ClearsHydrationAttempts) {
  context_cache::record_hydrate_attempt(root(), "murvelstate");
  // Confirms the attempt was recorded, so the check after the write cannot pass by default.
  ASSERT_TRUE(context_cache::hydrate_attempted(root(), "murvelstate"));
  // Even a write with nothing optional gathered forgets earlier attempts.
  write(base());
  EXPECT_FALSE(context_cache::hydrate_attempted(root(), "murvelstate"));
}

}  // namespace
}  // namespace murvel::context_refresh
