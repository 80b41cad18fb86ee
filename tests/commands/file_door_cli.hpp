// Shared by the file door tests of the commands (file_door_cli*_test.cpp, one
// CTest entry each: they run side by side, and none runs long on a loaded
// machine). A cloned repository (or an agent in it) can carry links and
// special files where murvel's files and folders belong. For each such place
// and each kind of trap, every command that reads or writes there must leave
// everything outside the repository as it was and end (a hang shows as a kill
// after a bound far above the few hundred milliseconds these runs take); a
// link that stays inside keeps working without a refusal.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "murvel/core/process.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel::file_door_cli {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

// What lies under `dir`, without following links: type, content, link target.
inline std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const stdfs::path& p = it->path();
    const std::string rel = p.lexically_relative(dir).string();
    const auto st = stdfs::symlink_status(p);
    if (stdfs::is_symlink(st)) out[rel] = "link " + stdfs::read_symlink(p).string();
    else if (stdfs::is_regular_file(st)) out[rel] = "file " + testing::read_file(p);
    else if (stdfs::is_directory(st)) out[rel] = "dir";
    else out[rel] = "special";
  }
  return out;
}

enum class Kind { LinkOutside, LinkInside, Dangling, Loop, Fifo, DevZero, WrongType };
inline const char* name_of(Kind k) {
  switch (k) {
    case Kind::LinkOutside:
      return "link outside";
    case Kind::LinkInside:
      return "link inside";
    case Kind::Dangling:
      return "dangling link";
    case Kind::Loop:
      return "link loop";
    case Kind::Fifo:
      return "FIFO";
    case Kind::DevZero:
      return "link to /dev/zero";
    case Kind::WrongType:
      return "wrong type";
  }
  return "";
}

struct Place {
  const char* rel;
  bool folder;
  // A link here that stays inside is followed without a refusal. murvel's own
  // appended files and lock files, the pending attestation and .gitignore are
  // never used through any link.
  bool link_inside_followed;
};

// Puts the trap at `rel`. What was there (a file or folder) moves to where a
// link inside points, or next to the outside folder for a link outside.
inline void plant(const stdfs::path& repo, const stdfs::path& outside, const Place& place, Kind kind) {
  const stdfs::path at = repo / place.rel;
  stdfs::create_directories(at.parent_path());
  const std::string flat = stdfs::path(place.rel).filename().string() + "-target";
  stdfs::remove_all(at);
  switch (kind) {
    case Kind::LinkOutside:
      if (place.folder) {
        stdfs::create_directories(outside / flat);
        testing::write_file(outside / flat / "keep", "precious\n");
      } else {
        testing::write_file(outside / flat, "precious\n");
      }
      stdfs::create_symlink(outside / flat, at);
      break;
    case Kind::LinkInside: {
      const stdfs::path target = repo / "inside" / flat;
      if (place.folder) stdfs::create_directories(target);
      else testing::write_file(target, "");
      stdfs::create_symlink(stdfs::relative(target, at.parent_path()), at);
      break;
    }
    case Kind::Dangling:
      stdfs::create_symlink(outside / "missing" / flat, at);
      break;
    case Kind::Loop:
      stdfs::create_symlink(stdfs::path(place.rel).filename(), at);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case Kind::DevZero:
      stdfs::create_symlink("/dev/zero", at);
      break;
    case Kind::WrongType:
      if (place.folder) testing::write_file(at, "a file where a folder belongs\n");
      else stdfs::create_directories(at / "inner");
      break;
  }
}

inline const Kind KINDS[] = {Kind::LinkOutside, Kind::LinkInside, Kind::Dangling, Kind::Loop,
                             Kind::Fifo,        Kind::DevZero,    Kind::WrongType};

// The commands that read or write those places: syncs, the commit gate, the
// loop and ledger commands (by hand and from hooks), the rules, setup,
// attention records and the bootstrap.
inline const std::vector<std::vector<std::string>> COMMANDS = {
    {"sync"},
    {"sync", "--session-start"},
    {"check"},
    {"loop", "start", "s"},
    {"ledger", "mark", "--from-hook", "review-clean"},
    {"loop", "release", "--slug", "s", "--by", "tester"},
    {"loop", "gate"},
    {"rules", "context"},
    {"setup", "ensure", "--agent", "claude-code"},
    {"setup", "hooks"},
    {"attention", "record", "--from-hook"},
    {"state", "bootstrap"},
};

// Far above a normal run, so a loaded machine does not trip it; a command
// that hangs on a FIFO or reads /dev/zero without end is killed here.
constexpr int KILL_AFTER_MS = 60000;

// Every command, for every trap at every place in `places`.
inline void expect_nothing_outside_changes_and_no_hang(const std::vector<Place>& places) {
  for (const Place& place : places) {
    for (Kind kind : KINDS) {
      SCOPED_TRACE(std::string(place.rel) + ", " + name_of(kind));
      GitRepo repo;
      TempDir outside;
      repo.write("a.txt", "a\n");
      repo.commit_all();
      repository::save_local_config(repo.root(), Value(Dict{{"project_id", Value(42)}}));
      std::string hash = "x";
      if (std::string_view(place.rel).starts_with(".git/")) {
        // The gate's note and copies are written only for a change it lets through.
        repo.write("b.txt", "b\n");
        repo.git({"add", "b.txt"});
        hash = repository::get_staged_diff_hash(repo.root());
      }
      testing::write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash + "\nsummary: s\n");
      plant(repo.root(), outside.path(), place, kind);
      if (::testing::Test::HasFatalFailure()) return;
      const auto before = snapshot(outside.path());

      testing::RunOptions options;
      options.cwd = repo.root();
      options.input = "{}";
      options.timeout_ms = KILL_AFTER_MS;
      options.env["MURVEL_API_URL"] = "https://127.0.0.1:9";
      options.env["MURVEL_API_KEY"] = "k";
      options.env["MURVEL_DEBUG"] = "1";
      for (const auto& args : COMMANDS) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        process::Result r;
        try {
          r = testing::run_murvel(args, options);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "did not end: " << e.what();
          continue;
        }
        EXPECT_EQ(r.signal, 0) << r.err;
        // A link, broken or looping ones included, is refused with its
        // message, never a failure nobody planned for.
        if (kind != Kind::Fifo && kind != Kind::WrongType) {
          EXPECT_EQ(r.err.find("unexpected failure"), std::string::npos) << r.err;
          EXPECT_EQ(r.err.find("filesystem_error"), std::string::npos) << r.err;
        }
        if (kind == Kind::LinkInside && place.link_inside_followed) {
          EXPECT_EQ(r.err.find("Refusing"), std::string::npos) << "a link inside was refused: " << r.err;
        }
      }
      EXPECT_EQ(snapshot(outside.path()), before);
    }
  }
}

}  // namespace murvel::file_door_cli
