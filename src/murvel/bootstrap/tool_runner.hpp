// Answers the file-tool calls of the cloud's remote analysis agent during
// state bootstrap, on this machine and confined to the repository root.
//
// Every call is answered with text, failures included: the agent reads the
// answer, so refusals are sentences for it, never errors for the caller.
// The answer texts mirror the service's own file tools word for word.
//
// Confinement: every path from the agent is resolved (symbolic links
// followed, ".." removed) and must stay inside the root. The reading tools
// and the directory listing also refuse anything inside ".git" or one of the
// always-pruned directories, answering as if it did not exist, and the walks
// of the search tools skip file links that lead out of the repository or into
// such a directory. Cache writes replace their file atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/gitignore.hpp"
#include "murvel/core/value.hpp"

namespace murvel::tool_runner {

namespace stdfs = std::filesystem;

inline constexpr std::uintmax_t MAX_FILE_BYTES = 5'000'000;
inline constexpr std::uintmax_t MAX_CHUNKED_FILE_BYTES = 50'000'000;
inline constexpr long long MAX_CHUNK_LINES = 1000;
inline constexpr std::size_t MAX_WRITE_BYTES = 10'000'000;
inline constexpr std::size_t MAX_REGEX_LEN = 1000;
inline constexpr std::size_t BINARY_SAMPLE = 8192;
inline constexpr std::size_t LARGE_FILE_TOKENS = 10000;

// A path from the agent that leaves the repository ("Path traversal
// rejected: <path>").
class PathRejected : public cli::InvalidInput {
 public:
  using cli::InvalidInput::InvalidInput;
};

class ToolRunner {
 public:
  // Resolves the root and creates its platform directory; throws
  // std::filesystem::filesystem_error when either fails.
  explicit ToolRunner(const stdfs::path& repo_root);

  // Dispatches one tool call; never throws.
  std::string execute_tool(std::string_view name, const Value& args) const;

  std::string read_file(const Value& file_path) const;
  std::string read_file_chunked(const Value& file_path, const Value& start_line = Value(1),
                                const Value& max_lines = Value(100)) const;
  std::string list_directory(const Value& directory_path = Value(".")) const;
  std::string grep_search(const Value& pattern, const Value& file_pattern = Value("*"),
                          const Value& max_results = Value(100)) const;
  std::string search_files(const Value& pattern, const Value& max_results = Value(50)) const;
  std::string write_state(const Value& content) const;
  std::string write_map(const Value& content) const;
  std::string write_rules(const Value& content) const;

  // Whether a call of this runner wrote the cache file of that name.
  bool has_written(std::string_view filename) const;

  const stdfs::path& repo_root() const { return repo_root_; }
  const stdfs::path& cache_dir() const { return cache_dir_; }

  // Whether the ignore rules exclude a forward-slash path relative to the
  // root. The tree walk of tool_runner.cpp, which is no member, asks it too.
  bool is_ignored(std::string_view rel_path) const;
  // Whether a walk must not enter a directory of that bare name. The tree
  // walk of tool_runner.cpp and the tests ask it too.
  static bool should_prune_dir(std::string_view dirname);

 private:
  // The absolute, link-resolved path inside the root that `relative_path`
  // names; throws PathRejected when it leaves the root.
  stdfs::path resolve_path(std::string_view relative_path) const;
  // The shared writer of the three cache files.
  std::string write_cache_file(std::string_view filename, const Value& content) const;
  // The forward-slash path of `abs` relative to the root ("." for the root).
  std::string relative(const stdfs::path& abs) const;
  // Whether `abs` (resolved, inside the root) lies in ".git" or a pruned
  // directory; with `last_is_dir` the last component counts as a directory.
  bool in_pruned_dir(const stdfs::path& abs, bool last_is_dir) const;
  bool inside_root(const std::string& resolved) const;
  // The checks both reading tools make, in order: the refusal text, or
  // nothing with `resolved` set. Value errors and other failures propagate.
  std::optional<std::string> refuse_read(const std::string& file_path, bool chunked, std::string& resolved) const;

  stdfs::path repo_root_;
  std::string root_text_;
  std::string root_basename_;
  stdfs::path cache_dir_;
  std::shared_ptr<const gitignore::Matcher> ignore_spec_;
  mutable std::set<std::string> written_;
};

// The matcher built from the root's .gitignore and .murvelignore, in that
// order; nothing when neither contributes a line or a line is invalid.
std::shared_ptr<const gitignore::Matcher> load_ignore_spec(const stdfs::path& repo_root);

namespace detail {
// Reached only by the tests; not part of the module's surface.
// True when the first `sample_size` bytes hold a zero byte, or the file
// cannot be read.
bool is_binary(const stdfs::path& path, std::size_t sample_size = BINARY_SAMPLE);
// Characters (code points) divided by four.
std::size_t count_tokens_estimate(std::string_view text);
}  // namespace detail

}  // namespace murvel::tool_runner
