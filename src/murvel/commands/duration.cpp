/*
 * Converts a count with a one-letter unit to seconds, ignoring case and outer blanks: "2w" is 2 *
 * 604800 = 1209600.
 */
#include "murvel/commands/duration.hpp"

#include <string>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/text.hpp"

namespace murvel::commands::duration {

std::chrono::seconds parse_duration(std::string_view raw) {
  std::string t = text::lower(text::strip(raw));
  auto bad = [&] {
    return cli::UserError("Invalid duration: " + text::quoted(raw) + ". Use a number and a unit, e.g. 7d, 24h, 2w.");
  };
  if (t.size() < 2) throw bad();
  long long unit = 0;
  switch (t.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      throw bad();
  }
  std::string digits = t.substr(0, t.size() - 1);
  // Seven digits at most keep the arithmetic in range: 9999999 weeks is about 6.05e12 seconds,
  // well within long long.
  if (digits.empty() || digits.size() > 7) throw bad();
  // Rejects signs, points and inner blanks, which stoll might otherwise accept.
  for (char c : digits)
    if (c < '0' || c > '9') throw bad();
  return std::chrono::seconds(std::stoll(digits) * unit);
}

}  // namespace murvel::commands::duration
