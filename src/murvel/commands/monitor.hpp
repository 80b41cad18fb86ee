// The live impact view of `state impact --live`: a recursive inotify watcher
// on the repository feeds changed paths into a shared state; the main thread
// redraws the impact of everything changed so far, at most once per debounce
// interval and only when the view changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murvel/core/gitignore.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/impact_index.hpp"

namespace murvel::output {
class Console;
}

namespace murvel::commands::monitor {

namespace stdfs = std::filesystem;

// The changed files seen so far (repository-relative, in order of first
// change) and whether a redraw is due. Safe to share between the watcher's
// thread and the main thread.
class MonitorState {
 public:
  MonitorState();
  ~MonitorState();
  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  bool dirty() const { return dirty_.load(); }
  // Blocks until the view is dirty, standard input has data (with
  // `watch_stdin`) or a signal (Ctrl+C) arrives, at most a fifth of a
  // second: the redraw loop's wait when it has no interval to sleep.
  void wait_for_change(bool watch_stdin) const;
  // Forgets every change and schedules a redraw of the empty view.
  void reset();
  // Records a change; true (and dirty) when the file is new to the view.
  bool record(const std::string& rel_path);
  // The files, clearing `dirty`.
  std::vector<std::string> take_snapshot();

 private:
  void mark_dirty();

  mutable std::mutex mutex_;
  std::vector<std::string> files_;
  std::atomic<bool> dirty_{false};
  int wake_fd_ = -1;  // an eventfd, readable once the view turned dirty
};

// The ignore matcher of the repository (.gitignore, .murvelignore), or null.
std::shared_ptr<const gitignore::Matcher> load_gitignore(const stdfs::path& repo_root);

// A recursive inotify watcher. Directories created later are watched as they
// appear; directories for which `skip_dir` answers true are not entered.
// `on_file` runs on the watcher's thread with the absolute path of every file
// created, written, moved or deleted.
class Observer {
 public:
  using Callback = std::function<void(const std::string&)>;
  using SkipDir = std::function<bool(const stdfs::path&)>;
  Observer(stdfs::path root, Callback on_file, SkipDir skip_dir);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Throws std::system_error when inotify is unavailable.
  void start();
  void stop();
  // Waits for the thread to end; false when it had not ended in time (it is
  // then left to end on its own).
  bool join(double timeout_seconds);

 private:
  void add_tree(const stdfs::path& dir, bool report_files);
  void run();

  stdfs::path root_;
  Callback on_file_;
  SkipDir skip_dir_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<std::pair<int, stdfs::path>> watches_;  // watch descriptor -> directory
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs the live view until Ctrl+C ("Stopped.", then a normal return). The
// observer is stopped and the terminal restored whenever the loop ends.
void run_live_watcher(const stdfs::path& repo_root, const impact_index::ElementIndex& file_to_elements,
                      const impact_index::RuleIndex& file_to_rules, const Value& state_data, bool has_rules,
                      bool seed_diff, std::int64_t debounce, bool verbose = false);

// Reached only by the tests; not part of the module's surface.
namespace detail {

// Records one changed path (absolute or repository-relative) unless it lies
// outside the repository, in .git or .murvel, or is ignored.
void handle_event(const std::string& path, const stdfs::path& repo_root,
                  const impact_index::ElementIndex& file_to_elements, const impact_index::RuleIndex& file_to_rules,
                  MonitorState& monitor_state, const std::shared_ptr<const gitignore::Matcher>& gitignore);

}  // namespace detail

}  // namespace murvel::commands::monitor
