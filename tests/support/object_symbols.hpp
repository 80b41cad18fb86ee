// The symbols of the objects the build compiled murvel from, read with nm:
// what each object needs from elsewhere and what it defines. The checks of
// the project's rules that must not depend on how code is spelled (the file
// door, the private names) read these.
#pragma once

#include <string>
#include <vector>

namespace murvel::testing {

struct ObjectSymbol {
  std::string name;  // as the object spells it (mangled)
  char type = 'U';   // nm's letter: U undefined, T text, W weak, ...
};

struct ProductObject {
  std::string layer;   // "core", "foundations", ..., "main"
  std::string source;  // the source it was compiled from, below src/ ("murvel/core/fs.cpp")
  std::string object;  // the object file
  std::vector<ObjectSymbol> symbols;
};

// Every object of the layers' libraries and of the murvel program, with its
// symbols (the list the build writes, product_objects.txt). Throws when the
// list or an object cannot be read.
std::vector<ProductObject> product_objects();

// The readable form of a mangled name (the name itself when it is not one).
std::string demangle(const std::string& name);

}  // namespace murvel::testing
