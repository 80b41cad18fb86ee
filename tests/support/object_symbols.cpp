/*
 * Turns a list of object files into records of their symbols by running nm once over all of them.
 * The list supplies each record's layer and path, and a map from path to position then leads each
 * line of nm's output back to its record. Demangling is left to the caller, as the records keep
 * names the way nm prints them.
 */
#include "support/object_symbols.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "murvel/core/process.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

namespace {

// "<folder>/src/murvel/core/fs.cpp.o" -> "murvel/core/fs.cpp"
std::string source_of(const std::string& object) {
  const std::size_t at = object.rfind("/src/murvel/");
  if (at == std::string::npos) return object;
  // Skips the five characters of "/src/", so the path starts at "murvel/"; a path without that
  // folder is returned whole.
  std::string source = object.substr(at + 5);
  if (source.size() > 2 && source.compare(source.size() - 2, 2, ".o") == 0) source.resize(source.size() - 2);
  return source;
}

}  // namespace

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

std::vector<ProductObject> product_objects() {
  std::vector<ProductObject> objects;
  std::istringstream list(read_file(MURVEL_PRODUCT_OBJECTS));
  std::map<std::string, std::size_t> index;
  std::vector<std::string> argv = {MURVEL_NM, "-A", "-P"};
  for (std::string line; std::getline(list, line);) {
    // The layer ends at the first space, so the object's path may itself contain spaces.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    // A precompiled header (clang tree) is listed among a target's objects.
    if (line.size() < 2 || line.compare(line.size() - 2, 2, ".o") != 0) continue;
    ProductObject object;
    object.layer = line.substr(0, space);
    object.object = line.substr(space + 1);
    object.source = source_of(object.object);
    // A position rather than a pointer, because `objects` still grows and moves its elements.
    index[object.object] = objects.size();
    argv.push_back(object.object);
    objects.push_back(std::move(object));
  }
  // Given no files, nm would look for a.out instead.
  if (objects.empty()) throw std::runtime_error(std::string("no objects listed in ") + MURVEL_PRODUCT_OBJECTS);
  const process::Result nm = process::run(argv);
  if (!nm.ok()) throw std::runtime_error("nm failed on the product's objects: " + nm.err);
  // "<object>: <symbol> <type> [<value> [<size>]]"
  std::istringstream out(nm.out);
  for (std::string line; std::getline(out, line);) {
    const std::size_t cut = line.rfind(": ");
    if (cut == std::string::npos) continue;
    const auto it = index.find(line.substr(0, cut));
    if (it == index.end()) continue;
    std::istringstream fields(line.substr(cut + 2));
    ObjectSymbol symbol;
    std::string type;
    // An undefined symbol has no value or size, so only the name and the one-letter type are
    // required.
    if (!(fields >> symbol.name >> type) || type.size() != 1) continue;
    symbol.type = type[0];
    objects[it->second].symbols.push_back(std::move(symbol));
  }
  return objects;
}

}  // namespace murvel::testing
