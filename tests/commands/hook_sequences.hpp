// Walks sequences of what a user does to a checkout's hooks (`murvel setup
// hooks` and `setup ensure`, `lefthook install` and `uninstall`, `chmod +x`
// and `-x` on a hook of theirs, commits, `murvel setup remove`, in the plain
// layout core.hooksPath set to another folder and unset, and in lefthook's
// murvel's key taken out of lefthook.yml by hand, murvel's command renamed
// there by hand, and the lefthook.yml of another clone's `murvel setup
// remove` pulled) with real git and the pinned
// lefthook, and checks after every step what a user relies on:
//   - runs: at a commit, each hook of the user's that is executable runs once
//     (wherever murvel or lefthook set it aside), and one that is not never
//     runs; husky runs its hooks through sh whatever their mode, and a hook
//     lefthook set aside for a hook of the user's own lefthook configuration
//     runs no more (lefthook runs its own commands there, murvel or not);
//   - gate: in a checkout murvel governs, each commit runs murvel's gate and
//     its post-commit step once (one skip said, one skip line logged), or the
//     commit says why not (where the step did not run, the next sync does);
//   - doctor: the doctor's verdict on the git hooks before a commit agrees
//     with what the commit ran: a pass means all of the above held, a
//     failure that something did not; a hook of the user's that lefthook
//     set aside (`<hook>.old`) and that did not run is named by the doctor,
//     and by the commit or the next sync;
//   - remove: once murvel is removed and lefthook's hooks are gone, every
//     hook of the user's is back at its name with its bytes and its mode (a
//     link whose target is gone, which `lefthook uninstall` leaves set
//     aside, once the user ran the `mv -i` that remove named), nothing of
//     murvel's is left in the hooks, in git's own folder and the one
//     core.hooksPath names, and lefthook's configuration is the user's again.
// A sequence is written as one line (see parse_sequence), which a failure
// prints, so that a sequence found by a random walk becomes a fixed case.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel::testing::sequences {

namespace seq_fs = std::filesystem;

// Lefthook: lefthook's configuration lists the team's own pre-commit
// commands; LefthookPost: its post-commit commands too.
enum class Layout { Plain, HooksPath, Husky, Lefthook, LefthookPost };

// What the user's hook of a name is when the walk starts.
enum class Kind {
  None,       // no hook
  Shell,      // a shell hook murvel puts its block into
  ShellExit,  // a shell hook with a top-level `exit`: chained
  Program,    // a program in another language (perl): chained
  Link,       // a link to a tracked script: chained
  Off,        // a shell hook that is not executable: git skips it
  Broken,     // a link whose target is gone: git skips it
};

// Unkey: murvel's key (commit-msg or post-commit) taken out of lefthook.yml
// by hand; Rename: murvel's command there renamed by hand, what it runs
// kept; PullRemove: lefthook.yml as another clone's `murvel setup remove`
// gave it back, pulled.
enum class Op {
  Setup,
  Ensure,
  LefthookInstall,
  LefthookUninstall,
  On,
  Off,
  Commit,
  Remove,
  HooksPath,
  Unkey,
  Rename,
  PullRemove
};

struct Step {
  Op op;
  // On and Off: the hook of the user's whose mode changes; HooksPath: the
  // folder core.hooksPath is set to (".githooks", or husky's ".husky/_"),
  // none to unset it; Unkey and Rename: the key.
  std::string hook;
};

struct Sequence {
  Layout layout = Layout::Plain;
  std::vector<std::pair<std::string, Kind>> hooks;
  std::vector<Step> steps;
};

inline const std::vector<std::pair<Layout, std::string>>& layout_words() {
  static const std::vector<std::pair<Layout, std::string>> words = {{Layout::Plain, "plain"},
                                                                    {Layout::HooksPath, "hookspath"},
                                                                    {Layout::Husky, "husky"},
                                                                    {Layout::Lefthook, "lefthook"},
                                                                    {Layout::LefthookPost, "lefthook-post"}};
  return words;
}
inline const std::vector<std::pair<Kind, std::string>>& kind_words() {
  static const std::vector<std::pair<Kind, std::string>> words = {
      {Kind::None, "none"}, {Kind::Shell, "shell"}, {Kind::ShellExit, "exit"}, {Kind::Program, "program"},
      {Kind::Link, "link"}, {Kind::Off, "off"},     {Kind::Broken, "broken"}};
  return words;
}
inline const std::vector<std::pair<Op, std::string>>& op_words() {
  static const std::vector<std::pair<Op, std::string>> words = {{Op::Setup, "setup"},
                                                                {Op::Ensure, "ensure"},
                                                                {Op::LefthookInstall, "lefthook-install"},
                                                                {Op::LefthookUninstall, "lefthook-uninstall"},
                                                                {Op::On, "+x"},
                                                                {Op::Off, "-x"},
                                                                {Op::Commit, "commit"},
                                                                {Op::Remove, "remove"},
                                                                {Op::HooksPath, "hookspath"},
                                                                {Op::Unkey, "unkey"},
                                                                {Op::Rename, "rename"},
                                                                {Op::PullRemove, "pull-remove"}};
  return words;
}

template <typename T>
std::string word_of(const std::vector<std::pair<T, std::string>>& words, T value) {
  for (const auto& [v, w] : words)
    if (v == value) return w;
  return "?";
}
template <typename T>
T value_of(const std::vector<std::pair<T, std::string>>& words, const std::string& word) {
  for (const auto& [v, w] : words)
    if (w == word) return v;
  throw std::invalid_argument("unknown word in a sequence: " + word);
}

// The hooks a layout's walks give the user: murvel's two, and under lefthook
// the commit-msg hook, which lefthook sets aside for murvel's gate command.
inline bool with_lefthook(Layout layout) { return layout == Layout::Lefthook || layout == Layout::LefthookPost; }

inline bool is_link(Kind kind) { return kind == Kind::Link || kind == Kind::Broken; }

inline std::vector<std::string> hook_names(Layout layout) {
  if (with_lefthook(layout)) return {"pre-commit", "commit-msg", "post-commit"};
  return {"pre-commit", "post-commit"};
}

// The hooks lefthook's configuration lists for the team's own commands.
inline std::vector<std::string> lefthook_keys(Layout layout) {
  if (layout == Layout::LefthookPost) return {"pre-commit", "post-commit"};
  if (layout == Layout::Lefthook) return {"pre-commit"};
  return {};
}

// A link whose target is gone, at a hook name that lefthook writes, makes
// `lefthook install` fail ("could not add the hook"), with murvel or
// without. The walks give it where lefthook does not meet it: git skips it,
// and so does husky's runner.
inline bool broken_link_fits(Layout layout, const std::string& hook) {
  if (layout == Layout::Plain || layout == Layout::HooksPath || layout == Layout::Husky) return true;
  return layout == Layout::Lefthook && hook == "post-commit";
}

// "lefthook pre-commit=shell post-commit=link | setup commit +x:post-commit remove".
inline std::string sequence_line(const Sequence& s, std::size_t steps = std::string::npos) {
  std::string out = word_of(layout_words(), s.layout);
  for (const auto& [name, kind] : s.hooks) out += " " + name + "=" + word_of(kind_words(), kind);
  out += " |";
  for (std::size_t i = 0; i < s.steps.size() && i < steps; ++i) {
    out += " " + word_of(op_words(), s.steps[i].op);
    if (!s.steps[i].hook.empty()) out += ":" + s.steps[i].hook;
  }
  return out;
}

inline Sequence parse_sequence(const std::string& line) {
  Sequence s;
  const std::size_t bar = line.find('|');
  if (bar == std::string::npos) throw std::invalid_argument("a sequence needs '|': " + line);
  std::vector<std::string> head = text::split_ws(line.substr(0, bar));
  if (head.empty()) throw std::invalid_argument("a sequence needs its layout: " + line);
  s.layout = value_of(layout_words(), head[0]);
  for (std::size_t i = 1; i < head.size(); ++i) {
    const std::size_t eq = head[i].find('=');
    if (eq == std::string::npos) throw std::invalid_argument("a hook needs name=kind: " + head[i]);
    s.hooks.emplace_back(head[i].substr(0, eq), value_of(kind_words(), head[i].substr(eq + 1)));
  }
  for (const std::string& word : text::split_ws(line.substr(bar + 1))) {
    const std::size_t colon = word.find(':');
    Step step{value_of(op_words(), word.substr(0, colon)), colon == std::string::npos ? "" : word.substr(colon + 1)};
    s.steps.push_back(step);
  }
  return s;
}

// A random sequence of `length` steps for `layout`, ending with murvel's
// removal (and lefthook's, where it stands) so that every walk checks it.
inline Sequence random_sequence(std::mt19937& rng, Layout layout, int length) {
  Sequence s;
  s.layout = layout;
  auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  std::vector<Kind> all = {Kind::None, Kind::Shell, Kind::ShellExit, Kind::Program,
                           Kind::Link, Kind::Off,   Kind::Broken};
  // husky runs its hooks through sh: a program in another language is none of its.
  if (layout == Layout::Husky) all.erase(std::find(all.begin(), all.end(), Kind::Program));
  std::vector<std::string> users;  // the hooks whose mode a step may change
  bool any = false;
  while (!any) {
    s.hooks.clear();
    users.clear();
    for (const std::string& name : hook_names(layout)) {
      std::vector<Kind> kinds = all;
      if (!broken_link_fits(layout, name)) kinds.pop_back();
      s.hooks.emplace_back(name, kinds[static_cast<std::size_t>(pick(static_cast<int>(kinds.size())))]);
      any = any || s.hooks.back().second != Kind::None;
      if (s.hooks.back().second != Kind::None && s.hooks.back().second != Kind::Broken) users.push_back(name);
    }
  }
  // Weights: commits most, then setups and modes; lefthook's steps in its layout.
  std::vector<std::pair<Op, int>> weights = {{Op::Commit, 8}, {Op::Setup, 4}, {Op::Ensure, 1},
                                             {Op::On, 3},     {Op::Off, 2},   {Op::Remove, 1}};
  if (with_lefthook(layout)) {
    weights.emplace_back(Op::LefthookInstall, 3);
    weights.emplace_back(Op::LefthookUninstall, 1);
    weights.emplace_back(Op::Unkey, 1);
    weights.emplace_back(Op::Rename, 1);
    weights.emplace_back(Op::PullRemove, 1);
  }
  // The team moves the hooks to another folder (or back to git's own).
  if (layout == Layout::Plain) weights.emplace_back(Op::HooksPath, 2);
  if (users.empty()) weights.erase(weights.begin() + 3, weights.begin() + 5);  // no mode to change
  int total = 0;
  for (const auto& w : weights) total += w.second;
  for (int i = 0; i < length; ++i) {
    int at = pick(total);
    Op op = Op::Commit;
    for (const auto& [o, w] : weights) {
      if (at < w) {
        op = o;
        break;
      }
      at -= w;
    }
    Step step{op, ""};
    if (op == Op::On || op == Op::Off)
      step.hook = users[static_cast<std::size_t>(pick(static_cast<int>(users.size())))];
    if (op == Op::HooksPath) {
      std::string now;
      for (const Step& before : s.steps)
        if (before.op == Op::HooksPath) now = before.hook;
      if (now.empty()) step.hook = pick(2) == 0 ? ".githooks" : ".husky/_";
    }
    if (op == Op::Unkey || op == Op::Rename) step.hook = pick(2) == 0 ? "commit-msg" : "post-commit";
    s.steps.push_back(step);
  }
  s.steps.push_back({Op::Remove, ""});
  if (with_lefthook(layout)) s.steps.push_back({Op::LefthookUninstall, ""});
  return s;
}

// The lefthook program the conformance package pinned (its native program,
// not npm's node wrapper), or nothing when the package is not installed.
inline std::optional<seq_fs::path> pinned_lefthook() {
  const seq_fs::path modules = seq_fs::path(MURVEL_SOURCE_DIR) / "tests/conformance/lefthook/node_modules";
  std::error_code ec;
  if (!seq_fs::is_directory(modules, ec)) return std::nullopt;
  for (const auto& entry : seq_fs::directory_iterator(modules, ec)) {
    const seq_fs::path program = entry.path() / "bin/lefthook";
    if (entry.path().filename().string().rfind("lefthook-", 0) == 0 && ::access(program.c_str(), X_OK) == 0)
      return program;
  }
  return std::nullopt;
}

// What husky v9 generates in .husky/_: one wrapper per git hook that runs
// .husky/<hook> through the runner "h", which runs it with `sh -e`.
inline constexpr const char* kSeqHuskyWrapper = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
inline constexpr const char* kSeqHuskyRunner =
    "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n[ ! -f \"$s\" ] && exit 0\n"
    "sh -e \"$s\" \"$@\"\nc=$?\n[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\nexit $c\n";

// The lefthook configuration of the walks, whose commands write `log` to
// the run log: the team's own pre-commit lint (and, for LefthookPost, a
// post-commit note).
inline std::string lefthook_yml(Layout layout, const std::string& log) {
  std::string out = "pre-commit:\n  commands:\n    lint:\n      run: echo lefthook-lint >> " + log + "\n";
  if (layout == Layout::LefthookPost)
    out += "post-commit:\n  commands:\n    note:\n      run: echo lefthook-note >> " + log + "\n";
  return out;
}

// What walks went through, for a long run's report.
struct Tally {
  int sequences = 0, steps = 0, commits = 0;
  // Commits by the doctor's verdict on the git hooks before them.
  std::map<std::string, int> verdicts;
  // The doctor's words where a commit did not run all it would have (a hook
  // of the user's, the gate or the step), each once with how often.
  std::map<std::string, int> named;
  std::string report() const {
    std::ostringstream out;
    out << sequences << " sequences, " << steps << " steps, " << commits << " commits; doctor before them:";
    for (const auto& [v, n] : verdicts) out << " " << v << " " << n;
    for (const auto& [words, n] : named) out << "\n  " << n << "x not all ran, named: " << words;
    return out.str();
  }
};

// One walk: the checkout, the user's hooks as they stand in the model, and
// what each step must leave.
class Walk {
 public:
  explicit Walk(const Sequence& sequence, std::optional<seq_fs::path> lefthook = std::nullopt, Tally* tally = nullptr)
      : s_(sequence), lefthook_(std::move(lefthook)), tally_(tally) {
    if (tally_) ++tally_->sequences;
    seq_fs::create_directories(bin_.path());
    seq_fs::create_symlink(MURVEL_BINARY, bin_.path() / "murvel");
    if (lefthook_) seq_fs::create_symlink(*lefthook_, bin_.path() / "lefthook");
    runs_ = repo_.home() / "runs.log";
    make_checkout();
  }

  // Runs every step, checking after each; the first broken rule fails the
  // test with the sequence up to that step and what was seen.
  void run() {
    for (std::size_t i = 0; i < s_.steps.size(); ++i) {
      step_ = i;
      if (tally_) ++tally_->steps;
      do_step(s_.steps[i]);
      if (::testing::Test::HasFatalFailure() || failed_) return;
    }
  }

  bool failed() const { return failed_; }

 private:
  struct UserHook {
    std::string name;
    Kind kind;
    std::string bytes;   // its text, or for a link the link's target
    bool exec = false;   // its mode as the user set it
    std::string marker;  // the line it writes to the run log
  };

  seq_fs::path hooks_dir() const {
    if (s_.layout == Layout::HooksPath) return repo_.root() / ".githooks";
    if (s_.layout == Layout::Husky) return repo_.root() / ".husky";
    return repo_.root() / ".git/hooks";
  }

  process::Result run_in(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}) const {
    process::Options options;
    options.pass_murvel_env = true;
    options.cwd = repo_.root().string();
    options.timeout = testing::PROGRAM_BOUND;
    options.env_set.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
    options.env_set.emplace_back("COLUMNS", "1000");
    options.env_set.emplace_back("NO_COLOR", "1");
    for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) options.env_set.emplace_back(who, "Tess");
    for (const char* who : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
      options.env_set.emplace_back(who, "tess@example.com");
    for (const auto& [k, v] : env) options.env_set.emplace_back(k, v);
    options.env_unset = {"MURVEL_HOOK_BLOCK", "LEFTHOOK",         "LEFTHOOK_BIN",    "LEFTHOOK_CONFIG",
                         "LEFTHOOK_EXCLUDE",  "SKIP_ATTESTATION", "LEFTHOOK_VERBOSE"};
    return process::run(argv, options);
  }

  void make_checkout() {
    repo_.write("README.md", "seed\n");
    if (with_lefthook(s_.layout)) repo_.write("lefthook.yml", lefthook_yml(s_.layout, runs_.string()));
    if (s_.layout == Layout::HooksPath) repo_.git({"config", "core.hooksPath", ".githooks"});
    if (s_.layout == Layout::Husky) {
      husky_wrappers();
      repo_.git({"config", "core.hooksPath", ".husky/_"});
    }
    seq_fs::create_directories(hooks_dir());
    for (const auto& [name, kind] : s_.hooks) {
      if (kind == Kind::None) continue;
      UserHook h{name, kind, "", kind != Kind::Off && kind != Kind::Broken, "user-hook " + name};
      const std::string log = "echo '" + h.marker + "' >> '" + runs_.string() + "'\n";
      const seq_fs::path at = hooks_dir() / name;
      switch (kind) {
        case Kind::Shell:
        case Kind::Off:
          h.bytes = "#!/bin/sh\n" + log;
          break;
        case Kind::ShellExit:
          h.bytes = "#!/bin/sh\n" + log + "exit 0\n";
          break;
        case Kind::Program:
          h.bytes = "#!/usr/bin/perl\nopen(my $f, '>>', '" + runs_.string() + "') or die;\nprint $f \"" + h.marker +
                    "\\n\";\n";
          break;
        case Kind::Link:
        case Kind::Broken: {
          // A broken link's script was deleted since: nothing is there.
          if (kind == Kind::Link) write_mode(repo_.root() / "tools" / name, "#!/bin/sh\n" + log, 0755);
          h.bytes = (at.parent_path().lexically_relative(repo_.root()) == ".git/hooks" ? "../../tools/" : "../tools/") +
                    name + (kind == Kind::Broken ? ".gone" : "");
          seq_fs::create_symlink(h.bytes, at);
          break;
        }
        case Kind::None:
          break;
      }
      if (!is_link(kind)) write_mode(at, h.bytes, h.exec ? 0755 : 0644);
      hooks_.push_back(h);
    }
    repo_.commit_all("seed");
    if (with_lefthook(s_.layout)) user_config_ = repo_.read("lefthook.yml");
  }

  void husky_wrappers() const {
    for (const char* hook : {"pre-commit", "post-commit", "commit-msg"})
      write_mode(repo_.root() / ".husky/_" / hook, kSeqHuskyWrapper, 0755);
    write_mode(repo_.root() / ".husky/_/h", kSeqHuskyRunner, 0755);
    write_file(repo_.root() / ".husky/_/.gitignore", "*\n");
  }

  static void write_mode(const seq_fs::path& path, const std::string& text, mode_t mode) {
    seq_fs::create_directories(path.parent_path());
    write_file(path, text);
    seq_fs::permissions(path, static_cast<seq_fs::perms>(mode));
  }

  // --- the steps ----------------------------------------------------------------

  void do_step(const Step& step) {
    switch (step.op) {
      case Op::Setup:
        setup({"setup", "hooks"});
        break;
      case Op::Ensure:
        setup({"setup", "ensure", "--agent", "claude-code"});
        break;
      case Op::LefthookInstall:
        lefthook_step("install");
        break;
      case Op::LefthookUninstall:
        lefthook_step("uninstall");
        break;
      case Op::On:
      case Op::Off:
        chmod(step.hook, step.op == Op::On);
        break;
      case Op::Commit:
        commit();
        break;
      case Op::Remove:
        remove();
        break;
      case Op::HooksPath:
        hooks_path(step.hook);
        break;
      case Op::Unkey:
        unkey(step.hook);
        break;
      case Op::Rename:
        rename(step.hook);
        break;
      case Op::PullRemove:
        pull_remove();
        break;
    }
  }

  void setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"murvel"};
    argv.insert(argv.end(), args.begin(), args.end());
    const process::Result r = run_in(argv);
    said_ = r.out + r.err;
    // A hook murvel cannot chain is a refusal that names the way out; any
    // other failure is a fault.
    if (r.exit_code != 0 && said_.find("cannot chain") == std::string::npos &&
        said_.find("cannot set aside") == std::string::npos)
      return fail("setup failed (exit " + std::to_string(r.exit_code) + ")");
    config_changed();
    check_always();
  }

  void lefthook_step(const std::string& verb) {
    if (!with_lefthook(s_.layout)) return;
    if (!lefthook_) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook)";
    const process::Result r = run_in({"lefthook", verb});
    said_ = r.out + r.err;
    if (r.exit_code != 0) return fail("lefthook " + verb + " failed (exit " + std::to_string(r.exit_code) + ")");
    lefthook_installed_ = verb == "install";
    check_always();
    if (!governed() && !lefthook_installed_) check_removed();
  }

  void chmod(const std::string& name, bool on) {
    UserHook* h = hook_named(name);
    if (!h || h->kind == Kind::Broken) return;  // a link to nothing has no mode to change
    const std::vector<seq_fs::path> where = places_of(*h);
    if (where.size() != 1) return fail("the user's " + name + " is in " + std::to_string(where.size()) + " places");
    seq_fs::path target = where.front();
    if (seq_fs::is_symlink(seq_fs::symlink_status(target))) target = repo_.root() / "tools" / name;
    const seq_fs::perms x = seq_fs::perms::owner_exec | seq_fs::perms::group_exec | seq_fs::perms::others_exec;
    seq_fs::permissions(target, x, on ? seq_fs::perm_options::add : seq_fs::perm_options::remove);
    h->exec = on;
    said_.clear();
    check_always();
  }

  void commit() {
    const std::string file = "f" + std::to_string(step_) + ".txt";
    write_file(repo_.root() / file, file + "\n");
    repo_.git({"add", file});
    std::string doctor;
    const bool governed = this->governed();
    if (governed) doctor = doctor_verdict();
    lefthook_sees_config();
    const std::string before = text::strip(repo_.git({"rev-parse", "HEAD"}));
    write_file(runs_, "");
    const process::Result r = run_in({"git", "commit", "-q", "-m", "change " + file}, {{"SKIP_ATTESTATION", "1"}});
    said_ = r.out + r.err;
    const std::string head = text::strip(repo_.git({"rev-parse", "HEAD"}));
    if (r.exit_code != 0 || head == before) return fail("the commit did not land");
    const std::map<std::string, int> ran = runs();
    bool all_held = true;
    std::vector<std::string> set_aside_not_run;
    for (const UserHook& h : hooks_) {
      const int n = ran.count(h.marker) ? ran.at(h.marker) : 0;
      const bool due = runs_now(h);
      if (n > 1) return fail("the user's " + h.name + " ran " + std::to_string(n) + " times");
      if (!due && n == 1)
        return fail("the user's " + h.name + " ran, though it is not due (not executable, or lefthook's)");
      if (due && n == 0) {
        all_held = false;
        if (doctor == "PASS") return fail("the user's " + h.name + " did not run, and the doctor passed");
        const std::vector<seq_fs::path> where = places_of(h);
        if (where.size() == 1 && where.front().filename() == h.name + ".old")
          set_aside_not_run.push_back(where.front().filename().string());
      }
    }
    // lefthook's own commands run once per commit while its hooks are there.
    for (const std::string& key : lefthook_keys(s_.layout)) {
      const std::string marker = key == "pre-commit" ? "lefthook-lint" : "lefthook-note";
      const int n = ran.count(marker) ? ran.at(marker) : 0;
      if (n != (lefthook_installed_ ? 1 : 0))
        return fail("lefthook's own " + key + " command ran " + std::to_string(n) + " times");
    }
    if (governed) all_held = check_gate(head, doctor) && all_held;
    if (failed_) return;
    // A hook of the user's that lefthook set aside and that nothing ran is
    // named: by the doctor, and by the commit or the next sync.
    for (const std::string& old : set_aside_not_run) {
      if (governed && said_.find("sync hooks") == std::string::npos && doctor_row_.find(old) == std::string::npos)
        return fail("the user's " + old + " did not run, and the doctor does not name it");
      if (governed && said_.find(".git/hooks/" + old) == std::string::npos) {
        const process::Result sync = run_in({"murvel", "sync"});
        said_ += "\n  (the next sync:)\n" + sync.out + sync.err;
        if (said_.find(".git/hooks/" + old) == std::string::npos)
          return fail("the user's " + old + " did not run, and neither the commit nor the next sync names it");
      }
    }
    // lefthook writing its hooks again during the commit ("sync hooks")
    // changes what the doctor looked at.
    if (governed && all_held && doctor == "FAIL" && said_.find("sync hooks") == std::string::npos)
      return fail("the doctor failed the hooks, yet the commit ran all it should");
    if (tally_) {
      ++tally_->commits;
      ++tally_->verdicts[governed ? doctor : "(not governed)"];
      if (!all_held) ++tally_->named[shown_row()];
    }
    check_always();
  }

  void remove() {
    const process::Result r = run_in({"murvel", "setup", "remove", "--yes"});
    said_ = r.out + r.err;
    if (r.exit_code != 0) return fail("remove failed (exit " + std::to_string(r.exit_code) + ")");
    // The way back of a broken link that lefthook uninstall leaves set aside.
    for (const UserHook& h : hooks_)
      if (h.kind == Kind::Broken && said_.find(mv_back(h)) != std::string::npos) told_mv_.push_back(h.name);
    config_changed();
    check_always();
    if (!lefthook_installed_) check_removed();
  }

  // The team moves its hooks to `folder` (core.hooksPath; none: unset it),
  // leaving git's own folder, the user's hooks included, as it is.
  void hooks_path(const std::string& folder) {
    if (s_.layout != Layout::Plain) return;
    if (folder.empty()) {
      repo_.git({"config", "--unset", "core.hooksPath"});
    } else {
      if (folder == ".husky/_") husky_wrappers();
      repo_.git({"config", "core.hooksPath", folder});
    }
    hooks_path_ = folder;
    said_.clear();
    check_always();
  }

  // The `mv -i` that puts the set-aside broken link `h` back at its name.
  std::string mv_back(const UserHook& h) const {
    return "mv -i .git/hooks/" + h.name + ".old .git/hooks/" + h.name + " puts it back";
  }

  // murvel's key `key` taken out of lefthook.yml by hand: its line, noted as
  // murvel's, and every line under it. Nothing when it is not there.
  void unkey(const std::string& key) {
    if (!with_lefthook(s_.layout)) return;
    const seq_fs::path config = repo_.root() / "lefthook.yml";
    std::string kept;
    bool dropping = false, dropped = false;
    for (const std::string& line : text::splitlines(read_file(config))) {
      if (!line.empty() && line[0] != ' ')
        dropping = line.rfind(key + ":", 0) == 0 && line.find("# added by murvel") != std::string::npos;
      if (dropping) {
        dropped = true;
        continue;
      }
      kept += line + "\n";
    }
    said_.clear();
    if (!dropped) return;
    write_file(config, kept);
    config_changed();
    check_always();
  }

  // murvel's command at `key` renamed in lefthook.yml by hand, what it runs
  // kept: "~murvel" under that hook becomes "murvel-<key>". Nothing when it
  // is not there.
  void rename(const std::string& key) {
    if (!with_lefthook(s_.layout)) return;
    const seq_fs::path config = repo_.root() / "lefthook.yml";
    std::string kept;
    bool in_hook = false, renamed = false;
    for (const std::string& line : text::splitlines(read_file(config))) {
      if (!line.empty() && line[0] != ' ') in_hook = line.rfind(key + ":", 0) == 0;
      const std::size_t at = line.find("\"~murvel\":");
      if (in_hook && !renamed && at != std::string::npos) {
        kept += line.substr(0, at) + "murvel-" + key + ":\n";
        renamed = true;
        continue;
      }
      kept += line + "\n";
    }
    said_.clear();
    if (!renamed) return;
    write_file(config, kept);
    config_changed();
    check_always();
  }

  // Another clone's `murvel setup remove`, committed and pulled here:
  // lefthook.yml is the user's again.
  void pull_remove() {
    if (!with_lefthook(s_.layout)) return;
    write_file(repo_.root() / "lefthook.yml", user_config_);
    said_.clear();
    config_changed();
    check_always();
  }

  // --- what the model expects -------------------------------------------------------

  // Whether murvel governs the checkout: its configuration is there.
  bool governed() const { return seq_fs::exists(repo_.root() / ".murvel/.platform/config.yaml"); }

  UserHook* hook_named(const std::string& name) {
    for (UserHook& h : hooks_)
      if (h.name == name) return &h;
    return nullptr;
  }

  // Whether the user's hook is due to run at a commit now.
  bool runs_now(const UserHook& h) const {
    // lefthook sets aside a hook whose name its configuration lists for the
    // user's own commands, and runs its commands in its stead.
    const std::vector<std::string> keys = lefthook_keys(s_.layout);
    if (lefthook_installed_ && std::find(keys.begin(), keys.end(), h.name) != keys.end()) return false;
    // git runs the folder core.hooksPath names, not the user's.
    if (!hooks_path_.empty()) return false;
    if (h.kind == Kind::Broken) return false;
    if (s_.layout == Layout::Husky) return true;
    return h.exec;
  }

  // The files in the hooks folder that hold the user's hook (for a link: the
  // links to its script).
  std::vector<seq_fs::path> places_of(const UserHook& h) const {
    std::vector<seq_fs::path> out;
    std::error_code ec;
    for (const auto& entry : seq_fs::directory_iterator(hooks_dir(), ec)) {
      const seq_fs::path p = entry.path();
      if (seq_fs::is_symlink(seq_fs::symlink_status(p))) {
        if (is_link(h.kind) && seq_fs::read_symlink(p).string() == h.bytes) out.push_back(p);
      } else if (seq_fs::is_regular_file(p) && !is_link(h.kind)) {
        if (read_file(p).find(h.marker) != std::string::npos) out.push_back(p);
      }
    }
    return out;
  }

  std::map<std::string, int> runs() const {
    std::map<std::string, int> out;
    if (!seq_fs::exists(runs_)) return out;
    for (const std::string& line : text::splitlines(read_file(runs_)))
      if (!line.empty()) ++out[line];
    return out;
  }

  // The git hooks row's verdict: PASS, WARN or FAIL.
  std::string doctor_verdict() {
    const process::Result r = run_in({"murvel", "setup", "doctor"});
    for (const std::string& line : text::splitlines(r.out)) {
      if (line.find("git hooks") == std::string::npos || line.find("git hooks") > 8) continue;
      doctor_row_ = line;
      for (const char* verdict : {"PASS", "WARN", "FAIL"})
        if (line.find(verdict) != std::string::npos) return verdict;
    }
    doctor_row_ = r.out;
    return "?";
  }

  // murvel's gate and step at the commit `head`: one skip said and logged,
  // or a word that says why not. Whether both ran.
  bool check_gate(const std::string& head, const std::string& doctor) {
    const int said = times(said_, "Attestation skipped (SKIP_ATTESTATION=1)");
    const int logged = skip_lines(head);
    const bool told = said_.find("[murvel] Commit not gated") != std::string::npos ||
                      said_.find("[murvel] Commits not") != std::string::npos;
    if (said > 1) fail("the gate ran " + std::to_string(said) + " times");
    if (logged > 1) fail("the commit's skip was logged " + std::to_string(logged) + " times");
    if (failed_ || (said == 1 && logged == 1)) return !failed_;
    if (doctor == "PASS") {
      fail("the doctor passed, yet the gate or the step did not run");
    } else if (!told) {
      // Where the step did not run, the next murvel step says why.
      const process::Result sync = run_in({"murvel", "sync"});
      said_ += "\n  (the next sync:)\n" + sync.out + sync.err;
      if (sync.err.find("[murvel] Commit") == std::string::npos)
        fail("the gate or the step did not run, and neither the commit nor the next sync says why");
    }
    return false;
  }

  int skip_lines(const std::string& commit) const {
    const seq_fs::path log = repo_.root() / ".murvel/.platform/log.jsonl";
    if (!seq_fs::exists(log)) return 0;
    int n = 0;
    for (const std::string& line : text::splitlines(read_file(log))) {
      if (line.empty()) continue;
      const Value v = json::parse(line);
      const Value* c = v.get("commit");
      const Value* e = v.get("event");
      if (c && e && c->to_text() == commit && e->to_text() == "attestation_skipped") ++n;
    }
    return n;
  }

  // The doctor's row without the checkout's own folder.
  std::string shown_row() const {
    std::string row = text::replace_all(doctor_row_, repo_.root().string(), "<repo>");
    std::string out;
    for (char c : row)
      if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
  }

  static int times(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  // After any step: no hook of the user's is lost, and none is in two places.
  void check_always() {
    for (const UserHook& h : hooks_) {
      const std::size_t n = places_of(h).size();
      if (n == 0) return fail("the user's " + h.name + " is gone");
      if (n > 1) return fail("the user's " + h.name + " is in " + std::to_string(n) + " places");
    }
  }

  // murvel removed and lefthook's hooks gone: everything is the user's again.
  void check_removed() {
    for (const UserHook& h : hooks_) {
      const seq_fs::path at = hooks_dir() / h.name;
      const seq_fs::path old = hooks_dir() / (h.name + ".old");
      if (h.kind == Kind::Broken && !seq_fs::is_symlink(seq_fs::symlink_status(at)) &&
          seq_fs::is_symlink(seq_fs::symlink_status(old))) {
        // lefthook uninstall leaves it: the user runs the mv -i remove named.
        if (std::find(told_mv_.begin(), told_mv_.end(), h.name) == told_mv_.end())
          return fail("the user's " + h.name + " waits as " + h.name + ".old, and remove did not say: " + mv_back(h));
        if (!seq_fs::exists(seq_fs::symlink_status(at))) seq_fs::rename(old, at);
      }
      if (is_link(h.kind)) {
        if (!seq_fs::is_symlink(seq_fs::symlink_status(at)) || seq_fs::read_symlink(at).string() != h.bytes)
          return fail("the user's " + h.name + " is not back at its name as the link it was");
        continue;
      }
      if (!seq_fs::is_regular_file(seq_fs::symlink_status(at)) || read_file(at) != h.bytes)
        return fail("the user's " + h.name + " is not back at its name with its bytes");
      const bool exec = ::access(at.c_str(), X_OK) == 0;
      if (exec != h.exec) return fail("the user's " + h.name + " is back with another mode");
    }
    // git's own folder, and the one core.hooksPath names now (husky's
    // hooks are one level above its wrappers).
    std::vector<seq_fs::path> folders{hooks_dir()};
    if (!hooks_path_.empty())
      folders.push_back(repo_.root() / (hooks_path_ == ".husky/_" ? std::string(".husky") : hooks_path_));
    for (const seq_fs::path& folder : folders) {
      std::error_code ec;
      for (const auto& entry : seq_fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".murvel-") != std::string::npos || (name.size() > 4 && name.substr(name.size() - 4) == ".old"))
          return fail("left in " + folder.filename().string() + ": " + name);
        if (seq_fs::is_regular_file(seq_fs::symlink_status(entry.path())) &&
            read_file(entry.path()).find("# >>> murvel") != std::string::npos)
          return fail("murvel's block is left in " + folder.filename().string() + "/" + name);
      }
    }
    if (with_lefthook(s_.layout) && repo_.read("lefthook.yml") != user_config_)
      return fail("lefthook.yml is not the user's again");
  }

  // lefthook takes a changed configuration in only when the file's time, in
  // whole seconds, is past the one its last install recorded: a user's next
  // commit comes seconds later. The file is dated one second past it.
  void config_changed() { lefthook_sees_config(); }
  void lefthook_sees_config() const {
    if (!with_lefthook(s_.layout)) return;
    const seq_fs::path sum = repo_.root() / ".git/info/lefthook.checksum";
    const seq_fs::path config = repo_.root() / "lefthook.yml";
    if (!seq_fs::exists(sum) || !seq_fs::exists(config)) return;
    const std::vector<std::string> fields = text::split_ws(read_file(sum));
    if (fields.size() < 2) return;
    const long long recorded = std::stoll(fields[1]);
    struct stat st {};
    if (::stat(config.c_str(), &st) != 0 || st.st_mtim.tv_sec > recorded) return;
    const auto when = seq_fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(recorded + 1));
    seq_fs::last_write_time(config, when);
  }

  void fail(const std::string& rule) {
    failed_ = true;
    std::ostringstream out;
    out << rule << "\n  sequence: " << sequence_line(s_, step_ + 1) << "\n  at step " << step_ + 1 << " of "
        << s_.steps.size() << "\n  said:\n"
        << said_;
    if (!doctor_row_.empty()) out << "\n  doctor: " << doctor_row_;
    out << "\n  runs: " << (seq_fs::exists(runs_) ? read_file(runs_) : "") << "\n  hooks folder:";
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : seq_fs::directory_iterator(hooks_dir(), ec))
      if (entry.path().extension() != ".sample") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out << " " << n;
    ADD_FAILURE() << out.str();
  }

  Sequence s_;
  std::optional<seq_fs::path> lefthook_;
  Tally* tally_ = nullptr;
  GitRepo repo_;
  TempDir bin_;
  seq_fs::path runs_;
  std::vector<UserHook> hooks_;
  std::string user_config_;
  std::string said_;
  std::string doctor_row_;
  std::size_t step_ = 0;
  std::string hooks_path_;            // core.hooksPath as a step set it (plain layout)
  std::vector<std::string> told_mv_;  // broken links whose mv -i back a remove named
  bool lefthook_installed_ = false;
  bool failed_ = false;
};

}  // namespace murvel::testing::sequences
