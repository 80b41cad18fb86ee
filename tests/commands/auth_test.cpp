// `murvel auth login` through the built binary against the fake cloud.
#include "murvel/commands/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "murvel/core/json.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;

constexpr const char* kInit = "/api/auth/device/init";
constexpr const char* kToken = "/api/auth/device/token";

// Every test gets its own repository, home directory and fake cloud. The constructor scripts only
// the device-code answer; what the token endpoint says is left to the test, which must set it
// before starting a login that is expected to finish.
class AuthLoginTest : public ::testing::Test {
 protected:
  AuthLoginTest() {
    // In the device flow the interval is the pause between polls in seconds, so 1 keeps the tests
    // quick, and expires_in gives the code a life of 60 seconds.
    cloud.set_resource(
        kInit, Dict{{"device_code", "dev-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 1}, {"expires_in", 60}});
  }
  RunOptions options() {
    RunOptions o = cloud.run_options(repo.root());
    // The extra slash is deliberate: the sign-in test compares the received path with kInit
    // exactly, so a base URL joined carelessly would show up there as a double slash.
    o.env["MURVEL_API_URL"] = cloud.url() + "/";
    return o;
  }
  void token(int status, Value body) { cloud.script(kToken, {{status, std::move(body)}}); }
  std::string url() const { return cloud.url(); }

  GitRepo repo;
  FakeCloud cloud;
};

// The block printed between getting a code and the first answer. It repeats the user code set in
// the fixture's constructor, so the two must change together.
std::string waiting_lines(const std::string& base) {
  return "\n  If the browser doesn't open, visit " + base +
         "/auth/device and enter the code:\n\n    WXYZ-1234\n\n"
         "  Waiting for approval...\n";
}

// Standard output is compared as a whole, so an added, lost or reordered line fails here. The
// later tests look only for the parts they care about.
TEST_F(AuthLoginTest, SignsInStoresAPrivateKeyAndVerifies) {
  token(200, Dict{{"api_key", "sk-issued"}, {"user_email", "dev@example.com"}});
  auto r = run_murvel({"auth", "login", "--no-browser"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto config = repo.home() / ".murvel/config.yaml";
  EXPECT_EQ(r.out, waiting_lines(url()) + "  \u2713 Authenticated as dev@example.com\n  \u2713 API key saved to " +
                       config.string() +
                       "\n  \u2713 Authentication verified.\n\n  Run `murvel setup` to connect a project.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::read_file(config), "api_key: sk-issued\ncredential_scope: user\n");
  // Masking with 0777 drops the file type bits that stat also reports in st_mode, leaving the
  // permissions: owner only for the file, and the same for its directory.
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One slash before every path; the key is checked with the verify call.
  auto init = cloud.requests_for(kInit);
  // This has to be an ASSERT, because the next lines index the first element of the list.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].path, kInit);
  const Value init_body = json::parse(init[0].body);
  EXPECT_EQ(init_body.get("client_name")->as_str(), std::string("murvel-cli/") + MURVEL_VERSION);
  auto verify = cloud.requests_for("verify");
  ASSERT_EQ(verify.size(), 1u);
  // The verify call must carry the key that was just issued, which proves the new key works rather
  // than an earlier one.
  EXPECT_EQ(verify[0].headers["authorization"], "Bearer sk-issued");
}

TEST_F(AuthLoginTest, KnownKeyAsksBeforeReplacing) {
  // The key is saved from the test process but read by the spawned binary, so both must resolve to
  // the same user configuration.
  settings::save_config(Dict{{"api_key", "sk-old"}});
  // The lambda is called on the spot, only to add the answer "n" to the usual options.
  auto r = run_murvel({"auth", "login", "--no-browser"}, [&] {
    auto o = options();
    o.input = "n\n";
    return o;
  }());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("You are already authenticated.\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("Cancelled. No changes made.\n"), std::string::npos);
  // Declining ends the command before it asks for a device code, so the cloud sees no request at
  // all.
  EXPECT_TRUE(cloud.requests().empty());

  // --force skips the question; a key only in the repository does not count.
  repository::save_local_config(repo.root(), Value(Dict{{"api_key", "sk-repo"}}));
  // Saving an empty dictionary removes sk-old. Otherwise the question would appear because of that
  // key and say nothing about the one in the repository.
  settings::save_config(Dict{});
  token(200, Dict{{"api_key", "sk-new"}});
  r = run_murvel({"auth", "login", "--no-browser"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("You are already"), std::string::npos);
  // This answer has no user_email, so the line ends after "Authenticated" instead of naming an
  // account.
  EXPECT_NE(r.out.find("  \u2713 Authenticated.\n"), std::string::npos);
}

TEST_F(AuthLoginTest, FailuresGoToStandardErrorAndStoreNothing) {
  struct Case {
    const char* name;
    // Runs just before its own login, so the answers scripted for one case are not in place during
    // an earlier one.
    std::function<void()> arrange;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"expired",
       [&] {
         token(400, Dict{{"error", "expired_token"}});
       },
       "\n\u2717 The device code expired or was never approved.\n  Run `murvel auth login` again to get a new code.\n"},
      {"denied",
       [&] {
         token(400, Dict{{"error", "access_denied"}});
       },
       "\n\u2717 The authorization request was denied.\n"},
      {"start fails", [&] { cloud.fail(kInit, 503, 1); },
       "\u2717 Request starting device flow failed: the cloud service answered HTTP 503 (scripted failure)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = run_murvel({"auth", "login", "--no-browser"}, options());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    // The device code can be exchanged for a key while it is valid, so it must not appear in an
    // error message.
    EXPECT_EQ(r.err.find("dev-secret"), std::string::npos);
    // No case may leave a file behind, so the check holds for the whole loop without cleaning up
    // between runs.
    EXPECT_FALSE(std::filesystem::exists(repo.home() / ".murvel/config.yaml"));
  }
}

TEST_F(AuthLoginTest, BrowserAndFailedVerification) {
  testing::TempDir bin;
  // Stands in for a browser: it does nothing and reports success. It needs the executable bit set
  // below before it can be started.
  testing::write_file(bin.path() / "opener", "#!/bin/sh\nexit 0\n");
  ::chmod((bin.path() / "opener").c_str(), 0755);
  cloud.set_api_key("sk-someone-else");  // the issued key is refused by verify
  token(200, Dict{{"api_key", "sk-issued"}});
  auto o = options();
  o.env["BROWSER"] = (bin.path() / "opener").string();
  auto r = run_murvel({"auth", "login"}, o);
  // A key that is stored but fails verification is a warning, not an error, so the exit status
  // stays 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("  Opening browser to " + url() + "/auth/device\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("  \u26a0 Saved the key, but verification failed: Invalid API key: [redacted]\n"
                       "    The key is stored anyway. Try `murvel project list` to diagnose.\n"),
            std::string::npos)
      << r.out;
  const murvel::Dict config = settings::load_config();
  EXPECT_EQ(config.get("api_key")->as_str(), "sk-issued");

  // A command that does not exist makes the opening fail, and the login falls back to asking the
  // user to visit the URL.
  o.env["BROWSER"] = (bin.path() / "missing").string();
  token(200, Dict{{"api_key", "sk-issued"}});
  // The first login stored a key, so without --force this run would stop to ask about replacing
  // it.
  r = run_murvel({"auth", "login", "--force"}, o);
  EXPECT_EQ(r.out.find("  Could not open browser automatically. Visit the URL below.\n\n"), 0u) << r.out;
}

// The refusal comes before any output: standard output stays empty, without even the block that
// shows the code.
TEST_F(AuthLoginTest, InsecureUrlIsRefusedBeforeAnything) {
  auto o = options();
  o.env["MURVEL_API_URL"] = "http://example.test";
  auto r = run_murvel({"auth", "login", "--no-browser"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: API URL must use HTTPS: http://example.test\n");
}

// Ctrl+C while waiting for approval: "Cancelled.", status 130, nothing
// stored. Run in this process so the interrupt can follow the first poll.
TEST_F(AuthLoginTest, InterruptWhileWaiting) {
  // A login inside this process gets no RunOptions, so the certificate and the URL go through the
  // environment until these objects leave scope.
  testing::ScopedEnv ca("SSL_CERT_FILE", FakeCloud::ca_file().string());
  testing::ScopedEnv api("MURVEL_API_URL", cloud.url());
  // A standing answer of "pending" means the login cannot succeed; the interrupt has to end it.
  cloud.set_resource(kToken, Dict{{"error", "authorization_pending"}});
  // Waiting for the first poll matters because the signal goes to the whole test process. Sent
  // before the login handles SIGINT, it would kill the test run.
  std::thread interrupter([&] {
    testing::wait_until([&] { return !cloud.requests_for(kToken).empty(); });
    ::kill(::getpid(), SIGINT);
  });
  ::testing::internal::CaptureStdout();
  int status = commands::auth::login(true, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The thread refers to the fixture's cloud, so it must be finished before the test ends.
  interrupter.join();
  EXPECT_EQ(status, 130);
  EXPECT_NE(out.find("  Waiting for approval...\n\nCancelled.\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(repo.home() / ".murvel/config.yaml"));
}

// Ctrl+C while the service holds a token poll open ends the request at once:
// "Cancelled.", status 130, nothing stored.
TEST_F(AuthLoginTest, InterruptDuringAPollTheServiceHolds) {
  cloud.set_resource(kToken, Dict{{"error", "authorization_pending"}});
  testing::SpawnedMurvel murvel({"auth", "login", "--no-browser"}, options());
  // Hanging may start only after the init request has arrived; otherwise that request could be the
  // one held and no poll would ever be sent.
  ASSERT_TRUE(testing::wait_until([&] { return !cloud.requests_for(kInit).empty(); }));
  cloud.set_hanging(true);
  // A request in flight now shows that the signal will land during a held poll and not in the
  // pause between two polls.
  ASSERT_TRUE(testing::wait_until([&] { return cloud.in_flight() > 0; }));
  const auto sent = std::chrono::steady_clock::now();
  murvel.signal(SIGINT);
  process::Result r = murvel.wait();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  cloud.set_hanging(false);
  std::printf("auth login ended %lld ms after Ctrl+C\n", static_cast<long long>(took.count()));
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_NE(r.out.find("  Waiting for approval...\n\nCancelled.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, std::chrono::seconds(7));  // half a second asked; slack for a loaded machine
  EXPECT_FALSE(std::filesystem::exists(repo.home() / ".murvel/config.yaml"));
}

}  // namespace
}  // namespace murvel
