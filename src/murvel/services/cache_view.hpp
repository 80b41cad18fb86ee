// The one door of cache reads. Every reader of the local context cache
// (commands, hooks, the tool server, the impact index, the session summary)
// asks it, and it answers for each file with this project's entry, none, or
// damaged (the file, and what to do). A cache that a refresh recorded for
// another project than the configured one reads as none, whatever it holds;
// a cache without a recorded project is not called another's. The "read the
// cache, else fetch it from the cloud once" choice is made here too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "murvel/core/value.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/impact_index.hpp"

// Design name: mcp_server::cache (this is murvel::cache_view).
namespace murvel::cache_view {

namespace stdfs = std::filesystem;

enum class Found { entry, none, damaged };

// One cache file as a reader gets it.
struct Read {
  Found found = Found::none;
  Value value;           // entry: the content (a mapping for YAML files, text otherwise)
  stdfs::path file;      // the file asked for
  std::string why;       // damaged: what is wrong with it ("not valid YAML: ...")
  bool fetched = false;  // entry: fetched from the cloud just now

  bool entry() const { return found == Found::entry; }
  bool none() const { return found == Found::none; }
  bool damaged() const { return found == Found::damaged; }
  // The one answer for a damaged file, wherever it is read: "The cached file
  // <file> is damaged (<why>); remove it and run murvel sync to fetch it
  // again".
  std::string what_to_do() const;
  // Ends the command with what_to_do() (cli::DamagedData).
  [[noreturn]] void raise() const;
};

class Door {
 public:
  // Reads the repository's configuration once. Never throws.
  static Door open(const stdfs::path& repo_root);
  // With the configuration the caller already holds (the hooks' hot paths).
  Door(stdfs::path repo_root, Dict config);

  const stdfs::path& repo_root() const { return repo_root_; }
  const Dict& config() const { return config_; }
  stdfs::path cache_dir() const;
  // Whether the cache is this project's (or holds no recorded project): when
  // false, every read below answers none.
  bool ours() const { return ours_; }
  // Whether the synced context is stale (context_cache::context_freshness).
  bool stale() const;

  // A YAML cache file under the platform directory (paths::STATE_NAME, MAP_NAME,
  // RULES_NAME, DIAGRAM_NAME): its mapping (an empty document is an empty
  // mapping), none when missing, damaged when it cannot be read, is not
  // UTF-8, is not YAML or is not a mapping. A file the file door refuses (a
  // link leading out) throws its fs::RefusedError, with its own message.
  Read yaml(std::string_view name) const;
  // A text cache file under the platform directory (paths::ARCHITECTURE_NAME,
  // SYSTEM_CONTEXT_NAME, ...): none when missing, damaged when unreadable;
  // the bytes as they are (the caller decides about encoding).
  Read text(std::string_view name) const;
  // A file of the cache given by its path (guidance, memories, synced docs):
  // the bytes as they are, none when missing or unreadable.
  std::optional<std::string> bytes(const stdfs::path& file) const;

  // The spec views: the cache's specs and canonical documents, else (when
  // `fetch` and nothing of this project is cached) the cloud's, fetched into
  // the cache once until the next sync.
  List specs(bool fetch) const;
  context_cache::CachedSpec spec(std::string_view domain, bool fetch) const;
  std::pair<std::optional<std::string>, std::optional<std::string>> canonical_doc(std::string_view name,
                                                                                  bool fetch) const;
  // One category of the cached state (see context_cache::read_state_category),
  // else the cloud's state fetched once.
  std::pair<Value, bool> state_category(std::string_view category, bool fetch) const;
  // The diagram cache, else the cloud's fetched once; none when neither.
  Value diagram(bool fetch) const;
  // The state cache as yaml() reads it; when it is none and `fetch`, the
  // cloud's state fetched once (marked `fetched`). A damaged file is
  // answered as damaged, never replaced behind the reader's back.
  Read state(bool fetch) const;

  // The "read the cache, else fetch from the cloud" choice, for a reader
  // with its own view of the files: `read` when the cache is ours; when that
  // finds nothing and `fetch`, `hydrate` (a context_cache::hydrate_* call,
  // tried once until the next sync) and `read` again, what the fetch wrote
  // being this project's. `fetched` (when given) says whether the answer
  // came from that fetch.
  template <class T>
  T read_or_fetch(bool fetch, const std::function<T()>& read, const std::function<bool()>& hydrate,
                  const std::function<bool(const T&)>& found, bool* fetched = nullptr) const {
    if (fetched) *fetched = false;
    T out = ours_ ? read() : T{};
    if (found(out) || !fetch || !hydrate()) return out;
    out = read();
    if (fetched) *fetched = found(out);
    return out;
  }

 private:
  stdfs::path repo_root_;
  Dict config_;
  bool ours_ = true;
};

// Whether the cache, as `config` records its holder, reads as none for the
// project `project_id` (the rule a Door applies with the configured
// project). For the readers handed the project they answer for (the session
// summary, the memories); never throws.
bool another_projects(const Dict& config, const Value& project_id);

struct CacheData {
  Value state;       // murvelstate.yaml
  Value map_data;    // murvelmap.yaml
  Value rules_data;  // murvelrules.yaml
  // The first of the files read that is damaged (its item is none).
  std::optional<Read> damaged;
};

// Each item is the file's mapping (empty for an empty document), or none when
// the file is missing, damaged (then named in `damaged`), or the cache holds
// another project's context. Never throws. Without `with_state` the state is not read (it stays none):
// callers that only map files to elements and rules skip the largest cache
// file.
CacheData load_cache(const Door& door, bool with_state = true);
CacheData load_cache(const stdfs::path& repo_root, bool with_state = true);

// The impact as the display prints it.
cache_views::ImpactRows impact_rows(const impact_index::Impact& impact);

}  // namespace murvel::cache_view
