/*
 * Wraps dlopen and dlsym.
 */
#include "murvel/core/dynamic_lib.hpp"

#include <dlfcn.h>

namespace murvel::dynamic_lib {

// RTLD_NOW makes unresolved functions fail here, not at first call.
void* open(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* symbol(void* lib, const char* name) { return dlsym(lib, name); }

}  // namespace murvel::dynamic_lib
