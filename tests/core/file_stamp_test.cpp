#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "murvel/core/fs.hpp"
#include "support/testing.hpp"

namespace murvel::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(FileStamp, MissingFileHasNone) {
  testing::TempDir dir;
  EXPECT_EQ(file_stamp(dir / "absent.yaml"), std::nullopt);
  EXPECT_EQ(file_stamp(dir / "absent" / "below.yaml"), std::nullopt);
}

TEST(FileStamp, DirectoryHasNoDigest) {
  testing::TempDir dir;
  std::optional<FileStamp> stamp = file_stamp(dir.path());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(stamp->digest.empty());
}

// A rewrite in place of the same size with the modification time put back
// keeps device, inode, size and mtime: only the bytes' digest (and the change
// time) tell it apart, and the stamp compares them.
TEST(FileStamp, SameSizeRewriteWithTimePutBackDiffers) {
  testing::TempDir dir;
  const stdfs::path file = dir / "rules.yaml";
  testing::write_file(file, "rules: {a: 1}\n");
  std::optional<FileStamp> before = file_stamp(file);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before, file_stamp(file));
  EXPECT_EQ(before->size, 14u);
  EXPECT_EQ(before->digest.size(), 64u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("rules: {a: 2}\n", f);
    std::fclose(f);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  std::optional<FileStamp> after = file_stamp(file);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ino, before->ino);
  EXPECT_EQ(after->size, before->size);
  EXPECT_EQ(after->mtime_ns, before->mtime_ns);
  EXPECT_NE(after->digest, before->digest);
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace murvel::fs
