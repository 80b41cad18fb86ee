/*
 * Layers three calls over a single process::run: run_or_throw builds the git command and lets
 * failures through, run turns the expected ones into nothing, and output also drops a git that
 * exited non-zero.
 */
#include "murvel/foundations/git_run.hpp"

#include <system_error>

#include "murvel/core/text.hpp"

namespace murvel::git_run {

process::Result run_or_throw(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                             std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.timeout = limit;
  options.stderr_mode = process::Stderr::Discard;
  return process::run(argv, options);
}

std::optional<process::Result> run(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                                   std::chrono::milliseconds limit) {
  // Only these three kinds become nothing; another exception, such as std::bad_alloc, still
  // reaches the caller.
  try {
    return run_or_throw(args, cwd, limit);
  } catch (const process::StartError&) {
  } catch (const process::TimeoutError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

std::optional<std::string> output(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                                  std::chrono::milliseconds limit) {
  std::optional<process::Result> result = run(args, cwd, limit);
  // A git that succeeds but prints nothing passes this check and gives an empty string, distinct
  // from the nothing of a failure.
  if (!result || !result->ok()) return std::nullopt;
  return text::strip(text::decode_lossy(result->out));
}

}  // namespace murvel::git_run
