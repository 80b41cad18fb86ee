/*
 * Computes SHA-256 digests with Nettle and renders them as 64 lower-case hex digits. The free
 * functions all go through a Hasher: update() takes the bytes in any number of pieces, then
 * hexdigest() closes the hash. file_hex() opens the file and leaves the reading to fd_hex().
 */
#include "murvel/core/sha256.hpp"

#include "murvel/core/fs.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace murvel::sha256 {

struct Hasher::State {
  sha256_ctx ctx;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { sha256_init(&state_->ctx); }
Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
  sha256_update(&state_->ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Hasher::hexdigest() {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&state_->ctx, SHA256_DIGEST_SIZE, digest);  // also resets the context
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_SIZE);
  // High half first, so the byte 0x0a becomes "0a" and keeps its leading zero.
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hex(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.hexdigest();
}

std::optional<std::string> fd_hex(int fd) {
  Hasher h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read, so retrying loses nothing.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return h.hexdigest();
}

std::string file_hex(const std::filesystem::path& path) {
  int fd = fs::open_regular(path);
  if (fd < 0) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + path.string());
  std::optional<std::string> digest = fd_hex(fd);
  // close() may overwrite errno, so the read error is saved first.
  int err = errno;
  ::close(fd);
  if (!digest) throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
  return *digest;
}

}  // namespace murvel::sha256
