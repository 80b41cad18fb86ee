#include "murvel/foundations/soft_fail.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "murvel/core/log.hpp"

namespace murvel::soft_fail {

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // An error thrown with std::throw_with_nested is the library's wrapper
  // around the error the code raised; name the latter.
  static constexpr std::string_view nested = "std::_Nested_exception<";
  while (name.compare(0, nested.size(), nested) == 0 && name.back() == '>')
    name = name.substr(nested.size(), name.size() - nested.size() - 1);
  // Drop template arguments, then every enclosing namespace or class.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void report(std::string_view what, const std::exception& error, const Options& options) {
  const log::Logger logger(LOGGER_NAME);
  const std::string type = error_type_name(error);
  if (options.audible) {
    std::string line(what);
    line += " did not complete (";
    line += type;
    line += ": ";
    line += error.what();
    line += ")";
    logger.warning(line);
  }
  if (logger.enabled(log::Level::Debug)) {
    std::string record(what);
    record += " failed\n";
    record += type;
    record += ": ";
    record += error.what();
    logger.debug(record);
  }
}

}  // namespace murvel::soft_fail
