/*
 * Signs the user in by the device flow and stores the API key that results. The flow's start
 * yields a code for the user and a device code for polling; polling blocks until approval, failure
 * or an interrupt, and its token holds the key. The key is saved first and verified afterwards, so
 * a failed verification leaves a stored key and still ends with status 0.
 */
#include "murvel/commands/auth.hpp"

#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/device_signin.hpp"

namespace murvel::commands::auth {

namespace {

void out(std::string_view text) { cli::echo(text); }
void err(std::string_view text) { cli::echo(text, true); }

constexpr const char* kLoginHelp =
    "Log in via a browser. Opens the murvel web site (app.murvel.dev) to approve this machine.\n"
    "\n"
    "This is the canonical way to get a murvel API key. The command is safe to\n"
    "run from SSH, containers, and headless environments \u2014 it always prints the\n"
    "verification URL and code so you can open them on another device.";

}  // namespace

std::string client_name() { return std::string("murvel-cli/") + MURVEL_VERSION; }

int login(bool no_browser, bool force) {
  repository::ApiContext api = repository::resolve_api_context(std::nullopt);
  // This one base address serves starting the flow, polling and verifying, so the key is checked
  // against the service that issued it.
  const std::string api_url = device_signin::strip_base(api.api_url);

  // The prompt defaults to no, and declining ends with status 0 since nothing failed. With --force
  // the question is not asked.
  if (api.api_key && !api.api_key->empty() && !force) {
    cli::secho("You are already authenticated.", "yellow");
    if (!cli::confirm("Re-authenticate and replace the stored key?", false)) {
      out("Cancelled. No changes made.");
      return 0;
    }
  }

  device_signin::DeviceFlow flow;
  try {
    flow = device_signin::start_device_flow(api_url, client_name());
  } catch (const device_signin::DeviceAuthError& e) {
    cli::secho(std::string("\u2717 ") + e.what(), "red", false, true);
    return 1;
  }

  if (!no_browser) {
    // A browser that does not open is no error: the address and the code are printed below in
    // either case.
    if (device_signin::open_verification_browser(flow.verification_uri_complete)) {
      out("  Opening browser to " + cli::style(flow.verification_uri, "cyan"));
    } else {
      out("  Could not open browser automatically. Visit the URL below.");
    }
  }
  out("");
  out("  If the browser doesn't open, visit " + cli::style(flow.verification_uri, "cyan") + " and enter the code:");
  out("");
  out("    " + cli::style(flow.user_code, "green", true));
  out("");
  out("  Waiting for approval...");

  device_signin::DeviceToken token;
  try {
    // Covers just the polling. Sleeping goes through cli::sleep_for so that an interrupt can end a
    // wait between two polls.
    cli::InterruptScope interrupts;
    device_signin::PollTiming timing;
    timing.sleep = [](double seconds) { cli::sleep_for(seconds); };
    token = device_signin::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in, {}, timing);
    // Catches an interrupt that arrived while the last poll was succeeding, so the command ends as
    // cancelled before any key is saved.
    cli::check_interrupt();
  } catch (const device_signin::DeviceAuthError& e) {
    cli::secho(std::string("\n\u2717 ") + e.what(), "red", false, true);
    if (e.hint && !e.hint->empty()) err("  " + *e.hint);
    return 1;
  } catch (const cli::Interrupted&) {
    out("\nCancelled.");
    // The usual shell status for an interrupt: 128 plus signal number 2.
    return 130;
  }

  if (!token.user_email.empty()) {
    out("  \u2713 Authenticated as " + cli::style(token.user_email, "cyan"));
  } else {
    out("  \u2713 Authenticated.");
  }
  const auto saved = device_signin::save_api_key(token.api_key);
  out("  \u2713 API key saved to " + cli::style(saved.string(), "cyan"));

  auto [ok, detail] = http_client::verify_api_key(token.api_key, api_url);
  if (ok) {
    cli::secho("  \u2713 Authentication verified.", "green");
    out("");
    out("  Run `murvel setup` to connect a project.");
  } else {
    cli::secho("  \u26a0 Saved the key, but verification failed: " + detail, "yellow");
    out("    The key is stored anyway. Try `murvel project list` to diagnose.");
  }
  return 0;
}

cli::Command build_auth_group() {
  cli::Command g = cli::group("auth", "Authenticate murvel with your account.");
  g.add(cli::command("login", kLoginHelp)
            .option(cli::flag("--no-browser", "Don't auto-open the browser. Print the URL and code instead."))
            .option(cli::flag("--force", "Replace an existing key without prompting."))
            .run([](cli::Context& ctx) { return login(ctx.args.flag("no_browser"), ctx.args.flag("force")); }));
  return g;
}

}  // namespace murvel::commands::auth
