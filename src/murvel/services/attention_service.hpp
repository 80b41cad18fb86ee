// The repository's attention log, .murvel/state/attention.jsonl: one JSON
// object per line, appended when an agent (or a person) signals that a human
// is needed. Append-only; the desktop app watches the file.
//
// A line holds, in this order: created_at (UTC, "YYYY-MM-DDTHH:MM:SSZ"),
// kind, text, agent, session_id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/value.hpp"

namespace murvel::attention_service {

// Appends one record in a single write and returns it.
Dict append(const std::filesystem::path& repo_root, const std::string& kind, const std::string& text,
            const std::optional<std::string>& agent, const std::optional<std::string>& session_id);

// Every record of the log in file order; lines that are not JSON objects are
// skipped. An absent log gives an empty list.
List read(const std::filesystem::path& repo_root);

}  // namespace murvel::attention_service
