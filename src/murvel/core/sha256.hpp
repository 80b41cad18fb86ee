// SHA-256 with lower-case hex output.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::sha256 {

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data);
  std::string hexdigest();  // finishes the hash

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string hex(std::string_view data);
// Streams what is left to read of the open file `fd`, which stays open;
// nothing when a read fails (errno says why).
std::optional<std::string> fd_hex(int fd);
// Streams the file; throws std::system_error when it cannot be read.
std::string file_hex(const std::filesystem::path& path);

}  // namespace murvel::sha256
