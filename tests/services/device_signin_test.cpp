// The device-authorisation client against the fake cloud, with the clock and
// the pause replaced so that no test waits.
#include "murvel/services/device_signin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "murvel/core/json.hpp"
#include "murvel/foundations/settings.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GitRepo;
using testing::ScopedEnv;

// The fake cloud plants its replies under these two paths, and the tests look up the requests that
// arrived by the same strings.
constexpr const char* kInit = "/api/auth/device/init";
constexpr const char* kToken = "/api/auth/device/token";

// One planned reply of the token endpoint, its HTTP status and JSON body; script() turns a list of
// these into the cloud's queue.
struct Answer {
  int status;
  Value body;
};

// The status is 400 here and in code() alike, so the client has to choose between going on and
// giving up by the text of the error field.
Answer pending() { return {400, Dict{{"error", "authorization_pending"}}}; }
Answer code(const char* error) { return {400, Dict{{"error", error}}}; }
// Without an email the field is left out of the body altogether, so the cases that pass none also
// show that a key alone is enough for success.
Answer key(const char* k, Value email = Value()) {
  Dict d{{"api_key", k}};
  if (!email.is_none()) d.set("user_email", email);
  return {200, d};
}

class DeviceSigninTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the temporary HOME exists before
  // the cloud starts and outlives it.
  GitRepo sandbox;  // temporary HOME for the global configuration
  FakeCloud cloud;
  // OpenSSL takes its trusted roots from the file this variable names, so the client can verify
  // the fake cloud's certificate against its own CA.
  ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};

  // A fake clock that only the pauses move forward.
  double now = 100.0;
  // Keeps each pause in order, so a case can compare the whole rhythm of the polling and not just
  // its total.
  std::vector<double> pauses;
  // Both callbacks capture the fixture and share its clock: a pause of 5 moves it from 100 to 105,
  // which is how a deadline is reached. The result must not outlive the fixture.
  device_signin::PollTiming timing() {
    device_signin::PollTiming t;
    t.monotonic = [this] { return now; };
    t.sleep = [this](double s) {
      pauses.push_back(s);
      now += s;
    };
    return t;
  }

  // The cloud hands the replies out in this order, one for each poll.
  void script(const std::vector<Answer>& answers) {
    std::vector<std::pair<int, Value>> queue;
    for (const auto& a : answers) queue.emplace_back(a.status, a.body);
    cloud.script(kToken, std::move(queue));
  }
  std::size_t polls() const { return cloud.requests_for(kToken).size(); }
};

TEST_F(DeviceSigninTest, StartBuildsTheFlowFromTheBaseUrl) {
  cloud.set_resource(kInit, Dict{{"device_code", "dev-123"}, {"user_code", "AB CD"}, {"interval", 2.7}});
  // The trailing slashes must be dropped before a path is joined on, or the address would end in
  // "////auth/device".
  device_signin::DeviceFlow flow = device_signin::start_device_flow(cloud.url() + "///", "murvel-cli/1.0");
  EXPECT_EQ(flow.device_code, "dev-123");
  // The fraction of 2.7 is cut off, not rounded to 3.
  EXPECT_EQ(flow.interval, 2);
  // The reply has no expires_in, so this is the default.
  EXPECT_EQ(flow.expires_in, 900);
  EXPECT_EQ(flow.verification_uri, cloud.url() + "/auth/device");
  EXPECT_EQ(flow.verification_uri_complete, cloud.url() + "/auth/device?code=AB%20CD");
  auto seen = cloud.requests_for(kInit);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(json::parse(seen[0].body), Value(Dict{{"client_name", "murvel-cli/1.0"}}));
  // Sign-in starts before there is a key to present, so the request carries no credentials.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

TEST_F(DeviceSigninTest, StartFailures) {
  // An empty user_code counts as a missing one: the user would have nothing to enter, so no flow
  // is returned.
  cloud.set_resource(kInit, Dict{{"device_code", "dev"}, {"user_code", ""}});
  try {
    device_signin::start_device_flow(cloud.url(), "c");
    FAIL();
  } catch (const device_signin::DeviceAuthError& e) {
    EXPECT_STREQ(e.what(),
                 "Server returned an incomplete device-flow response. Try again later, or check the murvel "
                 "status page.");
  }
  // A 503 at the start has the network error's type, so a caller can tell it from an incomplete
  // reply.
  cloud.fail(kInit, 503);
  EXPECT_THROW(device_signin::start_device_flow(cloud.url(), "c"), device_signin::DeviceFlowNetworkError);
}

TEST_F(DeviceSigninTest, PollingStateMachine) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    long long interval, expires_in;
    std::string outcome;  // "key:<k>" or the error's message
    std::size_t requests;
    std::vector<double> pauses;
  };
  const std::string timed_out = "Timed out waiting for approval. Run `murvel auth login` again.";
  // Pauses fall between polls. In the slow_down row the interval of 2 grows to 7 and stays there
  // for the next pending reply. In the deadline row the client polls at the start, waits 5, polls
  // again, then waits only the 2 seconds left of 7 and gives up without a third poll.
  const std::vector<Case> cases = {
      {"key at once", {key("k1", "a@b.c")}, 5, 60, "key:k1", 1, {}},
      {"two pending then key", {pending(), pending(), key("k2")}, 3, 60, "key:k2", 3, {3, 3}},
      {"key wins over an error",
       {{200, Dict{{"api_key", "k3"}, {"error", "authorization_pending"}}}},
       5,
       60,
       "key:k3",
       1,
       {}},
      {"zero interval gets the floor", {pending(), key("k4")}, 0, 60, "key:k4", 2, {1}},
      {"slow_down adds five seconds",
       {pending(), code("slow_down"), pending(), key("k5")},
       2,
       60,
       "key:k5",
       4,
       {2, 7, 7}},
      {"expired", {code("expired_token")}, 5, 60, "The device code expired or was never approved.", 1, {}},
      {"denied", {code("access_denied")}, 5, 60, "The authorization request was denied.", 1, {}},
      {"unexpected code",
       {code("server_busy")},
       5,
       60,
       "Unexpected response from server: {\"error\": \"server_busy\"}",
       1,
       {}},
      {"empty key, no error",
       {{200, Dict{{"api_key", ""}}}},
       5,
       60,
       "Unexpected response from server: {\"api_key\": \"\"}",
       1,
       {}},
      {"no request after expiry 0", {}, 5, 0, timed_out, 0, {}},
      {"last pause cut at the deadline", {pending(), pending()}, 5, 7, timed_out, 2, {5, 2}},
      {"server error",
       {{500, Dict{{"detail", "boom"}}}},
       5,
       60,
       "Unexpected response from server: {\"detail\": \"boom\"}",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the requests and pauses of the row before must go first. The
    // clock runs on, which does no harm because expires_in counts from the start of each call.
    cloud.clear_requests();
    pauses.clear();
    script(c.answers);
    std::string outcome;
    int pending_calls = 0;
    try {
      device_signin::DeviceToken t = device_signin::poll_for_token(
          cloud.url(), "dev-secret", c.interval, c.expires_in, [&] { ++pending_calls; }, timing());
      outcome = "key:" + t.api_key;
    } catch (const device_signin::DeviceAuthError& e) {
      outcome = e.what();
      // Whatever ended the polling, the message must not show the device code.
      EXPECT_EQ(outcome.find("dev-secret"), std::string::npos);
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(polls(), c.requests);
    EXPECT_EQ(pauses, c.pauses);
    // The callback runs once for each pause, after slow_down as well, and not for the reply that
    // ends the polling.
    EXPECT_EQ(static_cast<std::size_t>(pending_calls), c.pauses.size());
    cloud.script(kToken, {});  // nothing left over
  }
}

TEST_F(DeviceSigninTest, PollErrorsCarryTheirHints) {
  script({code("expired_token")});
  try {
    device_signin::poll_for_token(cloud.url(), "d", 1, 60, {}, timing());
    FAIL();
  } catch (const device_signin::DeviceFlowExpiredError& e) {
    // The advice travels in hint, apart from the message; value_or turns an absent hint into a
    // plain mismatch.
    EXPECT_EQ(e.hint.value_or(""), "Run `murvel auth login` again to get a new code.");
  }
  // A service that echoes the device code does not get it into the message.
  script({{418, Dict{{"error", "odd"}, {"device_code", "dev-secret"}}}});
  // The message for an unexpected reply quotes its body, as the table above shows, so an echoed
  // code would land in it unless removed.
  try {
    device_signin::poll_for_token(cloud.url(), "dev-secret", 1, 60, {}, timing());
    FAIL();
  } catch (const device_signin::DeviceAuthError& e) {
    EXPECT_EQ(std::string(e.what()).find("dev-secret"), std::string::npos) << e.what();
  }
  // Nothing listens on this port: a network failure with the connection hint.
  try {
    device_signin::poll_for_token("https://127.0.0.1:1", "d", 1, 60, {}, timing());
    FAIL();
  } catch (const device_signin::DeviceFlowNetworkError& e) {
    EXPECT_EQ(e.hint.value_or(""), "Run `murvel auth login` again once your connection is back.");
  }
}

TEST_F(DeviceSigninTest, SaveKeepsOtherKeysInAPrivateFile) {
  // The team scope is planted so that the test can see it change to user when the key is saved,
  // while the address and the nested projects stay.
  settings::save_config(Dict{{"projects", Dict{{"/r", "7"}}}, {"api_url", "https://x"}, {"credential_scope", "team"}});
  auto path = device_signin::save_api_key("sk-new");
  EXPECT_EQ(path, settings::get_config_file());
  Dict c = settings::load_config();
  EXPECT_EQ(c.get("api_key")->as_str(), "sk-new");
  EXPECT_EQ(c.get("credential_scope")->as_str(), "user");
  EXPECT_EQ(c.get("api_url")->as_str(), "https://x");
  EXPECT_EQ(c.get("projects")->get("/r")->as_str(), "7");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeviceSigninTest, BrowserOpenerTakesOnlyHttpsAndNoShell) {
  testing::TempDir bin;
  auto log = bin.path() / "opened";
  // Records its arguments one per line; a shell would have run the `touch`.
  // The record appears whole (written aside, then renamed), so the wait
  // below never reads a half-written one.
  testing::write_file(bin.path() / "opener", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log.string() +
                                                 ".part'; done\nmv '" + log.string() + ".part' '" + log.string() +
                                                 "'\n");
  ::chmod((bin.path() / "opener").c_str(), 0755);
  ScopedEnv browser("BROWSER", (bin.path() / "opener").string());
  const std::string url = "https://example.test/auth/device?code=A;touch%20x";
  EXPECT_TRUE(device_signin::open_verification_browser(url));
  testing::wait_until([&] { return std::filesystem::exists(log); });  // the opener runs detached
  // A single line equal to the address shows that it arrived as one unchanged argument, not cut at
  // the semicolon.
  EXPECT_EQ(testing::read_file(log), url + "\n");
  // BROWSER still names a working program here, so the refusal comes from the scheme and not from
  // a failed launch.
  EXPECT_FALSE(device_signin::open_verification_browser("http://example.test/"));
  EXPECT_FALSE(device_signin::open_verification_browser("file:///etc/passwd"));
  // Declared last and so undone first, which brings the working opener's value back before that
  // one is undone in turn.
  ScopedEnv missing("BROWSER", (bin.path() / "no-such-program").string());
  EXPECT_FALSE(device_signin::open_verification_browser(url));
}

}  // namespace
}  // namespace murvel
