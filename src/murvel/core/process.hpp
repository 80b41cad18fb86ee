// Running programs without a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel::process {

// The program could not be started (not found, not executable, bad cwd).
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deadline passed; the whole process group was killed and reaped.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Stderr { Capture, Discard, Merge, Inherit };

struct Options {
  std::optional<std::string> cwd;
  std::optional<std::string> input;  // written to stdin; otherwise stdin is /dev/null
  std::optional<std::chrono::milliseconds> timeout;
  Stderr stderr_mode = Stderr::Capture;
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  // murvel's own variables (MURVEL_*, the API key among them) reach the child
  // only when set: git, npx and the rest never need them.
  bool pass_murvel_env = false;
  // When set, standard output is handed over chunk by chunk as it arrives
  // (and Result::out stays empty), so a large output can be consumed while
  // the program still writes it.
  std::function<void(std::string_view)> on_stdout;
};

struct Result {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // raw bytes
  std::string err;  // raw bytes (empty unless captured)
  bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash). Throws StartError or
// TimeoutError; a non-zero exit status is not an error.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// The full path of a program on PATH, if any.
std::optional<std::string> which(const std::string& name);

}  // namespace murvel::process
