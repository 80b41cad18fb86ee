// The user's global configuration: one YAML mapping in ~/.murvel/config.yaml
// (API key and URL, linked projects, ...). Read and written whole.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/value.hpp"

namespace murvel::settings {

// A configuration file (the global one, or a repository's before it is
// written) exists but cannot be read or is not a mapping; the user has to
// repair the file (its path is in the message).
class ConfigError : public cli::UserError {
 public:
  using cli::UserError::UserError;
};

// Where the global configuration lives.
std::filesystem::path get_config_file();

// The whole mapping; empty when the file is missing or holds an empty
// document. Throws ConfigError for a file that cannot be read or parsed, or
// that holds something other than a mapping, so that a damaged file is never
// mistaken for "signed out" and later overwritten.
Dict load_config();

// Replaces the file with `config` (block YAML, sorted keys), atomically and
// with mode 0600: it holds the user's API key. A missing ~/.murvel is created
// with mode 0700.
void save_config(const Dict& config);

// Load, change and save under an exclusive lock on a sidecar file
// (config.yaml.lock), so that two processes writing different keys at the
// same moment (a sign-in and a project link) both keep their change. Returns
// the saved mapping. Errors of `change` leave the file untouched.
Dict update_config(const std::function<void(Dict&)>& change);

}  // namespace murvel::settings
