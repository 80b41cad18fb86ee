/*
 * Checks how resolve_safe_path treats references relative to a repository root: it returns either
 * a resolved path or a Refusal with a reason. Each test builds real files, links and a FIFO in
 * temporary directories, since the outcome depends on what the file system holds.
 */
#include "murvel/services/io_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.hpp"

using namespace murvel;
using namespace murvel::testing;

namespace {

// Gives an empty string when the reference was accepted, so comparing with "" tests for refusal.
std::string refusal(const stdfs::path& root, std::string_view ref) {
  auto r = io_utils::resolve_safe_path(root, ref);
  auto* refused = std::get_if<io_utils::Refusal>(&r);
  return refused ? refused->reason : std::string();
}

}  // namespace

TEST(ResolveSafePath, AcceptsFilesInsideTheRepository) {
  TempDir repo;
  write_file(repo / "docs/spec.md", "spec");
  write_file(repo / "other.md", "x");
  stdfs::create_symlink(repo.path() / "other.md", repo.path() / "docs/inner-link.md");
  struct Case {
    std::string ref;
    stdfs::path want;
  } cases[] = {
      {"docs/spec.md", repo / "docs/spec.md"},     {"./docs/../docs/spec.md", repo / "docs/spec.md"},
      {"docs/inner-link.md", repo / "other.md"},  // a link that stays inside resolves to its target
      {"docs/new.md", repo / "docs/new.md"},      // missing: returned so the caller can say so
      {"nowhere/new.md", repo / "nowhere/new.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = io_utils::resolve_safe_path(repo.path(), c.ref);
    // The message reads the Refusal only when the assertion fails, which is when the variant holds
    // one.
    ASSERT_TRUE(std::holds_alternative<stdfs::path>(r)) << std::get<io_utils::Refusal>(r).reason;
    EXPECT_EQ(std::get<stdfs::path>(r), c.want);
  }
}

TEST(ResolveSafePath, RefusesWhatLeavesTheRepositoryOrIsNoFile) {
  TempDir repo, outside;
  write_file(outside / "secret.txt", "secret");
  stdfs::create_symlink(outside / "secret.txt", repo / "file-link");
  // A missing file below this link is refused too, because its directory already resolves outside.
  stdfs::create_symlink(outside.path(), repo / "dir-link");
  stdfs::create_directories(repo / "dir");
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
  // The explicit length keeps the NUL; without it the string would end after "a".
  std::string with_nul("a\0b", 3);
  for (std::string ref :
       {std::string("/etc/passwd"), std::string(".."), std::string("../x"), std::string("docs/../../x"),
        std::string("file-link"), std::string("dir-link/secret.txt"), std::string("dir-link/new.txt"),
        std::string("dir"), std::string("fifo"), std::string(""), std::string("."), with_nul}) {
    SCOPED_TRACE(ref);
    EXPECT_NE(refusal(repo.path(), ref), "");
  }
  EXPECT_EQ(refusal(repo.path(), "/etc/passwd"), "absolute paths are not allowed: /etc/passwd");
  EXPECT_EQ(refusal(repo.path(), "fifo"), "not a regular file: fifo");
}
