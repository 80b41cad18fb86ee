/*
 * Runs the bootstrap client through whole WebSocket sessions with a fake cloud and checks both
 * ends: the return value, console text and cache files on one side, the messages and close code
 * the service saw on the other. A test loads a script of steps or a raw handshake answer into the
 * fake cloud, and the fixture's run() then dials it. The service side is read only after the fake
 * cloud's session count has risen, because the client can return before that record is complete.
 * Console output goes into strings owned by the fixture, so a loop over several cases must clear
 * them between runs.
 */
#include "murvel/bootstrap/ws_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "murvel/core/cli.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using Step = FakeCloud::BootstrapStep;
namespace stdfs = std::filesystem;

// A Step holds its kind, a JSON message and raw bytes; Send fills only the message, while Raw
// steps leave the message empty and give the frame's bytes.
Step send(Value message) { return Step{Step::Send, std::move(message), {}}; }
Step call(const std::string& id, const std::string& name, Dict args) {
  return send(Dict{{"type", "tool_call"}, {"id", id}, {"name", name}, {"args", std::move(args)}});
}
// The square brackets in the summary are deliberate: the first test looks for "done [ok]"
// unchanged in the output, which fails if service text is treated as console markup.
Step complete(bool success) { return send(Dict{{"type", "complete"}, {"success", success}, {"summary", "done [ok]"}}); }

// Waits, without a time limit of its own, until `cond` holds; the fake
// cloud's read time-out bounds every session.
template <typename F>
void wait_until(F cond) {
  // Gives up after 60000 sleeps of 1 ms, at least a minute, and returns normally even then, so the
  // assertions after a call have to catch a condition that never held.
  for (int i = 0; i < 60000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class BootstrapClient : public ::testing::Test {
 protected:
  // The variable points TLS at the fake cloud's CA file, so that its certificate verifies like a
  // real one. It is set in the initializer, before cloud_ is constructed and before a client
  // connects.
  BootstrapClient() : env_("SSL_CERT_FILE", FakeCloud::ca_file().string()) {
    stdfs::create_directories(root_);
    testing::write_file(root_ / "README.md", "# shop\n");
    testing::write_file(root_ / "src/app.c", "int main() { /* TODO */ }\n");
    output::console().capture_to(&out_);
    output::err_console().capture_to(&err_);
  }
  ~BootstrapClient() override {
    // The consoles hold plain pointers to out_ and err_. They must be detached here, before those
    // members are destroyed, or later output would be written through dangling pointers.
    output::console().capture_to(nullptr);
    output::err_console().capture_to(nullptr);
  }

  bool run(ws_client::Options options = {}) {
    // Taken before the client starts: a count read afterwards could already include this session,
    // and the wait below would then run to its limit for nothing.
    int before = cloud_.bootstrap_sessions();
    bool ok = ws_client::run_bootstrap(Value(42), "key-1", cloud_.bootstrap_url(), root_, true, options);
    wait_until([&] { return cloud_.bootstrap_sessions() > before; });
    return ok;
  }

  stdfs::path cache(const std::string& name) const { return root_ / ".murvel/.platform" / name; }

  testing::ScopedEnv env_;
  testing::TempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it. The folder name "shop" matters
  // too: it is the root_name of the start message and an accepted prefix in file paths.
  stdfs::path root_ = tmp_.path() / "shop";
  FakeCloud cloud_;
  std::string out_, err_;
};

TEST_F(BootstrapClient, ScriptedSessionAnswersEveryCallAndWritesTheCache) {
  cloud_.set_api_key("key-1");
  // The progress message, the unknown type and the completion get no reply, and the seven calls
  // get one each, so with the start message the service receives 1 + 7 = 8 messages. Call 4 fails
  // with an error as its output, and the session goes on to the writes after it.
  cloud_.set_bootstrap_script({
      send(Dict{{"type", "progress"}, {"message", "Exploring [src]"}}),
      call("1", "list_directory", Dict{}),
      call("2", "read_file", Dict{{"file_path", "shop/README.md"}}),
      call("3", "grep_search", Dict{{"pattern", "todo"}}),
      call("4", "read_file", Dict{{"file_path", "../outside"}}),
      call("5", "write_state", Dict{{"content", "architecture: {}\n"}}),
      call("6", "write_map", Dict{{"content", "map: {}\n"}}),
      call("7", "write_rules", Dict{{"content", "rules: []\n"}}),
      send(Dict{{"type", "something-new"}}),
      complete(true),
  });
  ASSERT_TRUE(run()) << err_;
  EXPECT_EQ(testing::read_file(cache("murvelstate.yaml")), "architecture: {}\n");
  EXPECT_EQ(testing::read_file(cache("murvelmap.yaml")), "map: {}\n");
  EXPECT_EQ(testing::read_file(cache("murvelrules.yaml")), "rules: []\n");

  auto hs = cloud_.bootstrap_handshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->path, "/api/agent/projects/42/bootstrap");
  EXPECT_EQ(hs->headers["authorization"], "Bearer key-1");

  std::vector<Value> got = cloud_.bootstrap_received();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(
      got[0],
      Value(Dict{{"type", "start"}, {"refresh", true}, {"root_name", "shop"}, {"client", "murvel/" MURVEL_VERSION}}));
  const std::vector<std::pair<std::string, std::string>> results = {
      {"1", "Contents of '.':\n  .murvel/\n  README.md (7 bytes)\n  src/"},
      {"2", "# shop\n"},
      {"3", "Found 1 matches for 'todo':\nsrc/app.c:1: int main() { /* TODO */ }"},
      {"4", "Error: Path traversal rejected: ../outside"},
      {"5", "Wrote 17 chars to .murvel/.platform/murvelstate.yaml"},
      {"6", "Wrote 8 chars to .murvel/.platform/murvelmap.yaml"},
      {"7", "Wrote 10 chars to .murvel/.platform/murvelrules.yaml"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(got[i + 1],
              Value(Dict{{"type", "tool_result"}, {"id", results[i].first}, {"output", results[i].second}}));
  }
  EXPECT_EQ(cloud_.bootstrap_close_code(), 1000);
  // Every call is shown as it happens; service text prints as text.
  EXPECT_NE(out_.find("Exploring [src]"), std::string::npos) << out_;
  EXPECT_NE(out_.find("read_file shop/README.md"), std::string::npos) << out_;
  EXPECT_NE(out_.find("done [ok]"), std::string::npos) << out_;
}

TEST_F(BootstrapClient, CloneContextTravelsInTheStartMessage) {
  cloud_.set_api_key("key-1");
  cloud_.set_bootstrap_script({call("1", "write_state", Dict{{"content", "architecture: {}\n"}}), complete(true)});
  ws_client::Options options;
  options.clone_context = Dict{{"source_project_id", 7}};
  ASSERT_TRUE(run(options)) << err_;
  std::vector<Value> got = cloud_.bootstrap_received();
  ASSERT_FALSE(got.empty());
  // The whole message is compared, here and in the first test, so together they pin that
  // clone_context is sent when the option is set and that the key is absent when it is not.
  EXPECT_EQ(got[0], Value(Dict{{"type", "start"},
                               {"refresh", true},
                               {"root_name", "shop"},
                               {"client", "murvel/" MURVEL_VERSION},
                               {"clone_context", Dict{{"source_project_id", 7}}}}));
}

TEST_F(BootstrapClient, FailuresEndTheRunWithoutAHang) {
  std::string huge_header = "\x81\x7f";
  // Writes the 64-bit frame length, high byte first. 1 << 40 gives the bytes 00 00 01 00 00 00 00
  // 00, announcing a terabyte of which only 4096 bytes follow, so the client has to refuse on the
  // header instead of waiting for the payload.
  for (int i = 7; i >= 0; --i) huge_header += static_cast<char>(((std::uint64_t{1} << 40) >> (8 * i)) & 0xff);
  huge_header += std::string(4096, 'a');  // the start of its payload
  struct Case {
    const char* what;
    std::vector<Step> script;
    bool write_state_first;
    const char* message;  // part of the error shown
    int close_code;       // what the service saw
  };
  // Raw frames are spelled out byte by byte, with explicit lengths because some contain a zero
  // byte. In "\x88\x0f\x03\xf3" the length 0x0f is 15, two bytes of code (0x03f3 = 1011) plus 13
  // of reason; the literal is split after \xf3 because the following "a" would be read as another
  // hex digit. A close code of 0 goes with the dropped connection, where no close handshake takes
  // place.
  const std::vector<Case> cases = {
      {"dropped connection", {call("1", "list_directory", Dict{}), Step{Step::Drop, {}, {}}}, false, "", 0},
      {"oversized frame", {Step{Step::Raw, {}, huge_header}}, false, "larger than 1048576 bytes", 1009},
      {"silent service", {Step{Step::Silent, {}, {}}}, false, "no word from the cloud service for 300 ms", 1001},
      {"service error",
       {send(Dict{{"type", "error"}, {"message", "analysis crashed"}})},
       false,
       "analysis crashed",
       1000},
      {"unsuccessful completion", {complete(false)}, true, "the analysis did not succeed", 1000},
      {"success without a state file", {complete(true)}, false, "without writing murvelstate.yaml", 1000},
      {"not JSON", {Step{Step::Raw, {}, std::string("\x81\x03{{{", 5)}}, false, "not a JSON object", 1001},
      {"service closes first",
       {Step{Step::Raw, {}, std::string("\x88\x02\x03\xe8", 4)}},
       false,
       "closed the connection before the bootstrap finished (code 1000)",
       1000},
      {"service closes with a reason",
       {Step{Step::Raw,
             {},
             std::string("\x88\x0f\x03\xf3"
                         "analysis died",
                         17)}},
       false,
       "closed the connection before the bootstrap finished (code 1011: analysis died)",
       1011},
      {"frame of a reserved opcode",
       {Step{Step::Raw, {}, std::string("\x83\x00", 2)}},
       false,
       "breaks the WebSocket protocol; the connection was closed (code 1002)",
       1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the silent service is meant to run out the idle time: the others
    // get a bound no loaded machine reaches.
    ws_client::Options options;
    options.idle_timeout = std::chrono::milliseconds(std::string_view(c.what) == "silent service" ? 300 : 30000);
    options.max_message_bytes = 1 << 20;
    // Removes the state file an earlier case may have written, so that each case starts from the
    // same tree.
    stdfs::remove_all(root_ / ".murvel");
    err_.clear();
    std::vector<Step> script = c.script;
    // With a state file written in this session, the unsuccessful completion is the only reason
    // left for the run to fail.
    if (c.write_state_first) script.insert(script.begin(), call("0", "write_state", Dict{{"content", "x"}}));
    cloud_.set_bootstrap_script(script);
    EXPECT_FALSE(run(options));
    EXPECT_NE(err_.find("Bootstrap failed: "), std::string::npos) << err_;
    // An empty message is found in any string, so the dropped connection is held only to the
    // "Bootstrap failed: " prefix.
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(cloud_.bootstrap_close_code(), c.close_code);
  }
}

TEST_F(BootstrapClient, HandshakeAnswersThatAreNotAPlainUpgradeFail) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n";
  struct Case {
    const char* what;
    std::string answer;
    const char* message;  // empty: the session runs
  };
  // Each refused answer is a 101 with one thing wrong. The last one is accepted: "upgrade" may
  // stand anywhere in the Connection list and in any case.
  const std::vector<Case> cases = {
      {"no Connection header", head + "\r\n", "not a valid WebSocket upgrade"},
      {"Connection without upgrade", head + "Connection: keep-alive\r\n\r\n", "not a valid WebSocket upgrade"},
      {"an extension never asked for",
       head + "Connection: Upgrade\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "names an extension (permessage-deflate) the client did not ask for"},
      {"a subprotocol never asked for", head + "Connection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
       "names a subprotocol (chat) the client did not ask for"},
      {"upgrade among the connection tokens", head + "Connection: keep-alive, UPGRADE\r\n\r\n", ""},
  };
  cloud_.set_bootstrap_script({call("1", "write_state", Dict{{"content", "x"}}), complete(true)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    err_.clear();
    cloud_.set_bootstrap_handshake(c.answer);
    const bool ok = run();
    EXPECT_EQ(ok, std::string(c.message).empty()) << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    // A refused answer ends the session before the first message.
    EXPECT_EQ(cloud_.bootstrap_received().empty(), !ok);
  }
}

TEST_F(BootstrapClient, UnansweredHandshakeEndsAfterItsBound) {
  cloud_.set_bootstrap_handshake(std::string());
  ws_client::Options options;
  // The error text prints this bound, so the number here and the "300 ms" expected below change
  // together.
  options.handshake_timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(run(options));
  EXPECT_NE(err_.find("Bootstrap failed: the cloud service did not answer the connection request within 300 ms"),
            std::string::npos)
      << err_;
}

TEST_F(BootstrapClient, ResultsStillQueuedAtCompleteAreSent) {
  // The calls come without waiting for their answers, "complete" right
  // behind them: every answer still reaches the service, before the close.
  auto push = [](const std::string& id, const std::string& name, Dict args) {
    return Step{
        Step::Push, Value(Dict{{"type", "tool_call"}, {"id", id}, {"name", name}, {"args", std::move(args)}}), {}};
  };
  cloud_.set_bootstrap_script({push("1", "read_file", Dict{{"file_path", "README.md"}}),
                               push("2", "list_directory", Dict{}),
                               push("3", "write_state", Dict{{"content", "architecture: {}\n"}}), complete(true)});
  ASSERT_TRUE(run()) << err_;
  std::vector<Value> got = cloud_.bootstrap_received();
  ASSERT_EQ(got.size(), 4u);
  // Index 0 is the start message and the call ids count from 1, so got[i] must answer call i; this
  // also pins that results come in call order.
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].get("type")->as_str(), "tool_result");
    EXPECT_EQ(got[i].get("id")->as_str(), std::to_string(i));
  }
  EXPECT_EQ(got[1].get("output")->as_str(), "# shop\n");
  EXPECT_EQ(cloud_.bootstrap_close_code(), 1000);
}

TEST_F(BootstrapClient, RefreshThatWritesNoStateFails) {
  // The state file from before is no proof of this session's work.
  testing::write_file(cache("murvelstate.yaml"), "architecture: {old: {}}\n");
  cloud_.set_bootstrap_script({call("1", "write_map", Dict{{"content", "map: {}\n"}}), complete(true)});
  EXPECT_FALSE(run());
  EXPECT_NE(err_.find("without writing murvelstate.yaml"), std::string::npos) << err_;
}

TEST_F(BootstrapClient, RefusedKeyAndPlainHttpFail) {
  cloud_.set_api_key("other");
  cloud_.set_bootstrap_script({complete(true)});
  EXPECT_FALSE(run());
  EXPECT_NE(err_.find("HTTP 401"), std::string::npos) << err_;
  // The rejected key must not be repeated in the error shown to the user.
  EXPECT_EQ(err_.find("key-1"), std::string::npos);
  err_.clear();
  EXPECT_FALSE(ws_client::run_bootstrap(Value(42), "k", "http://127.0.0.1:1", root_, false));
  EXPECT_NE(err_.find("https://"), std::string::npos) << err_;
}

TEST_F(BootstrapClient, CtrlCClosesTheConnectionAndPropagates) {
  cloud_.set_bootstrap_script({Step{Step::Silent, {}, {}}});
  int before = cloud_.bootstrap_sessions();
  // The signal waits for the first message to arrive, which proves the client is inside its
  // session. Sent earlier, SIGINT could meet its default action and end the whole test process.
  std::thread interrupter([&] {
    wait_until([&] { return !cloud_.bootstrap_received().empty(); });
    ::kill(::getpid(), SIGINT);
  });
  // EXPECT rather than ASSERT: a fatal failure would return before join(), and destroying a
  // joinable thread terminates the process.
  EXPECT_THROW(ws_client::run_bootstrap(Value(42), "key-1", cloud_.bootstrap_url(), root_, false), cli::Interrupted);
  interrupter.join();
  wait_until([&] { return cloud_.bootstrap_sessions() > before; });
  EXPECT_EQ(cloud_.bootstrap_close_code(), 1001);
}

}  // namespace
}  // namespace murvel
