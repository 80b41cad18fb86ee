#include "murvel/commands/command_paths.hpp"

#include <array>

namespace murvel::command_paths {

namespace {

// Keep in step with the command tree of the entry point: a path missing here
// turns a murvel subcommand into a plain shell call in the tool histogram.
constexpr auto kPaths = std::to_array<std::string_view>({
    "sync",
    "check",
    "attest",
    "log",
    "state", "state show", "state lookup", "state context", "state impact", "state diff", "state bootstrap",
    "rules", "rules show", "rules add", "rules check", "rules context",
    "loop", "loop start", "loop status", "loop advance", "loop gate", "loop release", "loop report", "loop watch",
    "ledger", "ledger mark", "ledger process", "ledger show",
    "spec", "spec new", "spec show", "spec list",
    "session", "session list", "session context", "session show", "session ids", "session status",
    "setup", "setup auth", "setup project", "setup doctor", "setup hooks", "setup ensure", "setup remove",
    "setup mcp",
    "auth", "auth login",
    "project", "project create", "project list", "project show", "project metadata",
    "context", "context show", "context status", "context import-personal",
    "memory", "memory show", "memory add", "memory archive", "memory restore",
    "skills", "skills show", "skills add",
    "docs", "docs show",
    "diagram", "diagram show",
    "findings", "findings list", "findings show",
    "attention", "attention record", "attention show",
    "mcp", "mcp serve", "mcp install",
    "show", "show rules", "show arch", "show state", "show example", "show map",
});

}  // namespace

std::span<const std::string_view> all() { return kPaths; }

}  // namespace murvel::command_paths
