#include "murvel/commands/_cache.hpp"

#include <cmath>
#include <string>

#include "murvel/core/clock.hpp"
#include "murvel/core/text.hpp"

namespace murvel::_cache {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

double epoch_of(int y, int mo, int d, int h, int mi, int s, double fraction, int offset_minutes) {
  double days = static_cast<double>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)));
  return days * 86400.0 + h * 3600.0 + mi * 60.0 + s + fraction - offset_minutes * 60.0;
}

// Reads `count` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

}  // namespace

std::optional<double> _aware_epoch_seconds(std::string_view iso) {
  std::string text = text::replace_all(iso, "Z", "+00:00");
  std::string_view s = text;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mo) || pos >= s.size() ||
      s[pos++] != '-' || !digits(s, pos, 2, d) || !valid_date(y, mo, d)) {
    return std::nullopt;
  }
  // A date alone has no offset.
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || h > 23) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, mi) || mi > 59) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, sec) || sec > 59) return std::nullopt;
    }
  }
  double fraction = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos++] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || oh > 23) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size() && !digits(s, pos, 2, om)) return std::nullopt;
  if (om > 59 || pos != s.size()) return std::nullopt;
  return epoch_of(y, mo, d, h, mi, sec, fraction, sign * (oh * 60 + om));
}

std::optional<double> _aware_epoch_seconds(const Value& when) {
  if (when.is_str()) return _aware_epoch_seconds(std::string_view(when.as_str()));
  if (when.is_datetime()) {
    const DateTime& t = when.as_datetime();
    if (!t.utc_offset_minutes || !valid_date(t.year, t.month, t.day)) return std::nullopt;
    return epoch_of(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond / 1e6, *t.utc_offset_minutes);
  }
  return std::nullopt;
}

bool _is_cache_stale(const Value& config) {
  try {
    if (!config.is_dict()) return false;
    const Value* project = config.get("project_id");
    if (!project || !project->truthy()) return false;
    const Value* cache = config.get("cache");
    const Value* last = cache && cache->is_dict() ? cache->get("last_synced") : nullptr;
    if (!last || !last->truthy()) return true;
    std::optional<double> synced = _aware_epoch_seconds(*last);
    if (!synced) return false;
    double limit = DEFAULT_STALE_AFTER_HOURS;
    if (const Value* hours = cache->get("stale_after_hours"); hours && hours->is_number()) limit = hours->to_double();
    return (clock::now() - *synced) / 3600.0 > limit;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace murvel::_cache
