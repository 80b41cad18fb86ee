// Every file murvel opens, writes, appends to, locks, makes, removes, renames
// or changes the mode of goes through the file door (murvel/core/fs): a direct
// call elsewhere would follow any link and block on a FIFO. This test reads
// what the build produced, each object's undefined symbols, so no spelling of
// the call (an alias or a macro for std::filesystem, an unqualified name
// found through its arguments, a URL earlier on the line) hides it; the g++
// build stops at such a call already (murvel/core/file_door_guard.hpp).
//
// What it cannot see: a call looked up at run time (dlsym needs only
// dlsym); a call not in C_CALLS (utimensat, chown, setxattr); and an object
// is known by its path after the last "/src/murvel/", so a file whose path
// ends like an allowed one (src/murvel/x/src/murvel/core/fs.cpp) passes as
// that file (the guard header, set for the door's exact path, still stops it
// under g++). HACKING.md lists every check's limits.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "murvel/core/regex.hpp"
#include "support/object_symbols.hpp"

namespace {

// The places allowed to call past the door, what they call, and why.
struct Allowed {
  std::set<std::string> calls;  // empty: every call; "a file stream": any of the file streams
  const char* why;
};
const std::map<std::string, Allowed> ALLOWED = {
    {"murvel/core/fs.cpp", {{}, "the door itself"}},
    {"murvel/core/cli.cpp",
     {{"a file stream"},
      "CLI11's configuration-file reader, linked with its parser but never armed: no command sets a configuration "
      "file"}},
    {"murvel/core/process.cpp", {{"open"}, "/dev/null for a child's standard streams"}},
    {"murvel/services/device_signin.cpp", {{"open"}, "/dev/null for the browser it starts"}},
    {"murvel/bootstrap/tool_runner.cpp",
     {{"openat"}, "reads the project's files beneath a folder descriptor, non-blocking, regular files only"}},
    {"murvel/agents/codex.cpp",
     {{"openat"},
      "lists the agent's session store beneath folder descriptors: folders only, links not followed, nothing written"}},
};

// The C and POSIX calls that open, make, remove, rename or change the mode of
// a file by its path (each follows links on the way), their fortified and
// 64-bit forms, and the raw system call.
const std::set<std::string> C_CALLS = {
    "open",     "open64",    "__open_2", "__open64_2", "openat",    "openat64",   "__openat_2", "__openat64_2",
    "creat",    "creat64",   "fopen",    "fopen64",    "freopen",   "freopen64",  "tmpfile",    "tmpfile64",
    "mkstemp",  "mkstemp64", "mkstemps", "mkstemps64", "mkostemp",  "mkostemp64", "mkostemps",  "mkostemps64",
    "mkdtemp",  "remove",    "rename",   "renameat",   "renameat2", "unlink",     "unlinkat",   "rmdir",
    "link",     "linkat",    "symlink",  "symlinkat",  "truncate",  "truncate64", "mkdir",      "mkdirat",
    "mkfifo",   "mkfifoat",  "mknod",    "mknodat",    "__xmknod",  "__xmknodat", "chmod",      "lchmod",
    "fchmodat", "syscall"};

// The call a symbol stands for, when it opens, makes, removes, renames or
// changes the mode of a file past the door: a C call by its name, a
// std::filesystem operation that changes the file system, a file stream.
std::optional<std::string> direct_call(const std::string& symbol) {
  if (C_CALLS.count(symbol)) return symbol;
  if (symbol.rfind("_Z", 0) != 0) return std::nullopt;
  static const murvel::regex::Regex changes(
      R"(^std::filesystem::(create_directories|create_directory|create_hard_link|create_symlink|)"
      R"(create_directory_symlink|copy|copy_file|copy_symlink|permissions|remove|remove_all|rename|resize_file|)"
      R"(last_write_time)\((.*)\)$)");
  static const murvel::regex::Regex streams(R"((^|\bfor )std::(basic_(i|o)?fstream|basic_filebuf|__basic_file)<)");
  const std::string name = murvel::testing::demangle(symbol);
  if (const auto m = changes.search(name)) {
    // last_write_time changes a file only with a time to set.
    if (*m->groups[1] == "last_write_time" && m->groups[2]->find("file_clock") == std::string::npos)
      return std::nullopt;
    return "std::filesystem::" + *m->groups[1];
  }
  if (streams.found(name)) return "a file stream (" + name.substr(0, name.find('<')) + ")";
  return std::nullopt;
}

TEST(FileDoor, EachSymbolOfADirectCall) {
  const struct {
    const char* symbol;
    const char* call;  // nullptr: not a direct call
  } cases[] = {
      {"unlink", "unlink"},
      {"chmod", "chmod"},
      {"open", "open"},
      {"__open_2", "__open_2"},
      {"rename", "rename"},
      {"syscall", "syscall"},
      {"_ZNSt10filesystem6removeERKNS_7__cxx114pathE", "std::filesystem::remove"},
      {"_ZNSt10filesystem10remove_allERKNS_7__cxx114pathERSt10error_code", "std::filesystem::remove_all"},
      {"_ZNSt10filesystem6renameERKNS_7__cxx114pathES3_", "std::filesystem::rename"},
      {"_ZNSt10filesystem4copyERKNS_7__cxx114pathES3_NS_12copy_optionsE", "std::filesystem::copy"},
      {"_ZNSt10filesystem11permissionsERKNS_7__cxx114pathENS_5permsENS_12perm_optionsERSt10error_code",
       "std::filesystem::permissions"},
      {"_ZNSt10filesystem15last_write_timeERKNS_7__cxx114pathENSt6chrono10time_pointINS_"
       "12__file_clockENS4_8durationIlSt5ratioILl1ELl1000000000EEEEEE",
       "std::filesystem::last_write_time"},
      {"_ZNSt14basic_ofstreamIcSt11char_traitsIcEEC1EPKcSt13_Ios_Openmode", "a file stream (std::basic_ofstream)"},
      {"_ZTTSt14basic_ifstreamIcSt11char_traitsIcEE", "a file stream (VTT for std::basic_ifstream)"},
      // Not past the door: reading the time, looking at a file, a call on a
      // descriptor, murvel's own door, the erase-remove algorithm.
      {"_ZNSt10filesystem15last_write_timeERKNS_7__cxx114pathERSt10error_code", nullptr},
      {"_ZNSt10filesystem6statusERKNS_7__cxx114pathE", nullptr},
      {"fchmod", nullptr},
      {"openat2_call", nullptr},
      {"_ZN6murvel2fs6removeERKNSt10filesystem7__cxx114pathE", nullptr},
      {"_ZN6murvel2fs6renameERKNSt10filesystem7__cxx114pathES4_", nullptr},
      {"_ZSt11__remove_ifIN9__gnu_cxx17__normal_iteratorIPiSt6vectorIiSaIiEEEENS0_5__ops16_Iter_equals_valIKiEEET_"
       "SB_SB_T0_",
       nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> call = direct_call(c.symbol);
    if (c.call) EXPECT_EQ(call, std::optional<std::string>(c.call)) << c.symbol;
    else EXPECT_EQ(call, std::nullopt) << c.symbol;
  }
}

TEST(FileDoor, NoDirectCallOutsideTheDoor) {
  const std::vector<murvel::testing::ProductObject> objects = murvel::testing::product_objects();
  std::set<std::string> door_calls;
  std::set<std::string> found;
  for (const auto& object : objects) {
    const auto allowed = ALLOWED.find(object.source);
    for (const auto& symbol : object.symbols) {
      if (symbol.type != 'U' && symbol.type != 'w' && symbol.type != 'v') continue;
      const std::optional<std::string> call = direct_call(symbol.name);
      if (!call) continue;
      if (object.source == "murvel/core/fs.cpp") door_calls.insert(*call);
      const std::string kind = call->rfind("a file stream", 0) == 0 ? "a file stream" : *call;
      if (allowed != ALLOWED.end() && (allowed->second.calls.empty() || allowed->second.calls.count(kind))) continue;
      found.insert("src/" + object.source + " calls " + *call);
    }
  }
  // The door's own calls are read, so the objects' symbols are what this saw.
  ASSERT_TRUE(door_calls.count("unlinkat") && door_calls.count("renameat")) << "read " << objects.size() << " objects";
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Open, write, make, remove, rename and change the mode of files through murvel/core/fs "
                                "instead:\n"
                             << shown.str();
}

}  // namespace
