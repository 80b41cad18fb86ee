/*
 * Watches a repository and redraws the impact of changed files until Ctrl+C. An Observer thread
 * turns inotify events into paths, handle_event filters them, and MonitorState collects them under
 * a mutex. The main loop in run_live_watcher wakes on a timer or on the state's eventfd, looks for
 * a reset key and draws from a snapshot when the state is dirty. The Observer has to be started
 * before it can deliver anything, and stopped before it is joined.
 */
#include "murvel/commands/monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <iostream>
#include <system_error>

#include "murvel/bootstrap/tool_runner.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/worktree_list.hpp"
#include "murvel/services/cache_view.hpp"

namespace murvel::commands::monitor {

// ---------------------------------------------------------------------------
// State

MonitorState::MonitorState() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// eventfd may have failed in the constructor, which leaves a negative descriptor; the class then
// works without early wake-ups.
MonitorState::~MonitorState() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Sets the flag before the write, so a thread woken by the descriptor finds the state dirty. It
// takes no lock because reset and record call it while holding the mutex, so locking that mutex
// here would deadlock.
void MonitorState::mark_dirty() {
  dirty_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

// Returns on a change, on input if asked to watch it, or after 200 ms, so callers must check the
// state again. A change that arrives after the first test has already made the descriptor
// readable, and poll then returns at once.
void MonitorState::wait_for_change(bool watch_stdin) const {
  if (dirty()) return;
  // Ctrl+C ends the wait with EINTR when it reaches this thread; the slice
  // bounds the wait when the watcher's thread takes the signal instead.
  constexpr int SLICE_MS = 200;
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  // Without an eventfd this waits on standard input alone, or merely sleeps for the slice when the
  // count is 0.
  if (wake_fd_ < 0) {
    ::poll(fds + 1, watch_stdin ? 1 : 0, SLICE_MS);
    return;
  }
  ::poll(fds, watch_stdin ? 2 : 1, SLICE_MS);
  // Empties the counter, which otherwise would stay readable and end each later wait at once. The
  // dirty flag is untouched, so no change is lost.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
}

// Marks the state dirty after clearing, so the empty view is drawn and replaces the old list.
void MonitorState::reset() {
  std::lock_guard lock(mutex_);
  files_.clear();
  mark_dirty();
}

// Keeps paths in the order first seen. A path already listed returns false without marking the
// state dirty, so repeated writes to one file cause no further redraws.
bool MonitorState::record(const std::string& rel_path) {
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), rel_path) != files_.end()) return false;
  files_.push_back(rel_path);
  mark_dirty();
  return true;
}

// The flag is cleared under the same lock as the copy. A file recorded afterwards sets it again
// and gets its own redraw; clearing it outside the lock could drop that change.
std::vector<std::string> MonitorState::take_snapshot() {
  std::lock_guard lock(mutex_);
  dirty_ = false;
  return files_;
}

std::shared_ptr<const gitignore::Matcher> load_gitignore(const stdfs::path& repo_root) {
  return tool_runner::load_ignore_spec(repo_root);
}

namespace {

// The repository-relative form of `path`, or none outside the repository.
std::optional<std::string> relative_to_root(const std::string& path, const stdfs::path& repo_root) {
  std::string rel = worktree_list::normalize_filepath(path, repo_root);
  // Tests for ".." and "../" and not just for two leading dots, so a file named "..notes" still
  // counts as inside the repository.
  if (rel.empty() || rel[0] == '/' || rel == ".." || text::starts_with(rel, "../")) return std::nullopt;
  return rel;
}

bool in_private_dir(std::string_view rel) {
  for (std::string_view dir : {".git", ".murvel"}) {
    // The slash keeps similar names apart: ".git/index" is private, ".github/ci.yml" is not.
    if (rel == dir || text::starts_with(rel, std::string(dir) + "/")) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Called on the Observer's thread for live events and on the main thread when uncommitted files
// are seeded; record's lock makes the two safe together. Paths outside the repository, in private
// directories or ignored by gitignore are dropped. A null matcher ignores nothing.
void handle_event(const std::string& path, const stdfs::path& repo_root,
                  const impact_index::ElementIndex& file_to_elements, const impact_index::RuleIndex& file_to_rules,
                  MonitorState& monitor_state, const std::shared_ptr<const gitignore::Matcher>& gitignore) {
  (void)file_to_elements;  // the impact is computed when the view is drawn
  (void)file_to_rules;
  std::optional<std::string> rel = relative_to_root(path, repo_root);
  if (!rel || in_private_dir(*rel)) return;
  if (gitignore && gitignore->ignored(*rel)) return;
  monitor_state.record(*rel);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Observer

Observer::Observer(stdfs::path root, Callback on_file, SkipDir skip_dir)
    : root_(std::move(root)), on_file_(std::move(on_file)), skip_dir_(std::move(skip_dir)) {}

Observer::~Observer() {
  // A std::thread destroyed while joinable terminates the process, so after the stop signal the
  // thread is either joined or, if it has not finished, detached.
  stop();
  if (thread_.joinable()) {
    if (done_->load()) thread_.join();
    else thread_.detach();
  }
  // The descriptors stay open while a detached thread may still use them.
  if (!thread_.joinable() && done_->load()) {
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
  }
}

// Watches a directory and what lies below it, using a list of pending directories in place of
// recursion. Files already present are reported only on request: at start they are not changes,
// but in a directory that has just appeared they are.
void Observer::add_tree(const stdfs::path& dir, bool report_files) {
  constexpr std::uint32_t mask =
      IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
  std::vector<stdfs::path> pending{dir};
  while (!pending.empty()) {
    stdfs::path d = std::move(pending.back());
    pending.pop_back();
    // The root is watched whatever skip_dir says. Skipping a directory here also leaves out its
    // whole subtree, since its children are never listed.
    if (d != root_ && skip_dir_ && skip_dir_(d)) continue;
    // The watch is placed before the directory is listed, so a file created in between shows up in
    // the listing, as an event, or both. The reverse order would leave a gap.
    int wd = inotify_add_watch(inotify_fd_, d.c_str(), mask);
    if (wd < 0) continue;
    // inotify returns the same descriptor for a directory that is already watched. When a
    // directory a is renamed to b inside the tree, this replaces the stored path, and later events
    // are reported under b.
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return w.first == wd; });
    if (it != watches_.end()) it->second = d;
    else watches_.emplace_back(wd, d);
    std::error_code ec;
    for (stdfs::directory_iterator iter(d, ec), end; !ec && iter != end; iter.increment(ec)) {
      std::error_code type_ec;
      if (iter->is_directory(type_ec) && !iter->is_symlink(type_ec)) {
        pending.push_back(iter->path());
      } else if (report_files) {
        // Files created in a new directory before its watch was in place.
        try {
          on_file_(iter->path().string());
        } catch (const std::exception&) {
        }
      }
    }
  }
}

// Throws std::system_error when a descriptor cannot be made. The first scan finishes before the
// thread exists, and afterwards the thread alone extends the watch list, so that list needs no
// lock.
void Observer::start() {
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify");
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  add_tree(root_, false);
  // The thread holds its own copy of the pointer, so setting the flag at the end does not go
  // through the Observer.
  auto done = done_;
  thread_ = std::thread([this, done] {
    run();
    done->store(true);
  });
}

// Does nothing before start, and may be called more than once. The counter is never read back, so
// the descriptor stays readable and the thread cannot miss the signal.
void Observer::stop() {
  if (stop_fd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(stop_fd_, &one, sizeof one);
  (void)n;
}

// std::thread has no join with a timeout, so the flag is checked every 5 ms. On false the thread
// is still joinable, and the destructor deals with it.
bool Observer::join(double timeout_seconds) {
  if (!thread_.joinable()) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!done_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done_->load()) return false;
  thread_.join();
  return true;
}

void Observer::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before reading, so a stop request wins over events still in the queue.
    if (fds[1].revents) return;
    ssize_t len = read(inotify_fd_, buffer, sizeof buffer);
    if (len <= 0) continue;
    for (char* p = buffer; p < buffer + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Moves on before any of the `continue` statements below; the name's length is part of each
      // event's size.
      p += sizeof(inotify_event) + ev->len;
      // Events without a name concern the watched directory itself and not an entry in it.
      if (ev->len == 0) continue;
      auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return w.first == ev->wd; });
      if (it == watches_.end()) continue;
      // Copies the path out of the watch list before add_tree runs, as that call may grow the list
      // and invalidate the iterator.
      stdfs::path full = it->second / ev->name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(full, true);
        continue;
      }
      try {
        on_file_(full.string());
      } catch (const std::exception&) {
        // one bad event must not end the watch
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Drawing and keys

namespace {

// Draws the impact of the recorded changes (clearing the screen first on a
// terminal) and clears `dirty`.
void render(output::Console& console, MonitorState& monitor_state, const impact_index::ElementIndex& file_to_elements,
            const impact_index::RuleIndex& file_to_rules, const Value& state_data, bool has_rules,
            const stdfs::path& repo_root, bool verbose) {
  // Taken before the slow work, so a file that changes during the drawing marks the state dirty
  // again.
  std::vector<std::string> files = monitor_state.take_snapshot();
  console.clear();
  output::command_header("state impact --live", &console);
  if (files.empty()) {
    console.print("  [dim]No changes yet. Waiting for file changes...[/dim]");
    return;
  }
  impact_index::Impact impact = impact_index::analyze_plan_impact(files, file_to_elements, file_to_rules);
  impact_index::Suggestions s = impact_index::suggest_elements_for_unmapped(impact.unmapped_files, file_to_elements);
  // Merges suggested files into the elements already found. If an element has x.cpp and the
  // suggestion is w.cpp and x.cpp, the joined list is sorted and reduced to w.cpp, x.cpp. The sort
  // is needed because std::unique removes only neighbouring duplicates.
  for (const auto& [dot_path, suggested] : s.suggested) {
    auto it = std::find_if(impact.affected_elements.begin(), impact.affected_elements.end(),
                           [&key = dot_path](const auto& e) { return e.first == key; });
    if (it == impact.affected_elements.end()) {
      impact.affected_elements.emplace_back(dot_path, suggested);
    } else {
      it->second.insert(it->second.end(), suggested.begin(), suggested.end());
      std::sort(it->second.begin(), it->second.end());
      it->second.erase(std::unique(it->second.begin(), it->second.end()), it->second.end());
    }
  }
  impact.unmapped_files.assign(s.remaining.begin(), s.remaining.end());
  std::vector<std::pair<std::string, std::vector<std::string>>> facts;
  if (verbose) {
    std::string contents;
    for (const std::string& f : files) {
      // Files that cannot be read, such as deleted ones, are skipped. The first 64 KiB of each is
      // used; the cut may split a character, which the lossy decoding tolerates.
      if (auto data = fs::try_read(repo_root / f)) contents += text::decode_lossy(data->substr(0, 64 * 1024)) + "\n";
    }
    std::vector<std::string> keys;
    for (const auto& [dot_path, fs_] : impact.affected_elements) keys.push_back(dot_path);
    facts = impact_index::filter_facts_by_tokens(impact_index::tokenize(contents), keys, state_data);
  }
  cache_views::ImpactView view;
  view.header =
      "Live impact \u2014 " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") + " changed";
  view.verbose = verbose;
  // Points at a local vector, which is declared outside the verbose block so that it lives until
  // the view is rendered.
  view.relevant_facts = verbose ? &facts : nullptr;
  cache_views::render_impact(console, cache_view::impact_rows(impact), has_rules, view);
}

// True when 'r' or 'R' was typed since the last call. Never blocks.
bool check_stdin_for_reset() {
  bool reset = false;
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A poll with no timeout precedes each read, since the read itself could block. Other keys are
    // consumed and dropped, and several 'r' presses count as one reset.
    if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return reset;
    char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return reset;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'r' || buf[i] == 'R') reset = true;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The watcher

namespace {

// Puts standard input back into its saved mode when the watcher ends.
struct TerminalGuard {
  std::optional<termios> saved;
  // Becomes true once the changed mode is in force, so restore does nothing if the mode was never
  // changed and nothing when called again.
  bool set = false;
  void restore() {
    if (set && saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &*saved);
    set = false;
  }
};

}  // namespace

void run_live_watcher(const stdfs::path& repo_root, const impact_index::ElementIndex& file_to_elements,
                      const impact_index::RuleIndex& file_to_rules, const Value& state_data, bool has_rules,
                      bool seed_diff, std::int64_t debounce, bool verbose) {
  MonitorState monitor_state;
  // Converts milliseconds to seconds and treats a negative value as 0: 250 gives 0.25, -5 gives 0.
  double debounce_sec = static_cast<double>(std::max<std::int64_t>(debounce, 0)) / 1000.0;
  auto gitignore = load_gitignore(repo_root);
  auto handle = [&](const std::string& path) {
    detail::handle_event(path, repo_root, file_to_elements, file_to_rules, monitor_state, gitignore);
  };
  auto skip_dir = [&](const stdfs::path& dir) {
    std::optional<std::string> rel = relative_to_root(dir.string(), repo_root);
    if (!rel) return true;
    if (in_private_dir(*rel)) return true;
    // The form with a trailing slash is tried too, because a gitignore pattern such as "build/"
    // matches directories only.
    return gitignore && (gitignore->ignored(*rel + "/") || gitignore->ignored(*rel));
  };
  Observer observer(repo_root, handle, skip_dir);
  try {
    observer.start();
  } catch (const std::system_error& e) {
    char self[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string running = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("murvel");
    cli::echo(std::string("Error: live monitoring requires the kernel's file-system notifications (inotify), which "
                          "are not available here: ") +
                  e.what() + "\nRaise fs.inotify.max_user_instances or run without --live.\n(Running from: " + running +
                  ")",
              true);
    throw cli::Exit{1};
  }
  cli::InterruptScope interrupts;
  TerminalGuard terminal;
  output::Console console = output::make_console();
  // The terminal is restored between stop and join, so the user has a normal prompt mode back even
  // if the thread takes the full 5 seconds.
  auto cleanup = [&] {
    observer.stop();
    terminal.restore();
    observer.join(5.0);
  };
  try {
    if (seed_diff) {
      // Seeding happens while the Observer is already running, so an edit in between is not
      // missed; a file seen by both is recorded once.
      for (const std::string& rel : worktree_list::get_uncommitted_files(repo_root)) handle((repo_root / rel).string());
    }
    output::command_header("state impact --live", &console);
    console.print("  [dim]Watching " + output::escape(repo_root.string()) + " for file changes...[/dim]");
    console.print("  [dim]" + std::to_string(file_to_elements.size()) + " files tracked across map[/dim]");
    if (has_rules) console.print("  [dim]Rules loaded from murvelrules[/dim]");
    bool is_tty = isatty(STDIN_FILENO) != 0;
    console.print(is_tty ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]" : "  [dim]Press Ctrl+C to stop.[/dim]");
    console.print();
    if (is_tty) {
      termios attrs{};
      if (tcgetattr(STDIN_FILENO, &attrs) == 0) {
        terminal.saved = attrs;
        termios cbreak = attrs;
        // Keys now arrive without Enter and are not echoed. ISIG is left alone, so Ctrl+C still
        // raises its signal.
        cbreak.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        cbreak.c_cc[VMIN] = 1;
        cbreak.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &cbreak) == 0) terminal.set = true;
      }
    }
    for (;;) {
      // A zero interval waits for the next change instead of spinning.
      if (debounce_sec > 0) cli::sleep_for(debounce_sec);
      else monitor_state.wait_for_change(is_tty);
      // Ends the loop by throwing cli::Interrupted, which is caught below as the normal way out.
      cli::check_interrupt();
      // Comes before the dirty test, so a reset is drawn in the same turn. Changes that gather
      // during one interval share one redraw.
      if (check_stdin_for_reset()) monitor_state.reset();
      if (monitor_state.dirty()) {
        render(console, monitor_state, file_to_elements, file_to_rules, state_data, has_rules, repo_root, verbose);
      }
    }
  } catch (const cli::Interrupted&) {
    console.print("\n  [dim]Stopped.[/dim]");
    cleanup();
    return;
  } catch (...) {
    cleanup();
    throw;
  }
}

}  // namespace murvel::commands::monitor
