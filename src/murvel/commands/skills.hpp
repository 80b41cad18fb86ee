// The `skills` group: show the skills an agent can use here (personal,
// repository cache or cloud, or one hosted scope) and add a skill to the
// personal store or a hosted scope (through services/skill_service, which the
// MCP server's skill tool calls too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: craft_cli (this is murvel::commands::skills).
namespace murvel::commands::skills {

cli::Command build_skills_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// (front matter, body) of a skill document. The front matter is the text
// between a leading "---" and the next "---" (anywhere), read as YAML; the
// body is the rest, trimmed. No front matter (empty mapping, the whole text)
// when the text does not open with "---", the block is never closed, the YAML
// is malformed or it is not a mapping.
std::pair<Dict, std::string> parse_skill_md(std::string_view text);

// The repository's skills cache: the platform directory's skills/<slug>.md
// (name order), else its skills.json as decoded; nothing when neither gives
// usable skills. Files that cannot be read as UTF-8 are skipped.
std::optional<Value> read_skills_from_cache(const std::filesystem::path& repo_root);

// The first record whose contextType is "skill:<slug>" or whose metadata slug
// is `slug`; nullptr when none.
const Value* find_skill_by_slug(const List& skills, std::string_view slug);

std::string source_label(const Value& source);
std::string source_badge(const Value& source);

}  // namespace detail

}  // namespace murvel::commands::skills
