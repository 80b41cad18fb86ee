// Cloud calls of the setup commands, with their prompts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "murvel/core/value.hpp"

namespace murvel::commands::setup_cloud {

namespace stdfs = std::filesystem;

// (ok, detail): whether the cloud accepts the key; detail explains a refusal.
// Never throws for a network failure (it is a refusal with its reason).
std::pair<bool, std::string> verify_api_key(std::string_view api_key, std::string_view api_url);

// Lists the projects the key reaches and lets the user pick one by number.
// With `allow_skip` an empty answer skips. Returns {"id", "name"[,
// "clone_context"]} or nothing (skipped, nothing to choose, fetch failed);
// prints why.
std::optional<Dict> discover_or_select_project(const std::optional<stdfs::path>& repo_root, std::string_view api_key,
                                               std::string_view api_url, bool allow_skip);

// Before a key of the user's goes to `api_url`: true when that is the URL the
// user chose (MURVEL_API_URL, the global api_url or the default). Any other
// URL came from a repository's configuration: the user is warned and asked;
// without a terminal the answer is no.
bool confirm_key_destination(std::string_view api_url);

}  // namespace murvel::commands::setup_cloud
