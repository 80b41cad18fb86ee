// The `session` group: the session an agent works in (`show`), the changes in
// flight (`list`), the desktop app's never-failing contracts (`context`,
// `ids`) and how an agent's turn ended (`status`).
//
// `context` and `ids` print exactly one line of compact, ASCII-escaped JSON
// and exit 0 once their options are parsed, whatever goes wrong inside; they
// need no repository and read nothing but the agent's own store.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/agents/session_finder.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::agents {
class AgentAdapter;
}

// Design name: transcript_cli (this is murvel::commands::session).
namespace murvel::commands::session {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.commands.session";

// ---- session context / session ids ------------------------------------------

// The context result {version, status, capabilities, facts, reason} of one
// session. Never throws: every failure becomes a "failed"/"parse-error" result.
// `cwd` empty or none: the current directory.
Dict context_result(std::string_view agent_name, const std::optional<std::string>& session_id,
                    const std::optional<std::string>& cwd);
// The result as one compact JSON line (with its newline). Never throws.
std::string context_line(std::string_view agent_name, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& cwd);

// {version 1, session_ids, sessions} for the agent's sessions of `cwd`; both
// lists empty on any failure. Never throws.
Dict ids_result(std::string_view agent_name, std::string_view cwd);
std::string ids_line(std::string_view agent_name, std::string_view cwd);

// ---- session list -------------------------------------------------------------

// The in-flight changes of the repository as a SessionListData record.
wire_schema::Record session_list(const stdfs::path& repo_root);
int list_(bool as_json);

// ---- session show -------------------------------------------------------------

int show(bool as_json);

// ---- session status -------------------------------------------------------------

inline constexpr std::size_t NOTE_MAX_LEN = 500;
inline constexpr std::size_t CWD_HASH_LEN = 12;
inline constexpr const char* VALID_STATUSES[] = {"done", "needs-human", "needs-another-agent"};

int status_cmd(const std::string& status_value, const std::optional<std::string>& note);

cli::Command build_session_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

wire_schema::Record gather_session_panel(const agents::AgentAdapter* adapter, const stdfs::path& workspace,
                                         const session_finder::ResolvedSession& resolved);
// The same with the staged impact already under way (`impact`, when valid,
// gives the "impact" value).
wire_schema::Record gather_session_panel(const agents::AgentAdapter* adapter, const stdfs::path& workspace,
                                         const session_finder::ResolvedSession& resolved, std::future<Value> impact);

// The commits this session attested, newest first: {sha, slug, summary,
// timestamp} per archived attestation whose `agent_session_id` line names the
// session. A file that cannot be read, parsed or is no mapping is skipped.
List shipped_commits(const stdfs::path& workspace, const std::optional<std::string>& session_id);

// Control characters (U+0000..U+001F, U+007F..U+009F) removed, then the first
// 500 characters.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note);
// Stripped, every character outside [A-Za-z0-9._-] replaced by "-", then
// leading and trailing "-" removed; none when nothing remains.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw);

}  // namespace detail

}  // namespace murvel::commands::session
