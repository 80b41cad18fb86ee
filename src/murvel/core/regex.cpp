#include "murvel/core/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <string>

#include "murvel/core/clock.hpp"

namespace murvel::regex {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Code points before byte `offset`, so positions read like character indexes.
std::size_t char_position(std::string_view text, std::size_t offset) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

// Patterns are written with the conventions of the other common engine, where
// \Z is the very end of the subject; PCRE2 spells that \z (its \Z also
// accepts a final newline).
std::string translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      out += '\\';
      out += next == 'Z' ? 'z' : next;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  bool jit = false;
  // Time-bounded searches (Flags::time_limit): seconds and window width.
  double time_limit = 0;
  Time time_kind = Time::Clock;
  std::size_t window = 0;
  std::vector<std::pair<std::string, int>> names;
  std::uint32_t group_count = 0;

  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }

  // Runs one match; returns false for no match, throws on limits and errors.
  bool run(std::string_view subject, std::size_t start, std::uint32_t options, Match& out,
           bool skip_groups = false) const;
};

Regex::Regex(std::string_view pattern, Flags flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
  // Invalid UTF-8 in a subject never matches instead of failing the whole call.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  if (flags.time_limit > 0) options |= PCRE2_USE_OFFSET_LIMIT;

  std::string translated = translate(pattern);
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx) pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                              &error_offset, cctx);
  if (cctx) pcre2_compile_context_free(cctx);
  if (!impl_->code) {
    throw Error(pcre2_message(error) + " at position " +
                std::to_string(char_position(translated, static_cast<std::size_t>(error_offset))));
  }
  impl_->jit = flags.jit && pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;

  impl_->mctx = pcre2_match_context_create(nullptr);
  if (!impl_->mctx) throw std::bad_alloc();
  if (flags.match_limit) pcre2_set_match_limit(impl_->mctx, flags.match_limit);
  if (flags.depth_limit) pcre2_set_depth_limit(impl_->mctx, flags.depth_limit);
  if (flags.time_limit > 0) {
    // A window holds at most as many start positions as keep one call under
    // a few hundred million steps even when each position uses up the match
    // limit, so the clock is looked at often enough; wider windows would cost
    // less per search but let the time limit overshoot further.
    const std::uint64_t per_start = flags.match_limit ? flags.match_limit : 10'000'000u;
    impl_->time_limit = flags.time_limit;
    impl_->time_kind = flags.time_kind;
    impl_->window = static_cast<std::size_t>(std::clamp<std::uint64_t>(256'000'000u / per_start, 16, 65536));
  }

  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->group_count);
  std::uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + i * entry_size;
    int index = (entry[0] << 8) | entry[1];
    impl_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::Impl::run(std::string_view subject, std::size_t start, std::uint32_t options, Match& out,
                      bool skip_groups) const {
  if (start > subject.size()) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) throw std::bad_alloc();
  struct Free {
    pcre2_match_data* md;
    ~Free() { pcre2_match_data_free(md); }
  } guard{md};

  auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
  auto attempt = [&](std::size_t from, pcre2_match_context* ctx) {
    int r = pcre2_match(code, subject_ptr, subject.size(), from, options, md, ctx);
    if (r == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The machine stack of the JIT is small; the interpreter keeps its
      // backtracking on the heap, bounded by the depth limit.
      r = pcre2_match(code, subject_ptr, subject.size(), from, options | PCRE2_NO_JIT, md, ctx);
    }
    return r;
  };

  int rc;
  // A subject that fits in one window needs no look at the clock.
  if (time_limit > 0 && !(options & PCRE2_ANCHORED) && subject.size() - start > window) {
    // Start positions window by window (a match may run past its window),
    // with a look at the clock between two windows.
    pcre2_match_context* ctx = pcre2_match_context_copy(mctx);
    if (!ctx) throw std::bad_alloc();
    struct FreeContext {
      pcre2_match_context* ctx;
      ~FreeContext() { pcre2_match_context_free(ctx); }
    } ctx_guard{ctx};
    auto now = [this] { return time_kind == Time::Processor ? clock::thread_processor_time() : clock::monotonic(); };
    const double deadline = now() + time_limit;
    std::size_t from = start;
    for (;;) {
      std::size_t last = std::min(subject.size(), from + window);
      // Windows end on a character boundary.
      while (last < subject.size() && (static_cast<unsigned char>(subject[last]) & 0xC0) == 0x80) ++last;
      pcre2_set_offset_limit(ctx, last);
      rc = attempt(from, ctx);
      if (rc != PCRE2_ERROR_NOMATCH || last >= subject.size()) break;
      if (now() > deadline) {
        throw LimitError("regular expression too costly for this input: time limit exceeded");
      }
      from = last + 1;
      while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
      if (from > subject.size()) break;
    }
  } else {
    rc = attempt(start, mctx);
  }
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw LimitError("regular expression too costly for this input: " + pcre2_message(rc));
  }
  if (rc < 0) throw std::runtime_error("regular expression match failed: " + pcre2_message(rc));
  if (skip_groups) return true;

  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  const std::size_t groups = group_count + 1;
  out.groups.assign(groups, std::nullopt);
  out.spans.assign(groups, {std::string::npos, std::string::npos});
  for (std::size_t i = 0; i < groups; ++i) {
    PCRE2_SIZE b = ovector[2 * i], e = ovector[2 * i + 1];
    if (b == PCRE2_UNSET || i >= static_cast<std::size_t>(rc)) continue;
    // \K can put the start after the end; treat that as an empty group.
    if (e < b) e = b;
    out.groups[i] = std::string(subject.substr(b, e - b));
    out.spans[i] = {b, e};
  }
  out.names = names;
  return true;
}

std::optional<std::string> Match::group(std::string_view name) const {
  for (const auto& [n, index] : names) {
    if (n == name) {
      if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return std::nullopt;
      return groups[static_cast<std::size_t>(index)];
    }
  }
  return std::nullopt;
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t start) const {
  Match m;
  if (!impl_->run(subject, start, PCRE2_ANCHORED, m)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t start) const {
  Match m;
  if (!impl_->run(subject, start, 0, m)) return std::nullopt;
  return m;
}

bool Regex::found(std::string_view subject) const {
  Match m;
  return impl_->run(subject, 0, 0, m, true);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  Match m;
  if (!impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m)) return std::nullopt;
  return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t pos = 0;
  bool after_empty = false;
  for (;;) {
    Match m;
    if (!impl_->run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0, m)) break;
    auto [b, e] = m.spans[0];
    after_empty = b == e;
    pos = e;
    matches.push_back(std::move(m));
    if (pos > subject.size()) break;
  }
  return matches;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement, std::size_t count) const {
  return sub(
      subject, [&](const Match&) { return std::string(replacement); }, count);
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match&)>& replacement,
                       std::size_t count) const {
  std::string out;
  std::size_t copied = 0, pos = 0, done = 0;
  bool after_empty = false;
  while (count == 0 || done < count) {
    Match m;
    if (!impl_->run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0, m)) break;
    auto [b, e] = m.spans[0];
    out.append(subject.substr(copied, b - copied));
    out += replacement(m);
    copied = e;
    after_empty = b == e;
    pos = e;
    ++done;
  }
  out.append(subject.substr(copied));
  return out;
}

Regex bounded(std::string_view pattern, const Limits& limits, Flags flags) {
  flags.match_limit = limits.match;
  flags.depth_limit = limits.depth;
  flags.time_limit = limits.seconds;
  flags.time_kind = limits.time;
  return Regex(pattern, flags);
}

std::string escape(std::string_view text) {
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace murvel::regex
