/*
 * Checks the HTTP client's URL rules, request headers, ETag handling, uploads and error types. The
 * URL tests call the client with no server behind it; the others use a fixture holding a
 * FakeCloud, which answers over https and records the requests it gets. A test scripts the fake's
 * behaviour, calls the client, then reads the records back to see what was really sent. Scripted
 * faults and hanging last beyond a single call unless given a count, so a test that goes on to
 * expect success clears them first.
 */
#include "murvel/protocol/http_client.hpp"

#include "murvel/core/deadline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "murvel/core/json.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::http_client {
namespace {

using testing::FakeCloud;
using testing::ScopedEnv;

constexpr const char* KEY = "sk-test-123";

// Members are built in the order they are declared, so SSL_CERT_FILE names the fake's CA before
// the cloud is constructed and is restored only after the cloud is gone. Without that variable the
// client would have no reason to accept the fake's certificate.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : trust_("SSL_CERT_FILE", FakeCloud::ca_file().string()) {
    cloud_.set_api_key(KEY);
    cloud_.load_default_project();
  }
  ScopedEnv trust_;
  FakeCloud cloud_;
  Value pid_ = Value(42);
};

TEST(HttpClientUrl, OnlyHttpsIsAccepted) {
  struct Case {
    const char* url;
    const char* expect;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com///", "https://api.example.com"},
      {"HTTPS://api.example.com/base/", "HTTPS://api.example.com/base"},
      {"  https://api.example.com  ", "https://api.example.com"},
      {"http://api.example.com", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"ftp://api.example.com", nullptr},
      {"api.example.com", nullptr},
      {"https://", nullptr},
      {"https://user@/x", nullptr},
      {"https://api.example.com/a\nb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.expect) {
      EXPECT_EQ(require_https(c.url), c.expect);
    } else {
      EXPECT_THROW(require_https(c.url), InvalidRequestError);
    }
  }
}

// A whole number passes as an integer or as its digits, and zero is valid. Anything else is
// refused rather than escaped, so an id such as "../x y" cannot alter the path it is put into.
TEST(HttpClientUrl, ProjectPathEncodesTheId) {
  EXPECT_EQ(project_path(Value(42), "context"), "/api/agent/projects/42/context");
  EXPECT_EQ(project_path(Value("0"), "specs"), "/api/agent/projects/0/specs");
  EXPECT_THROW(project_path(Value("../x y"), "state"), InvalidRequestError);
  EXPECT_THROW(project_path(Value("-1"), "state"), InvalidRequestError);
  EXPECT_THROW(project_path(Value(), "context"), InvalidRequestError);
  EXPECT_THROW(project_path(Value(""), "context"), InvalidRequestError);
  EXPECT_THROW(project_path(Value(List{}), "context"), InvalidRequestError);
}

TEST(HttpClientUrl, SystemsParameter) {
  EXPECT_EQ(systems_param(Value()), "");
  // Dicts give their id and plain values stand for themselves, in list order; the dict holding
  // only a name has no id and is left out, so four items give three.
  EXPECT_EQ(systems_param(Value(List{Dict{{"id", 7}}, Value("sys-b"), Dict{{"name", "x"}}, Value(3)})), "7,sys-b,3");
}

TEST(HttpClientUrl, PlainHttpIsRefusedBeforeLoadingAnything) {
  // The error type is what counts: an attempt to connect to this port would end in ConnectionError
  // instead.
  EXPECT_THROW(fetch_context(Value(1), KEY, "http://127.0.0.1:1"), InvalidRequestError);
}

TEST_F(HttpClientTest, FetchSendsTheKeyAsBearerToken) {
  // The extra slash must be trimmed before the path is joined on, or the address would hold a
  // double slash.
  Value ctx = fetch_context(pid_, KEY, cloud_.url() + "/");
  ASSERT_TRUE(ctx.is_dict());
  EXPECT_TRUE(ctx.get("systems"));
  auto seen = cloud_.requests_for("context");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].project_id, "42");
  EXPECT_EQ(seen[0].headers["authorization"], std::string("Bearer ") + KEY);
  EXPECT_TRUE(curl_loaded());
}

TEST_F(HttpClientTest, ErrorStatusThrowsWithoutTheKeyInTheMessage) {
  try {
    fetch_guardrails(pid_, "wrong-key-456", cloud_.url());
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 401);
    std::string msg = e.what();
    EXPECT_NE(msg.find("HTTP 401"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("wrong-key-456"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Invalid API key"), std::string::npos) << msg;  // the service's reason stays
  }
  // The fake echoes the refused key in its answer, as real services do.
  auto [accepted, reason] = verify_api_key("wrong-key-456", cloud_.url());
  EXPECT_FALSE(accepted);
  EXPECT_EQ(reason.find("wrong-key-456"), std::string::npos) << reason;
  cloud_.fail("skills", 503, 1);
  // One scripted failure is enough to make this call throw, so the client does not retry a 503 by
  // itself; a retry would have met the normal answer.
  EXPECT_THROW(fetch_skills(pid_, KEY, cloud_.url()), HttpError);
  EXPECT_TRUE(fetch_skills(pid_, KEY, cloud_.url()).is_list());  // the failure was scripted once
}

TEST_F(HttpClientTest, DeclarativeStateUsesAndKeepsEtags) {
  // Only a specs tag is stored, so the first state request has nothing to send as If-None-Match.
  Dict stored{{"specs", "\"specs-v0\""}};
  auto [state, etags] = fetch_declarative_state(pid_, KEY, cloud_.url(), stored);
  EXPECT_TRUE(state.is_dict());
  EXPECT_EQ(etags.get("state")->as_str(), "\"state-v1\"");
  EXPECT_EQ(etags.get("specs")->as_str(), "\"specs-v0\"");  // other tags pass through
  EXPECT_EQ(cloud_.requests_for("state")[0].headers.count("if-none-match"), 0u);

  // Handing back the tags just received makes the fake answer 304, which comes out as an empty
  // state with the tags unchanged.
  auto [again, etags2] = fetch_declarative_state(pid_, KEY, cloud_.url(), etags);
  EXPECT_TRUE(again.is_none());
  EXPECT_EQ(etags2, etags);
  auto seen = cloud_.requests_for("state");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers["if-none-match"], "\"state-v1\"");
  EXPECT_EQ(seen[1].status, 304);

  cloud_.remove_resource("state");  // a project without a state yet
  auto [none, etags3] = fetch_declarative_state(pid_, KEY, cloud_.url(), etags);
  EXPECT_TRUE(none.is_none());
}

TEST_F(HttpClientTest, SpecsNotModifiedGivesNothing) {
  auto first = fetch_all_specs(KEY, cloud_.url(), pid_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first.get("specs")->is_list());
  ASSERT_TRUE(first->second);
  EXPECT_EQ(*first->second, "\"specs-v1\"");
  // The current tag gives an empty result; the outdated one below brings the full pair again.
  EXPECT_FALSE(fetch_all_specs(KEY, cloud_.url(), pid_, first->second));
  EXPECT_TRUE(fetch_all_specs(KEY, cloud_.url(), pid_, std::string("\"old\"")));
}

TEST_F(HttpClientTest, UploadPostsEntriesWithExtraHeaders) {
  // The summary holds a two-byte UTF-8 character, so comparing the parsed body also shows that
  // non-ASCII text survives the trip.
  List entries{Dict{{"commit", "abc"}, {"summary", "caf\xc3\xa9"}}, Dict{{"commit", "def"}}};
  Dict reply = upload_attestations(KEY, cloud_.url(), pid_, entries, Headers{{"X-Agent-Session-Id", "sess-1"}});
  EXPECT_EQ(reply.get("inserted")->as_i64(), 2);
  auto seen = cloud_.requests_for("attestations");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers["x-agent-session-id"], "sess-1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  Value body = json::parse(seen[0].body);
  EXPECT_EQ(*body.get("attestations"), Value(entries));

  // CR LF inside a value would end the header and start another one, so the call is refused.
  EXPECT_THROW(upload_attestations(KEY, cloud_.url(), pid_, entries, Headers{{"X-Bad", "a\r\nInjected: 1"}}),
               InvalidRequestError);
}

// The body read from a file as it goes: exactly its first `size` bytes, over
// many reads; a file shorter than announced fails the upload, never sends a
// short body as a whole one.
TEST_F(HttpClientTest, UploadFromFileSendsTheFilesFirstBytes) {
  std::string text = "{\"attestations\":[";
  // Each entry but the first gets a comma before it. The finished body is 388,908 bytes, too much
  // for one small read.
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string("{\"commit\":\"c") + std::to_string(i) + "\"}";
  text += "]}";
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string stored = text + "trailing bytes past the body";
  ASSERT_EQ(std::fwrite(stored.data(), 1, stored.size(), file), stored.size());
  // The client reads through the descriptor and cannot see bytes still held in the stream's
  // buffer.
  ASSERT_EQ(std::fflush(file), 0);
  const int fd = fileno(file);

  // Writing left the descriptor's offset at the end of the file, so this passes only if the client
  // itself reads from the start.
  Dict reply = upload_attestations_from_file(KEY, cloud_.url(), pid_, fd, static_cast<std::int64_t>(text.size()),
                                             Headers{{"X-Agent-Session-Id", "sess-2"}});
  EXPECT_EQ(reply.get("inserted")->as_i64(), 20000);
  auto seen = cloud_.requests_for("attestations");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == text);
  EXPECT_EQ(seen[0].headers["x-agent-session-id"], "sess-2");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");

  try {
    // Announces ten bytes more than the file holds, so reading runs dry before the body is
    // complete.
    upload_attestations_from_file(KEY, cloud_.url(), pid_, fd, static_cast<std::int64_t>(stored.size()) + 10);
    ADD_FAILURE() << "a short body file was sent";
  } catch (const HttpError& error) {
    EXPECT_NE(std::string(error.what()).find("the request body could not be read"), std::string::npos) << error.what();
  }
  // Closes the descriptor along with the stream, and the temporary file is deleted with it.
  std::fclose(file);
}

TEST_F(HttpClientTest, VerifyApiKeyAnswersAPair) {
  EXPECT_EQ(verify_api_key(KEY, cloud_.url()), std::make_pair(true, std::string()));
  auto [ok, detail] = verify_api_key("nope", cloud_.url());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(detail.empty());
  // An address that makes the fetch functions throw gives a plain false here.
  EXPECT_FALSE(verify_api_key(KEY, "http://example.com").first);
  EXPECT_FALSE(verify_api_key(KEY, "https://127.0.0.1:1").first);  // unreachable: no throw
}

TEST_F(HttpClientTest, UnauthenticatedPostCanReturnErrorBodies) {
  cloud_.set_resource("/api/auth/device/token", Dict{{"error", "authorization_pending"}});
  // The final false asks for the body of an error answer instead of an exception; device-flow
  // polling needs it, since "authorization_pending" arrives as an error field.
  Value v = post_json_unauthenticated(cloud_.url() + "/api/auth/device/token", Dict{{"device_code", "x"}},
                                      " polling device-flow token", false);
  EXPECT_EQ(v.get("error")->as_str(), "authorization_pending");
  EXPECT_EQ(cloud_.requests().back().headers.count("authorization"), 0u);

  // Given no count, the failure holds for both calls below: the first returns the body, the
  // second, with the default flag, throws with the context text in its message.
  cloud_.fail("/api/auth/device/token", 400);
  Value err = post_json_unauthenticated(cloud_.url() + "/api/auth/device/token", Dict{}, "", false);
  EXPECT_EQ(err.get("error")->as_str(), "scripted failure");
  try {
    post_json_unauthenticated(cloud_.url() + "/api/auth/device/token", Dict{}, " polling device-flow token");
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find(" polling device-flow token"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, TransportFailuresAreTyped) {
  {
    ScopedEnv untrusted("SSL_CERT_FILE", (testing::TempDir().path() / "missing.pem").string());
    EXPECT_THROW(fetch_context(pid_, KEY, cloud_.url()), ConnectionError);
  }
  EXPECT_THROW(fetch_context(pid_, KEY, "https://127.0.0.1:1"), ConnectionError);

  cloud_.set_hanging(true);  // no answer before the time-out, however slow the machine
  // Built by hand because the request's own time-out has to be set, here to 300 ms.
  Request r;
  r.url = cloud_.url() + project_path(pid_, "context");
  r.timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(perform(r), TimeoutError);
  cloud_.set_hanging(false);
}

TEST_F(HttpClientTest, ARequestNeverOutlivesTheTimeBudget) {
  cloud_.set_hanging(true);
  {
    // The first fetch uses up the 200 ms, so the second starts with nothing left and must still
    // report a time-out.
    deadline::Scope budget(std::chrono::milliseconds(200));
    EXPECT_THROW(fetch_context(pid_, KEY, cloud_.url()), TimeoutError);  // the 30 s limit is cut short
    EXPECT_THROW(fetch_context(pid_, KEY, cloud_.url()), TimeoutError);  // spent: nothing is sent
  }
  // Must come before the last fetch, which has no budget and would otherwise wait out the full
  // limit.
  cloud_.set_hanging(false);
  EXPECT_NO_THROW(fetch_context(pid_, KEY, cloud_.url()));  // no budget once the scope ends
}

TEST_F(HttpClientTest, CallsRunConcurrentlyFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j)
        if (fetch_memories(pid_, KEY, cloud_.url()).is_list()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads making three calls each. An exception leaving a thread would end the whole test
  // program, so a failed fetch is not merely a lower count.
  EXPECT_EQ(ok.load(), 24);
}

// An answer larger than the client holds is refused: at its headers when it
// announces its length, else once that much has arrived.
TEST_F(HttpClientTest, AnOversizeAnswerIsRefused) {
  for (auto fault : {FakeCloud::Fault::Oversize, FakeCloud::Fault::OversizeChunked}) {
    SCOPED_TRACE(fault == FakeCloud::Fault::Oversize ? "announced" : "chunked");
    // 65 << 20 is 68,157,440 bytes, or 65 MiB; both ways of sending it must end in the same error.
    cloud_.inject("guardrails", fault, std::size_t{65} << 20);
    try {
      fetch_guardrails(pid_, KEY, cloud_.url());
      ADD_FAILURE() << "no error";
    } catch (const ResponseError& e) {
      EXPECT_NE(std::string(e.what()).find("the cloud service's answer is too large"), std::string::npos) << e.what();
    }
    cloud_.clear_failures();
  }
  // A refused answer must not spoil later calls: with the fault cleared, the same fetch works
  // again.
  Value guardrails = fetch_guardrails(pid_, KEY, cloud_.url());
  EXPECT_TRUE(guardrails.get("rules"));
}

}  // namespace
}  // namespace murvel::http_client
