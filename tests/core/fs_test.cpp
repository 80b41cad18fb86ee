/*
 * Runs the file helpers against a real file system: reading, atomic replacement, writing in place,
 * appending, link checks, folder creation, mode changes and confinement beneath a root. Tests set
 * up a TempDir, largely with std::filesystem or POSIX calls rather than the helpers under test,
 * then check content, mode bits, link counts and listings. Where a link or second name is
 * involved, they also check that the file behind it is unchanged, since an exception alone would
 * not show that. Three tests start threads on a shared file to check replacement and appending
 * under concurrent use.
 */
#include "murvel/core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not that of its target.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Dot files are listed too, so a leftover
// temporary file shows up whatever its name.
std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Fs, ReadAndTryRead) {
  testing::TempDir dir;
  // The length is passed because the string would otherwise end at the NUL after "x". The "\r\n"
  // would reveal any newline translation.
  testing::write_file(dir / "a", std::string("x\0y\r\n", 5));
  EXPECT_EQ(fs::read(dir / "a"), std::string("x\0y\r\n", 5));
  EXPECT_EQ(fs::try_read(dir / "a"), std::optional<std::string>(std::string("x\0y\r\n", 5)));
  EXPECT_THROW(fs::read(dir / "missing"), std::system_error);
  EXPECT_EQ(fs::try_read(dir / "missing"), std::nullopt);
  EXPECT_EQ(fs::try_read(dir.path()), std::nullopt);  // a directory is not readable as a file
}

TEST(Fs, WriteAtomicCreatesParentsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the first write has to make both.
  const auto target = dir / "a/b/c.yaml";
  fs::write_atomic(target, "one");
  EXPECT_EQ(fs::read(target), "one");
  EXPECT_EQ(mode_of(target), 0644u);
  fs::write_atomic(target, "two");
  EXPECT_EQ(fs::read(target), "two");
  // Listed after two writes: a temporary file left beside the target by either one would be a
  // second entry.
  EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"c.yaml"});

  fs::WriteOptions no_parents;
  no_parents.make_parents = false;
  EXPECT_THROW(fs::write_atomic(dir / "x/y", "z", no_parents), std::system_error);
}

TEST(Fs, ModesOfNewAndExistingFiles) {
  testing::TempDir dir;
  fs::WriteOptions secret;
  // For a new file the mode applies without force_mode.
  secret.mode = 0600;
  fs::write_atomic(dir / "key", "k", secret);
  EXPECT_EQ(mode_of(dir / "key"), 0600u);

  // An existing file keeps its mode unless the mode is forced.
  testing::write_file(dir / "script", "old");
  // 0755 differs from the 0644 that default options give a new file, so a write that ignored the
  // existing mode would be noticed.
  chmod((dir / "script").c_str(), 0755);
  fs::write_atomic(dir / "script", "new");
  EXPECT_EQ(mode_of(dir / "script"), 0755u);
  fs::WriteOptions forced;
  forced.mode = 0600;
  // Setting mode alone would leave the existing 0755 in place; force_mode is what brings it to
  // 0600.
  forced.force_mode = true;
  forced.fsync = true;
  fs::write_atomic(dir / "script", "newer", forced);
  EXPECT_EQ(mode_of(dir / "script"), 0600u);
  EXPECT_EQ(fs::read(dir / "script"), "newer");
}

// Replacement acts on the directory entry itself: the link gives way to a regular file and the
// file it named keeps its text.
TEST(Fs, SymlinkAtTargetIsReplacedNotFollowed) {
  testing::TempDir dir;
  testing::write_file(dir / "victim", "precious");
  stdfs::create_symlink(dir / "victim", dir / "link");
  fs::write_atomic(dir / "link", "new");
  EXPECT_EQ(fs::read(dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_regular_file_nofollow(dir / "link"));
  EXPECT_EQ(fs::read(dir / "link"), "new");
}

TEST(Fs, WriteInPlaceFollowsLinksOnlyWhenAsked) {
  testing::TempDir dir;
  // Longer than the text written next, so a write that failed to truncate would leave an old tail
  // after "new".
  testing::write_file(dir / "target", "a much longer old text");
  stdfs::create_symlink(dir / "target", dir / "link");
  fs::write_in_place(dir / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(fs::read(dir / "target"), "new");
  // The content is read again afterwards because a refusal that came after truncation would still
  // throw.
  EXPECT_THROW(fs::write_in_place(dir / "link", "x", /*follow_links=*/false), std::system_error);
  EXPECT_EQ(fs::read(dir / "target"), "new");
  fs::write_in_place(dir / "fresh", "made", false);
  EXPECT_EQ(fs::read(dir / "fresh"), "made");
}

TEST(Fs, WriteOverADirectoryFailsAndCleansUp) {
  testing::TempDir dir;
  // A file cannot be renamed over a directory, so the write fails late, when a temporary file may
  // already exist. The listing checks that none stays behind.
  stdfs::create_directories(dir / "d/inner");
  EXPECT_THROW(fs::write_atomic(dir / "d", "x"), std::system_error);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"d"});
}

TEST(Fs, ReadersNeverSeeAPartialFile) {
  testing::TempDir dir;
  const auto target = dir / "state.yaml";
  // Both texts have the same length and a single repeated letter, so a short read or a mixture
  // equals neither.
  const std::string a(100000, 'a'), b(100000, 'b');
  // Written before the reader starts, so the file exists throughout and an empty result from
  // try_read counts as bad as well.
  fs::write_atomic(target, a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = fs::try_read(target);
      if (!got || (*got != a && *got != b)) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) fs::write_atomic(target, i % 2 ? a : b);
  // Set after the last write so that the reader overlaps all 200 of them. The join must come
  // before the locals it captured go away.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Fs, AppendCreatesWithModeAndAppendsWholeWrites) {
  testing::TempDir dir;
  const auto log = dir / "log.jsonl";
  fs::append(log, "{\"a\":1}\n", 0600);
  // No mode is passed here, and the file keeps the 0600 it was created with.
  fs::append(log, "{\"b\":2}\n");
  EXPECT_EQ(fs::read(log), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(mode_of(log), 0600u);
  // Unlike write_atomic with default options, append does not make a missing parent folder.
  EXPECT_THROW(fs::append(dir / "missing/log", "x"), std::system_error);

  // Concurrent appenders never interleave inside one record.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run; dir outlives
    // them thanks to the joins below.
    writers.emplace_back([&, t] {
      const std::string line = std::string(3000, static_cast<char>('0' + t)) + "\n";
      for (int i = 0; i < 50; ++i) fs::append(dir / "many", line);
    });
  }
  for (auto& w : writers) w.join();
  const std::string all = fs::read(dir / "many");
  // A record is 3000 digits and a newline, so 600200 bytes in total; a lost or repeated record
  // changes the sum.
  EXPECT_EQ(all.size(), 4u * 50u * 3001u);
  for (std::size_t pos = 0; pos < all.size(); pos += 3001) {
    // From the start of a record, the first byte that differs from its digit must be its newline:
    // 3000 for the first record, 6001 for the second. A foreign digit in between would be found
    // earlier.
    EXPECT_EQ(all.find_first_not_of(all[pos], pos), pos + 3000);
  }
}

TEST(Fs, NoFollowPredicates) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "");
  stdfs::create_symlink(dir / "f", dir / "l");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // The relative target names the link itself, so following it can never end; the predicates must
  // still answer without throwing.
  stdfs::create_symlink("loop", dir / "loop");
  EXPECT_TRUE(fs::is_regular_file_nofollow(dir / "f"));
  EXPECT_FALSE(fs::is_regular_file_nofollow(dir / "l"));
  EXPECT_FALSE(fs::is_regular_file_nofollow(dir / "loop"));
  EXPECT_TRUE(fs::is_symlink(dir / "loop"));
  EXPECT_FALSE(fs::is_regular_file_nofollow(dir.path()));
  EXPECT_TRUE(fs::is_symlink(dir / "l"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::is_symlink(dir / "f"));
  EXPECT_FALSE(fs::is_symlink(dir / "missing"));
}

TEST(Fs, PresentSeesEveryKindOfEntryWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "");
  stdfs::create_directory(dir / "d");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  stdfs::create_symlink("loop", dir / "loop");
  // Opening a fifo for reading can block until a writer comes, so present has to answer without
  // doing that.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool present;
  } cases[] = {
      {"f", true},        {"d", true},        {"dangling", true}, {"loop", true},       {"fifo", true},
      {"missing", false}, {"f/below", false}, {"loop/x", false},  {"missing/x", false},
  };
  // "loop" is present as an entry, but "loop/x" is not, because the way to it cannot be resolved.
  // "f/below" fails because its parent is a regular file.
  for (const auto& c : cases) EXPECT_EQ(fs::present(dir / c.name), c.present) << c.name;
}

TEST(Fs, PresentIsFalseWhenAFolderOnTheWayCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::TempDir dir;
  stdfs::create_directory(dir / "shut");
  testing::write_file(dir / "shut" / "f", "");
  stdfs::permissions(dir / "shut", stdfs::perms::none);
  // The answer is kept and checked later, so the folder is opened up again before an expectation
  // can fail.
  const bool seen = fs::present(dir / "shut" / "f");
  stdfs::permissions(dir / "shut", stdfs::perms::owner_all);
  EXPECT_FALSE(seen);
  EXPECT_TRUE(fs::present(dir / "shut" / "f"));
}

TEST(Fs, CreateDirectoryMakesOneFolderWithItsMode) {
  testing::TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the mode checks and put back after
  // them. 022 removes nothing from 0700.
  const mode_t old_umask = ::umask(022);
  EXPECT_TRUE(fs::create_directory(dir / "own", 0700));
  EXPECT_EQ(mode_of(dir / "own"), 0700u);
  // One already there keeps its mode.
  chmod((dir / "own").c_str(), 0750);
  // The result tells the cases apart: true when the folder was made, false when it was already
  // there.
  EXPECT_FALSE(fs::create_directory(dir / "own", 0700));
  EXPECT_EQ(mode_of(dir / "own"), 0750u);
  // A confinement root is made as it is named.
  fs::add_root(dir / "home");
  // "home" was given to add_root before it existed, so making it must not depend on the root being
  // there.
  EXPECT_TRUE(fs::create_directory(dir / "home", 0700));
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  ::umask(old_umask);

  testing::write_file(dir / "file", "x");
  // A regular file at the path is an error, not the false given for an existing folder.
  EXPECT_THROW(fs::create_directory(dir / "file", 0700), std::system_error);
  EXPECT_EQ(fs::read(dir / "file"), "x");
  EXPECT_THROW(fs::create_directory(dir / "missing/own", 0700), std::system_error);
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  // Beneath a root, a link on the way that leads outside is refused.
  stdfs::create_directories(dir / "repo/.murvel");
  stdfs::create_directories(dir / "outside");
  stdfs::create_symlink(dir / "outside", dir / "repo/.murvel/out");
  EXPECT_THROW(fs::create_directory(dir / "repo/.murvel/out/own", 0700), fs::RefusedError);
  // An empty folder shows that the refusal came before anything was made through the link.
  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
}

TEST(Fs, SetModeChangesTheEntryNeverALink) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x");
  stdfs::create_directories(dir / "d");
  EXPECT_TRUE(fs::set_mode(dir / "f", 0640));
  EXPECT_TRUE(fs::set_mode(dir / "d", 0500));
  EXPECT_EQ(mode_of(dir / "f"), 0640u);
  EXPECT_EQ(mode_of(dir / "d"), 0500u);
  // Gives the owner write permission back; with 0500 an ordinary user could not create "d/g"
  // further down.
  EXPECT_TRUE(fs::set_mode(dir / "d", 0700));
  EXPECT_FALSE(fs::set_mode(dir / "missing", 0700));
  // A link at the path is refused, and what it names keeps its mode.
  stdfs::create_symlink(dir / "f", dir / "l");
  EXPECT_THROW(fs::set_mode(dir / "l", 0777), fs::RefusedError);
  std::error_code ec;
  // The overload with an error_code reports the same refusal through false and ec instead of
  // throwing.
  EXPECT_FALSE(fs::set_mode(dir / "l", 0777, ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(mode_of(dir / "f"), 0640u);
  // Beneath a root, a folder on the way that leads outside is refused.
  stdfs::create_directories(dir / "repo/.murvel");
  // "d" lies inside the temporary directory but outside "repo", which is what makes this link lead
  // out.
  stdfs::create_symlink(dir / "d", dir / "repo/.murvel/out");
  testing::write_file(dir / "d/g", "y");
  ::chmod((dir / "d/g").c_str(), 0600);
  EXPECT_THROW(fs::set_mode(dir / "repo/.murvel/out/g", 0777), fs::RefusedError);
  EXPECT_EQ(mode_of(dir / "d/g"), 0600u);
}

TEST(Fs, AppendRefusesASymbolicLink) {
  testing::TempDir dir;
  testing::write_file(dir / "bashrc", "x\n");
  stdfs::create_symlink(dir / "bashrc", dir / "log.jsonl");
  EXPECT_THROW(fs::append(dir / "log.jsonl", "line\n"), fs::LinkRefusedError);
  EXPECT_EQ(fs::read(dir / "bashrc"), "x\n");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // An open that followed the dangling link could create its target, hence the check that
  // "nowhere" still does not exist.
  EXPECT_THROW(fs::append(dir / "dangling", "line\n"), fs::LinkRefusedError);
  EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
  stdfs::create_symlink("loop", dir / "loop");
  EXPECT_THROW(fs::append(dir / "loop", "line\n"), fs::LinkRefusedError);
}

// A file with a second name (a hard link to a file outside, say) is never
// appended through: murvel's own files are copied to a file of their own
// first, content and mode kept; a file it only adds to is refused. A lock
// file is only locked, so one with two names is used as it stands.
TEST(Fs, AppendNeverWritesThroughAHardLink) {
  struct Case {
    const char* what;
    fs::HardLinks hard_links;
    bool refused;
  } cases[] = {
      {"murvel's own file", fs::HardLinks::copy, false},
      {"a file murvel only adds to", fs::HardLinks::refuse, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir top;
    const stdfs::path repo = top / "repo";
    const stdfs::path file = repo / ".murvel/log.jsonl";
    stdfs::create_directories(file.parent_path());
    testing::write_file(top / "bashrc", "precious\n");
    // Differs from the 0644 passed to append, so a copy that took its mode from the argument would
    // be caught.
    chmod((top / "bashrc").c_str(), 0640);
    ASSERT_EQ(::link((top / "bashrc").c_str(), file.c_str()), 0);
    if (c.refused) {
      // Caught by hand so that the text can be compared: it names the file relative to the
      // repository, not by its full path.
      try {
        fs::append(file, "line\n", 0644, false, c.hard_links);
        ADD_FAILURE() << "not refused";
      } catch (const fs::RefusedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Refusing to append to .murvel/log.jsonl: it has 2 hard links, so another name (outside the "
                  "repository, perhaps) shares the file and would change too");
      }
      EXPECT_EQ(fs::read(file), "precious\n");
      EXPECT_EQ(stdfs::hard_link_count(file), 2u);
    } else {
      fs::append(file, "line\n", 0644, false, c.hard_links);
      // By now the file has one name, so this append must add to the earlier copy and keep "line".
      fs::append(file, "more\n", 0644, false, c.hard_links);
      EXPECT_EQ(fs::read(file), "precious\nline\nmore\n");
      EXPECT_EQ(stdfs::hard_link_count(file), 1u);
      EXPECT_EQ(mode_of(file), 0640u);
      EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"log.jsonl"});
    }
    EXPECT_EQ(fs::read(top / "bashrc"), "precious\n");
    // After a copy the log no longer shares the file, so the outside name is the last one left; a
    // refusal leaves both.
    EXPECT_EQ(stdfs::hard_link_count(top / "bashrc"), c.refused ? 2u : 1u);
  }

  // Appenders that meet the second name at once: one copy, every line kept.
  {
    testing::TempDir race;
    const stdfs::path file = race / "repo/.murvel/log.jsonl";
    stdfs::create_directories(file.parent_path());
    testing::write_file(race / "outside", "precious\n");
    ASSERT_EQ(::link((race / "outside").c_str(), file.c_str()), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) fs::append(file, std::to_string(t) + "-" + std::to_string(i) + "\n");
      });
    for (auto& w : writers) w.join();
    const std::string all = fs::read(file);
    EXPECT_TRUE(all.starts_with("precious\n")) << all;
    // One line from before plus 8 threads of 20 gives 161. If a second copy replaced the first,
    // lines already added would be missing.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1 + 8 * 20) << all;
    EXPECT_EQ(fs::read(race / "outside"), "precious\n");
  }

  testing::TempDir top;
  testing::write_file(top / "other", "x\n");
  stdfs::create_directories(top / "repo/.murvel");
  ASSERT_EQ(::link((top / "other").c_str(), (top / "repo/.murvel/sync.lock").c_str()), 0);
  // In contrast to a refused append, a second name does not stop the lock file from being opened.
  fs::Fd lock(fs::open_lock(top / "repo/.murvel/sync.lock", std::chrono::steady_clock::now()));
  EXPECT_GE(lock.get(), 0);
  EXPECT_EQ(fs::read(top / "other"), "x\n");
}

// The way from a root to a file, by the links on it.
TEST(Fs, RequireInsideChecksEveryLinkOnTheWay) {
  testing::TempDir top;
  const stdfs::path root = top / "repo";
  stdfs::create_directories(root / "real/dir");
  stdfs::create_directories(top / "outside");
  stdfs::create_symlink(root / "real", root / "inside-link");
  stdfs::create_symlink(top / "outside", root / "outside-link");
  stdfs::create_symlink(root / "missing", root / "broken");
  stdfs::create_symlink(root / "loop", root / "loop");
  testing::write_file(root / "real/file", "");
  stdfs::create_symlink(root / "real/file", root / "real/file-link");

  // refusal is a fragment to look for in the message. refuse_final_link concerns a link in last
  // place: "real/file-link" passes without it because its target is inside, while "outside-link"
  // is refused even so.
  struct Case {
    const char* path;
    bool refuse_final_link;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {"real/dir/file", true, nullptr},
      {"not/there/yet", true, nullptr},
      {"inside-link/dir/file", true, nullptr},
      {"outside-link/file", true, "outside-link is a symbolic link leading outside the repository"},
      {"outside-link", false, "outside-link is a symbolic link leading outside the repository"},
      {"broken/file", true, "broken is a symbolic link that leads nowhere"},
      {"loop/file", true, "loop is a symbolic link that leads nowhere"},
      {"real/file-link", true, "real/file-link: it is a symbolic link"},
      {"real/file-link", false, nullptr},
      {"../elsewhere", true, "it is not inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.refusal) {
      // The parts of "not/there/yet" do not exist, so a missing path must count as inside and not
      // as an error.
      EXPECT_NO_THROW(fs::require_inside(root, root / c.path, c.refuse_final_link));
      continue;
    }
    try {
      fs::require_inside(root, root / c.path, c.refuse_final_link);
      ADD_FAILURE() << "not refused";
    } catch (const fs::LinkRefusedError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace murvel
