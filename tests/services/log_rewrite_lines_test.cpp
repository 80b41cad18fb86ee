// The log rewrite after an upload: every line that is not an entry, blank or
// white space only, stays byte for byte where it was; only the blank lines at
// either end of the log go.
#include <gtest/gtest.h>

#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "support/testing.hpp"

namespace murvel::attestation_upload {
namespace {

class RewriteLinesTransport {
 public:
  RewriteLinesTransport() {
    set_upload_transport_for_testing([](std::string_view, std::string_view, const Value&, const List& entries,
                                        const std::optional<http_client::Headers>&) {
      return Dict{{Value("inserted"), Value(static_cast<long long>(entries.size()))}};
    });
  }
  ~RewriteLinesTransport() { set_upload_transport_for_testing(nullptr); }
};

TEST(LogRewriteLines, WhiteSpaceLinesBetweenEntriesAreKeptAsTheyWere) {
  testing::GitRepo repo;
  RewriteLinesTransport transport;
  repository::save_local_config(repo.root(), Value(Dict{{Value("project_id"), Value(7)}}));
  const std::string commit(40, 'a');
  const std::string entry = "{\"commit\": \"" + commit + "\", \"synced\": false}";
  repo.write(".murvel/.platform/log.jsonl", " \n\t\n" + entry + "\n  \n\t\n\n not json \n" + entry + "\n \t\n\n");
  UploadResult result =
      upload_attestations("key", "https://api.example", repo.root(), paths::attestations_dir(repo.root()), Value(7));
  ASSERT_TRUE(result.ok);
  const std::string marked = "{\"commit\": \"" + commit + "\", \"synced\": true}";
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), marked + "\n  \n\t\n\n not json \n" + marked + "\n");
}

}  // namespace
}  // namespace murvel::attestation_upload
