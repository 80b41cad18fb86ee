// A pending attestation set aside by `murvel sync` is told once.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;

// Counts matches from left to right, moving on by one character, so overlapping ones count too:
// "aa" occurs twice in "aaa".
std::size_t set_aside_count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SetAsideOnce, UnreadablePendingAttestationIsReportedOnce) {
  GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", "agents: []\n");
  repo.git({"commit", "-q", "--allow-empty", "-m", "seed"});
  // Both passes use one repository. The second works only if the first sync moved the pending file
  // away, since create_symlink throws on an existing path.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "not UTF-8");
    testing::TempDir outside;
    if (link) {
      testing::write_file(outside / "notes.yaml", "summary: x\n");
      // The target is readable YAML outside the repository, so the link itself is the cause.
      stdfs::create_symlink(outside / "notes.yaml", repo.root() / ".murvel/.commit-attestation.yaml");
    } else {
      // The byte 0xff cannot occur in UTF-8.
      repo.write(".murvel/.commit-attestation.yaml", "summary: \xff\n");
    }
    auto r = run_murvel({"sync"}, {.cwd = repo.root()});
    EXPECT_EQ(r.exit_code, 1);
    // Joining both streams makes a message printed once on each count as two.
    const std::string all = r.out + r.err;
    EXPECT_EQ(set_aside_count(all, "set aside as .murvel/.commit-attestation.unreadable-"), 1u) << all;
    EXPECT_EQ(set_aside_count(all, "! Attestation set aside: The pending attestation .murvel/.commit-attestation.yaml"),
              1u)
        << all;
  }
}

}  // namespace
}  // namespace murvel
