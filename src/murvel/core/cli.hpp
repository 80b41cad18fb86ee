// The command-line framework: declarative command specs, parsing, help text,
// prompts and the error classes that decide exit codes.
//
// Commands are plain data. A module describes its group or command with the
// structs below and a callback; nothing here is global and nothing runs at
// start-up. The parser underneath is CLI11, included only in cli.cpp so that no
// other translation unit pays for its headers.
//
//   cli::Command build_loop_group() {
//     cli::Command g = cli::group("loop", "Per-change loop.\n\nLonger help...");
//     g.add(cli::command("start", "Bind this session to a change.")
//               .argument(cli::Argument("slug").optional())
//               .option(cli::Option({"--agent", "-a"}).help("Agent name."))
//               .option(cli::flag("--json", "Print JSON."))
//               .run([](cli::Context& ctx) {
//                 auto slug = ctx.args.value("slug");      // std::optional<std::string>
//                 bool json = ctx.args.flag("json");
//                 ...
//                 return 0;                                // exit status
//               }));
//     return g;
//   }
//
// Adding a top-level group or command: write its builder (a function returning
// cli::Command) in its own commands/*.cpp file and add one row to the table in
// src/murvel/commands/command_table.cpp. Only the group that runs is built; the
// whole table is built only for `murvel --help`.
//
// Behaviour follows the conventions users know from Python's click:
//  - groups parse their own options up to the subcommand name; commands accept
//    options and arguments in any order; `--` ends option parsing;
//  - help text: paragraphs are re-wrapped to the terminal width (at most 78
//    columns); a paragraph whose first line is "\b" is printed verbatim;
//    command lists are sorted by name and show the first sentence of the help;
//  - a group called with no arguments at all prints its help on stderr and
//    exits 2 (unless it runs without a subcommand);
//  - usage errors print "Usage: ...", "Try '... --help' for help.", an empty
//    line and "Error: <message>" on stderr and exit 2 (see format_usage_error);
//  - UserError prints "Error: <message>" on stderr and exits 1;
//  - Abort prints "Aborted!" and exits 1; Interrupted (Ctrl+C inside an
//    InterruptScope) prints "Aborted!" and exits 130.
// The single place that turns these exceptions into output and exit codes is
// main(); library code throws them and never calls exit().
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli_errors.hpp"

namespace murvel::cli {

// ---------------------------------------------------------------- errors ---
// UserError, UsageError, BadParameter, NoArgsIsHelp, Abort, Exit and
// Interrupted live in cli_errors.hpp, which library code can include without
// pulling in the command framework.

// Renders a usage error the way main() prints it (ends with a newline).
std::string format_usage_error(const UsageError& error);

// ----------------------------------------------------------------- specs ---

enum class Type { Text, Integer, Float, Choice, Path };

class Context;

// An option. Declarations are given as in click: names such as "--tag" and
// "-t"; a declaration "--x/--no-x" makes a flag pair; a bare word ("as_json")
// names the parameter. Otherwise the parameter name is the first long name
// without dashes, '-' turned into '_' ("--dry-run" -> "dry_run").
struct Option {
  Option() = default;
  Option(std::initializer_list<std::string> decls);

  std::vector<std::string> names;      // e.g. {"--tag", "-t"}
  std::vector<std::string> off_names;  // flag pairs: {"--no-verify"}
  std::string param_name;
  std::string help_text;
  Type type = Type::Text;
  std::vector<std::string> choice_values;
  bool case_sensitive = true;
  bool is_flag = false;
  bool flag_default = false;
  bool is_multiple = false;  // repeatable: every occurrence is kept, in order
  bool is_required = false;
  bool is_hidden = false;
  bool show_default = false;
  std::optional<std::string> default_value;  // single-valued options
  std::vector<std::string> default_values;   // repeatable options
  // Options whose value may be left out: the bare option stands for this
  // value ("--system" alone means "auto", "--system 12" gives "12").
  std::optional<std::string> bare_value;
  std::string metavar_text;
  // Asks for the value when it was not given (click's prompt=...).
  std::optional<std::string> prompt_text;
  bool hide_input = false;
  // Eager options (like --version) run `action` as soon as the options of
  // their command are parsed; the process then exits with its result.
  std::function<int()> action;

  Option& help(std::string text) & {
    help_text = std::move(text);
    return *this;
  }
  Option&& help(std::string text) && { return std::move(help(std::move(text))); }
  Option& param(std::string name) & {
    param_name = std::move(name);
    return *this;
  }
  Option&& param(std::string name) && { return std::move(param(std::move(name))); }
  Option& flag(bool default_value = false) & {
    is_flag = true;
    flag_default = default_value;
    return *this;
  }
  Option&& flag(bool default_value = false) && { return std::move(flag(default_value)); }
  Option& multiple() & {
    is_multiple = true;
    return *this;
  }
  Option&& multiple() && { return std::move(multiple()); }
  Option& required() & {
    is_required = true;
    return *this;
  }
  Option&& required() && { return std::move(required()); }
  Option& hidden() & {
    is_hidden = true;
    return *this;
  }
  Option&& hidden() && { return std::move(hidden()); }
  Option& integer() & {
    type = Type::Integer;
    return *this;
  }
  Option&& integer() && { return std::move(integer()); }
  Option& number() & {
    type = Type::Float;
    return *this;
  }
  Option&& number() && { return std::move(number()); }
  Option& path() & {
    type = Type::Path;
    return *this;
  }
  Option&& path() && { return std::move(path()); }
  Option& choices(std::vector<std::string> values, bool case_sensitive_match = true) &;
  Option&& choices(std::vector<std::string> values, bool case_sensitive_match = true) && {
    return std::move(choices(std::move(values), case_sensitive_match));
  }
  Option& default_(std::string value) & {
    default_value = std::move(value);
    return *this;
  }
  Option&& default_(std::string value) && { return std::move(default_(std::move(value))); }
  Option& defaults(std::vector<std::string> values) & {
    default_values = std::move(values);
    return *this;
  }
  Option&& defaults(std::vector<std::string> values) && { return std::move(defaults(std::move(values))); }
  Option& value_optional(std::string value_when_bare) & {
    bare_value = std::move(value_when_bare);
    return *this;
  }
  Option&& value_optional(std::string value_when_bare) && {
    return std::move(value_optional(std::move(value_when_bare)));
  }
  Option& show_default_value() & {
    show_default = true;
    return *this;
  }
  Option&& show_default_value() && { return std::move(show_default_value()); }
  Option& metavar(std::string text) & {
    metavar_text = std::move(text);
    return *this;
  }
  Option&& metavar(std::string text) && { return std::move(metavar(std::move(text))); }
  Option& prompt(std::string text, bool hidden_input = false) &;
  Option&& prompt(std::string text, bool hidden_input = false) && {
    return std::move(prompt(std::move(text), hidden_input));
  }
  Option& on_use(std::function<int()> fn) & {
    action = std::move(fn);
    return *this;
  }
  Option&& on_use(std::function<int()> fn) && { return std::move(on_use(std::move(fn))); }
};

// A plain flag: `flag("--json", "Print JSON.")`.
Option flag(std::string name, std::string help);
// A flag pair: `flag_pair("--verify/--no-verify", true, "Verify the chain.")`.
Option flag_pair(std::string decl, bool default_value, std::string help);

// A positional argument. Arguments are required unless optional() or a
// default is given; variadic() takes every remaining value (zero or more,
// or at least one when required()).
struct Argument {
  explicit Argument(std::string name) : name(std::move(name)) {}

  std::string name;
  Type type = Type::Text;
  std::vector<std::string> choice_values;
  bool case_sensitive = true;
  bool is_required = true;
  bool is_variadic = false;
  std::optional<std::string> default_value;
  std::string metavar_text;

  Argument& optional() & {
    is_required = false;
    return *this;
  }
  Argument&& optional() && { return std::move(optional()); }
  Argument& required() & {
    is_required = true;
    return *this;
  }
  Argument&& required() && { return std::move(required()); }
  Argument& variadic() & {
    is_variadic = true;
    is_required = false;
    return *this;
  }
  Argument&& variadic() && { return std::move(variadic()); }
  Argument& integer() & {
    type = Type::Integer;
    return *this;
  }
  Argument&& integer() && { return std::move(integer()); }
  Argument& number() & {
    type = Type::Float;
    return *this;
  }
  Argument&& number() && { return std::move(number()); }
  Argument& path() & {
    type = Type::Path;
    return *this;
  }
  Argument&& path() && { return std::move(path()); }
  Argument& choices(std::vector<std::string> values, bool case_sensitive_match = true) &;
  Argument&& choices(std::vector<std::string> values, bool case_sensitive_match = true) && {
    return std::move(choices(std::move(values), case_sensitive_match));
  }
  Argument& default_(std::string value) & {
    default_value = std::move(value);
    is_required = false;
    return *this;
  }
  Argument&& default_(std::string value) && { return std::move(default_(std::move(value))); }
  Argument& metavar(std::string text) & {
    metavar_text = std::move(text);
    return *this;
  }
  Argument&& metavar(std::string text) && { return std::move(metavar(std::move(text))); }
};

struct Command;
// A top-level entry built on demand (see command_table.cpp).
struct LazyCommand {
  std::string name;
  std::string short_help;  // shown in `murvel --help`; empty: taken from the built command
  bool hidden = false;
  Command (*build)() = nullptr;
};

// A command, or a group of commands when `is_group` is set.
//
// The callback receives the parsed context and returns the exit status.
// For a group it runs before the subcommand (ctx.invoked_subcommand names
// it); a non-zero result ends the process before the subcommand runs. A group
// without a subcommand runs its callback alone when invoke_without_command is
// set; otherwise it fails with NoArgsIsHelp (no arguments at all) or with
// "Missing command.".
struct Command {
  std::string name;
  std::string help_text;
  std::string short_help_text;  // overrides the first sentence of help_text in lists
  std::string epilog_text;
  std::vector<Option> options;
  std::vector<Argument> arguments;
  bool is_hidden = false;
  bool is_deprecated = false;
  std::vector<std::string> alias_names;  // extra names under which the command is listed and run
  std::function<int(Context&)> callback;

  bool is_group = false;
  bool invoke_without_command = false;
  std::vector<Command> subcommands;
  std::vector<LazyCommand> lazy;  // honoured on the root group only

  Command& option(Option opt) & {
    options.push_back(std::move(opt));
    return *this;
  }
  Command&& option(Option opt) && { return std::move(option(std::move(opt))); }
  Command& argument(Argument arg) & {
    arguments.push_back(std::move(arg));
    return *this;
  }
  Command&& argument(Argument arg) && { return std::move(argument(std::move(arg))); }
  Command& add(Command sub) & {
    subcommands.push_back(std::move(sub));
    return *this;
  }
  Command&& add(Command sub) && { return std::move(add(std::move(sub))); }
  Command& run(std::function<int(Context&)> fn) & {
    callback = std::move(fn);
    return *this;
  }
  Command&& run(std::function<int(Context&)> fn) && { return std::move(run(std::move(fn))); }
  Command& help(std::string text) & {
    help_text = std::move(text);
    return *this;
  }
  Command&& help(std::string text) && { return std::move(help(std::move(text))); }
  Command& short_help(std::string text) & {
    short_help_text = std::move(text);
    return *this;
  }
  Command&& short_help(std::string text) && { return std::move(short_help(std::move(text))); }
  Command& epilog(std::string text) & {
    epilog_text = std::move(text);
    return *this;
  }
  Command&& epilog(std::string text) && { return std::move(epilog(std::move(text))); }
  Command& hidden() & {
    is_hidden = true;
    return *this;
  }
  Command&& hidden() && { return std::move(hidden()); }
  Command& deprecated() & {
    is_deprecated = true;
    return *this;
  }
  Command&& deprecated() && { return std::move(deprecated()); }
  Command& alias(std::string name) & {
    alias_names.push_back(std::move(name));
    return *this;
  }
  Command&& alias(std::string name) && { return std::move(alias(std::move(name))); }
  Command& without_command() & {
    invoke_without_command = true;
    return *this;
  }
  Command&& without_command() && { return std::move(without_command()); }
};

Command command(std::string name, std::string help = {});
Command group(std::string name, std::string help = {});

// ------------------------------------------------------------ parse result ---

// Parsed values by parameter name. Asking for a name the command does not
// declare is a programming error (std::logic_error).
class Args {
 public:
  struct Entry {
    std::string name;
    bool is_flag = false;
    bool is_list = false;
    bool given = false;  // appeared on the command line (or was prompted for)
    bool flag = false;
    std::optional<std::string> value;
    std::vector<std::string> values;
  };

  bool flag(std::string_view name) const;
  // The value of a single-valued option or argument (its default when not
  // given); nothing when neither.
  const std::optional<std::string>& value(std::string_view name) const;
  std::string str(std::string_view name, std::string_view fallback = {}) const;
  // The value when it was given and is not empty; nothing otherwise.
  std::optional<std::string> nonempty(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  // Every value of a repeatable option or variadic argument, in order.
  const std::vector<std::string>& list(std::string_view name) const;
  bool given(std::string_view name) const;
  bool has(std::string_view name) const;

  std::vector<Entry> entries;

 private:
  const Entry& entry(std::string_view name) const;
};

class Context {
 public:
  const Command* command = nullptr;
  Context* parent = nullptr;
  std::string command_path;  // "murvel loop start"
  Args args;
  std::optional<std::string> invoked_subcommand;  // groups: the subcommand about to run

  // Runs a subcommand of this group as if it had been named on the command
  // line with `argv` (e.g. a bare `murvel memory` running `show`).
  int invoke(std::string_view subcommand, const std::vector<std::string>& argv = {});
  // Help and usage text of this command.
  std::string help() const;
  std::string usage() const;
};

// Parses `argv` (without the program name) against `root` and runs the
// selected command; returns its exit status. Throws the error classes above.
int run(const Command& root, const std::vector<std::string>& argv, std::string prog_name = "murvel");

// Help text of a command as `--help` prints it (without the final newline).
// `path` is the command path, e.g. "murvel loop".
std::string format_help(const Command& cmd, const std::string& path);

// Re-wraps text as help text: paragraphs are separated by empty lines, a
// paragraph starting with a "\b" line is kept as it is.
std::string wrap_text(std::string_view text, int width, std::string_view initial_indent = {},
                      std::string_view subsequent_indent = {}, bool preserve_paragraphs = false);

// The help width: min(terminal columns, 80) - 2, at least 50. COLUMNS wins
// over the terminal size.
int help_width();

// ------------------------------------------------------------------ output ---

// Writes text and a newline to stdout (or stderr). ANSI styling is removed
// when the stream is not a terminal or NO_COLOR is set.
void echo(std::string_view text, bool err = false, bool newline = true);
// Wraps text in ANSI styling: fg is a colour name (red, green, yellow, blue,
// magenta, cyan, white, black, bright_*).
std::string style(std::string_view text, std::string_view fg = {}, bool bold = false);
void secho(std::string_view text, std::string_view fg = {}, bool bold = false, bool err = false);

// ----------------------------------------------------------------- prompts ---

struct PromptOptions {
  std::optional<std::string> default_value;
  bool hide_input = false;
  bool show_default = true;
  bool err = false;  // write the prompt to stderr
};

// "Text [default]: "; an empty answer takes the default, or asks again when
// there is none. End of input throws Abort.
std::string prompt(std::string_view text, const PromptOptions& options = {});
// "Text [y/N]: "; y/yes and n/no in any case; an empty answer takes the
// default. With `abort`, a "no" throws Abort. End of input throws Abort.
bool confirm(std::string_view text, bool default_value = false, bool abort = false, bool err = false);

// ------------------------------------------------------------- interrupts ---

// While alive, Ctrl+C (SIGINT) does not kill the process but is recorded;
// check_interrupt() and sleep_for() then throw Interrupted. Outside a scope
// SIGINT keeps its default action.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool installed_ = false;
};

bool interrupt_pending();
void check_interrupt();
// Sleeps, waking early to throw Interrupted when Ctrl+C arrives in a scope.
void sleep_for(double seconds);

}  // namespace murvel::cli
