/*
 * Compares the hashing functions with published SHA-256 digests and with one another. The one-shot
 * hex() is tied to known vectors first, and the streaming, file and descriptor forms are then
 * measured against it.
 */
#include "murvel/core/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/testing.hpp"

namespace murvel {
namespace {

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(sha256::hex(input), want) << input.size();
}

TEST(Sha256, StreamingEqualsOneShot) {
  sha256::Hasher h;
  h.update("ab");
  // An empty update between two pieces must leave the running state unchanged.
  h.update("");
  h.update("c");
  EXPECT_EQ(h.hexdigest(), sha256::hex("abc"));
}

TEST(Sha256, FileHash) {
  testing::TempDir dir;
  std::string content(200000, '\0');
  // The cast keeps the low eight bits, so the content runs through all byte values, zero included:
  // i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testing::write_file(dir / "f.bin", content);
  EXPECT_EQ(sha256::file_hex(dir / "f.bin"), sha256::hex(content));
  EXPECT_THROW(sha256::file_hex(dir / "missing"), std::system_error);
}

// An open file is hashed from where it stands and stays open; a read that
// fails gives nothing, never the hash of what was read before it.
TEST(Sha256, OpenFileHash) {
  testing::TempDir dir;
  testing::write_file(dir / "f.txt", "skip:abc");
  int fd = ::open((dir / "f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char skipped[5];
  // Reading five bytes moves the descriptor past "skip:", leaving "abc" to be hashed.
  ASSERT_EQ(::read(fd, skipped, sizeof skipped), 5);
  EXPECT_EQ(sha256::fd_hex(fd), sha256::hex("abc"));
  // The first call read to the end, so a second one finds no bytes and yields the hash of empty
  // input.
  EXPECT_EQ(sha256::fd_hex(fd), sha256::hex(""));
  ::close(fd);
  int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(sha256::fd_hex(directory), std::nullopt);
  // errno is checked before close(), which could overwrite it.
  EXPECT_EQ(errno, EISDIR);
  ::close(directory);
}

}  // namespace
}  // namespace murvel
