// What the static prompt prefix of an agent session is made of.
//
// The prefix is anchored by the token count the agent cached on its first
// model turn; the makeup splits that count into the instruction files and
// skill descriptions found in the workspace and the rest (the agent's own
// system prompt and tool definitions). The makeup is uploaded with the
// session telemetry, so its rows carry fixed labels and counts only, never a
// path or file content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::context_makeup {

namespace stdfs = std::filesystem;

// Rough token count of a text of `chars` characters (about four characters
// per token, rounded up); 0 for nothing.
std::int64_t estimate_tokens_from_chars(std::int64_t chars);

// {"anchor_tokens": N, "rows": [{"label", "count"?, "tokens", "confidence"}]}
// for a session of `agent` working in `cwd`, or none when there is no anchor
// (none, or not positive). The rows' tokens add up to the anchor: an
// estimated part is cut to what the anchor leaves. Files that cannot be read
// are left out.
Value context_makeup(const stdfs::path& cwd, std::optional<std::int64_t> first_stable_tokens, std::string_view agent);

// Tests only: `context_makeup` answers through `fn` until called again with an
// empty function.
using MakeupFunction = std::function<Value(const stdfs::path&, std::optional<std::int64_t>, std::string_view)>;
void set_context_makeup_for_testing(MakeupFunction fn);

}  // namespace murvel::context_makeup
