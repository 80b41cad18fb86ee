// Every translation unit of murvel's layers starts with this header (the
// build force-includes it): it turns a call that opens, makes, removes,
// renames or changes the mode of a file by its path, anywhere outside the
// file door (murvel/core/fs), into a compile error naming the door. Such a
// call would follow any link on the way and block on a FIFO, which the door
// never does.
//
// Each function is declared again, exactly as the C library and libstdc++
// declare it, with g++'s `error` attribute: a call that survives to code
// generation stops the build, while a member or another function of the same
// name (fs::rename, std::remove over a range) is untouched. Nothing else is
// declared, and no system header but libstdc++'s forward declarations of
// std::filesystem is included. The attribute takes effect in the g++ build
// (the Release tree): clang accepts it only on a function's first
// declaration, which a precompiled header may already hold, so under clang
// this header is empty and the object check below stands alone.
//
// The door itself is compiled with MURVEL_FILE_DOOR defined, which empties
// this header. The few files that open a file directly for a reason
// (tests/core/file_door_test.cpp names them) are compiled with
// MURVEL_FILE_DOOR_OPENS, which lets `open` and `openat` through and nothing
// else. tests/core/file_door_test.cpp checks the objects the build produced
// as well, so a call this header cannot see (through a pointer, from an
// inline function of a system header) is still found.
//
// Neither sees a call it does not list (utimensat, chown, setxattr: they
// change a file's times, owner or attributes, not its contents or name) nor
// one looked up at run time (dlsym(RTLD_NEXT, "open") needs only dlsym).
// HACKING.md lists every check's limits.
#pragma once

#if !defined(MURVEL_FILE_DOOR) && defined(__cplusplus) && defined(__GNUC__) && !defined(__clang__)

#include <bits/fs_fwd.h>

#define MURVEL_OUTSIDE_THE_DOOR(name) \
  __attribute__((error("direct " name " outside the file door: go through murvel/core/fs (murvel/core/fs.hpp)")))

struct _IO_FILE;

extern "C" {
#ifndef MURVEL_FILE_DOOR_OPENS
int open(const char*, int, ...) MURVEL_OUTSIDE_THE_DOOR("open");
int openat(int, const char*, int, ...) MURVEL_OUTSIDE_THE_DOOR("openat");
#endif
int open64(const char*, int, ...) MURVEL_OUTSIDE_THE_DOOR("open64");
int openat64(int, const char*, int, ...) MURVEL_OUTSIDE_THE_DOOR("openat64");
int creat(const char*, unsigned int) MURVEL_OUTSIDE_THE_DOOR("creat");
int creat64(const char*, unsigned int) MURVEL_OUTSIDE_THE_DOOR("creat64");
_IO_FILE* fopen(const char* __restrict, const char* __restrict) MURVEL_OUTSIDE_THE_DOOR("fopen");
_IO_FILE* fopen64(const char* __restrict, const char* __restrict) MURVEL_OUTSIDE_THE_DOOR("fopen64");
_IO_FILE* freopen(const char* __restrict, const char* __restrict, _IO_FILE* __restrict)
    MURVEL_OUTSIDE_THE_DOOR("freopen");
_IO_FILE* freopen64(const char* __restrict, const char* __restrict, _IO_FILE* __restrict)
    MURVEL_OUTSIDE_THE_DOOR("freopen64");
_IO_FILE* tmpfile() MURVEL_OUTSIDE_THE_DOOR("tmpfile");
_IO_FILE* tmpfile64() MURVEL_OUTSIDE_THE_DOOR("tmpfile64");
int mkstemp(char*) MURVEL_OUTSIDE_THE_DOOR("mkstemp");
int mkstemp64(char*) MURVEL_OUTSIDE_THE_DOOR("mkstemp64");
int mkstemps(char*, int) MURVEL_OUTSIDE_THE_DOOR("mkstemps");
int mkostemp(char*, int) MURVEL_OUTSIDE_THE_DOOR("mkostemp");
int mkostemps(char*, int, int) MURVEL_OUTSIDE_THE_DOOR("mkostemps");
char* mkdtemp(char*) noexcept MURVEL_OUTSIDE_THE_DOOR("mkdtemp");
int remove(const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("remove");
int rename(const char*, const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("rename");
int renameat(int, const char*, int, const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("renameat");
int renameat2(int, const char*, int, const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("renameat2");
int unlink(const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("unlink");
int unlinkat(int, const char*, int) noexcept MURVEL_OUTSIDE_THE_DOOR("unlinkat");
int rmdir(const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("rmdir");
int link(const char*, const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("link");
int linkat(int, const char*, int, const char*, int) noexcept MURVEL_OUTSIDE_THE_DOOR("linkat");
int symlink(const char*, const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("symlink");
int symlinkat(const char*, int, const char*) noexcept MURVEL_OUTSIDE_THE_DOOR("symlinkat");
int truncate(const char*, long) noexcept MURVEL_OUTSIDE_THE_DOOR("truncate");
int truncate64(const char*, long) noexcept MURVEL_OUTSIDE_THE_DOOR("truncate64");
int mkdir(const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("mkdir");
int mkdirat(int, const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("mkdirat");
int mkfifo(const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("mkfifo");
int mkfifoat(int, const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("mkfifoat");
int mknod(const char*, unsigned int, unsigned long) noexcept MURVEL_OUTSIDE_THE_DOOR("mknod");
int mknodat(int, const char*, unsigned int, unsigned long) noexcept MURVEL_OUTSIDE_THE_DOOR("mknodat");
int chmod(const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("chmod");
int lchmod(const char*, unsigned int) noexcept MURVEL_OUTSIDE_THE_DOOR("lchmod");
int fchmodat(int, const char*, unsigned int, int) noexcept MURVEL_OUTSIDE_THE_DOOR("fchmodat");
}

// The operations of std::filesystem that make, remove, rename, copy, resize
// or change the mode of a file (those that only look stay allowed). The
// inline forms libstdc++ defines (copy without options, say) call these.
namespace std::filesystem {
bool create_directories(const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directories");
bool create_directories(const path&, error_code&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directories");
bool create_directory(const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory");
bool create_directory(const path&, error_code&) noexcept MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory");
bool create_directory(const path&, const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory");
bool create_directory(const path&, const path&, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory");
void create_hard_link(const path&, const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_hard_link");
void create_hard_link(const path&, const path&, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_hard_link");
void create_symlink(const path&, const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_symlink");
void create_symlink(const path&, const path&, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_symlink");
void create_directory_symlink(const path&, const path&)
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory_symlink");
void create_directory_symlink(const path&, const path&, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::create_directory_symlink");
void copy(const path&, const path&, copy_options) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy");
void copy(const path&, const path&, copy_options, error_code&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy");
bool copy_file(const path&, const path&, copy_options) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy_file");
bool copy_file(const path&, const path&, copy_options, error_code&)
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy_file");
void copy_symlink(const path&, const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy_symlink");
void copy_symlink(const path&, const path&, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::copy_symlink");
void permissions(const path&, perms, perm_options) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::permissions");
void permissions(const path&, perms, perm_options, error_code&) noexcept
    MURVEL_OUTSIDE_THE_DOOR("std::filesystem::permissions");
bool remove(const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::remove");
bool remove(const path&, error_code&) noexcept MURVEL_OUTSIDE_THE_DOOR("std::filesystem::remove");
uintmax_t remove_all(const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::remove_all");
uintmax_t remove_all(const path&, error_code&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::remove_all");
void rename(const path&, const path&) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::rename");
void rename(const path&, const path&, error_code&) noexcept MURVEL_OUTSIDE_THE_DOOR("std::filesystem::rename");
void resize_file(const path&, uintmax_t) MURVEL_OUTSIDE_THE_DOOR("std::filesystem::resize_file");
void resize_file(const path&, uintmax_t, error_code&) noexcept MURVEL_OUTSIDE_THE_DOOR("std::filesystem::resize_file");
}  // namespace std::filesystem

#undef MURVEL_OUTSIDE_THE_DOOR

#endif
