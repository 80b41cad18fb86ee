// Shared libraries loaded at run time, so the binary has no link-time
// dependency on them: a library is opened once and never closed (its
// functions stay in use for the rest of the process), and each function is
// reached through a pointer bound by name.
#pragma once

namespace murvel::dynamic_lib {

// The library `soname`, its symbols resolved now and kept to itself; nullptr
// when it cannot be loaded.
void* open(const char* soname);

// The address of the library's symbol `name`; nullptr when it has none.
void* symbol(void* lib, const char* name);

// Points `slot` at the library's function `name`; false (and `slot` left as
// it was) when the library has none.
template <typename F>
bool bind(void* lib, const char* name, F& slot) {
  void* sym = symbol(lib, name);
  if (!sym) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace murvel::dynamic_lib
