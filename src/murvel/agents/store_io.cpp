#include "murvel/agents/store_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::agents {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whitespace the way text is stripped: ASCII blanks and the separators
// \x1c-\x1f; anything beyond ASCII at an edge goes through the Unicode-aware
// strip.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool is_session_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

void for_each_line(const stdfs::path& path, const std::function<bool(std::string_view)>& on_line) {
  int fd = fs::open_regular(path);
  if (fd < 0) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path.string());
  // Lines are handed over as views into one buffer. Before each read the
  // line still open is moved to the front, and at most one chunk is read
  // behind it: the bytes in use stay few enough for the caches, whatever
  // the buffer has grown to. It grows only for a line longer than itself
  // (realloc moves big blocks without copying them).
  struct Buffer {
    int fd;
    char* data = nullptr;
    std::size_t size = 0;
    void* map = nullptr;  // a buffer grown for a huge line lives in its own mapping
    std::size_t map_len = 0;
    ~Buffer() {
      release();
      ::close(fd);
    }
    void release() {
      if (map) {
        ::munmap(map, map_len);
      } else {
        std::free(data);
      }
    }
    void resize(std::size_t n) {
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      if (n < kHuge && !map) {
        char* p = static_cast<char*>(std::realloc(data, n));
        if (!p) throw std::bad_alloc();
        data = p;
        size = n;
        return;
      }
      // A line of megabytes: the reads that fill the buffer would touch it a
      // page at a time, each first touch a fault (about 11 µs here, 14 ms for
      // 5 MB). A mapping aligned to large pages, marked for them, takes a
      // fault per 2 MiB instead; the kernel may decline, which costs nothing.
      const std::size_t want = (n + kHuge - 1) & ~(kHuge - 1);
      const std::size_t len = want + kHuge;
      void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      auto aligned = (reinterpret_cast<std::uintptr_t>(m) + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
      char* p = reinterpret_cast<char*>(aligned);
      ::madvise(p, want, MADV_HUGEPAGE);
      if (size) std::memcpy(p, data, size);
      release();
      data = p;
      size = want;
      map = m;
      map_len = len;
    }
  } buf{fd};
  constexpr std::size_t kChunk = 256 << 10;
  buf.resize(kChunk + kChunk / 4);

  std::size_t begin = 0;    // start of the line being read
  std::size_t scanned = 0;  // end of the part known to hold no line end
  std::size_t filled = 0;
  bool skip_lf = false;  // the data ended in "\r": a "\n" next belongs to it
  for (;;) {
    if (begin > 0) {
      std::memmove(buf.data, buf.data + begin, filled - begin);
      filled -= begin;
      scanned -= begin;
      begin = 0;
    }
    if (buf.size - filled < kChunk / 4) buf.resize(buf.size * 2);
    ssize_t n = ::read(fd, buf.data + filled, std::min(buf.size - filled, kChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (skip_lf) {
      skip_lf = false;
      if (buf.data[begin] == '\n') scanned = ++begin;
    }
    const char* p = buf.data + scanned;
    const char* end = buf.data + filled;
    // The next "\r" and the next "\n" are each searched for once and kept
    // until the reader passes them: a search per line would cover the rest of
    // the data every time (quadratic when lines end in a bare "\r").
    const char* next_cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    const char* next_lf = nullptr;
    bool lf_known = false;
    while (p < end) {
      if (!lf_known || (next_lf && next_lf < p)) {
        next_lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        lf_known = true;
      }
      const char* lf = next_lf;
      const char* stop = lf ? lf : end;
      if (next_cr && next_cr < p)
        next_cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
      const char* cr = next_cr && next_cr < stop ? next_cr : nullptr;
      const char* eol = cr ? cr : lf;
      if (!eol) break;
      bool go = on_line(std::string_view(buf.data + begin, static_cast<std::size_t>(eol - (buf.data + begin))));
      if (*eol == '\r') {
        if (eol + 1 < end) {
          if (eol[1] == '\n') ++eol;
        } else {
          skip_lf = true;
        }
      }
      p = eol + 1;
      begin = static_cast<std::size_t>(p - buf.data);
      if (!go) return;
    }
    scanned = filled;
  }
  if (begin < filled) on_line(std::string_view(buf.data + begin, filled - begin));
}

// One transcript line as a JSON value; nothing when it is not JSON. Bytes that
// are not UTF-8 are replaced by U+FFFD first, as a text decoder would.
std::optional<Value> parse_json_lossy(std::string_view line, const json::Fields& keep) {
  try {
    return json::parse(line, keep);
  } catch (const json::ParseError&) {
  }
  if (text::valid_utf8(line)) return std::nullopt;
  std::string repaired = text::decode_lossy(line);
  try {
    return json::parse(repaired, keep);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::optional<Value> JsonLineReader::parse(std::string_view line) const { return parse_json_lossy(line, fields_); }

std::optional<Value> JsonLineReader::parse_exact(std::string_view line) const {
  std::optional<Value> value = parse_json_lossy(line);
  if (value && !fields_.whole()) value = json_lines::project(*value, fields_);
  return value;
}

// The operating system's canonical path with links resolved in the existing
// part and the rest kept lexically normalised; no trailing separator. A link
// that loops counts as a broken one: it and what follows are kept as written.
// Throws std::filesystem::filesystem_error.
std::string real_path(const stdfs::path& path) {
  const stdfs::path absolute = stdfs::absolute(path);
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(absolute, ec);
  if (ec == std::errc::too_many_symbolic_link_levels) {
    // The longest leading part that resolves, then the rest.
    stdfs::path head = absolute, tail;
    while (ec && head.has_relative_path()) {
      tail = tail.empty() ? head.filename() : head.filename() / tail;
      head = head.parent_path();
      p = stdfs::canonical(head, ec) / tail;
    }
    p = p.lexically_normal();
  }
  if (ec) throw stdfs::filesystem_error("cannot resolve", absolute, ec);
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// `child` lies strictly below `parent`.
bool is_below(std::string_view child, std::string_view parent) {
  if (parent == "/") return child.size() > 1 && child.front() == '/';
  return child.size() > parent.size() + 1 && text::starts_with(child, parent) && child[parent.size()] == '/';
}

std::string_view strip_view(std::string_view s, std::string& storage) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    storage = text::strip(text::valid_utf8(s) ? std::string(s) : text::decode_lossy(s));
    return storage;
  }
  return s;
}

bool is_under_home(const stdfs::path& path) {
  try {
    std::string real = real_path(path);
    std::string home = real_path(paths::home_dir());
    return real == home || is_below(real, home);
  } catch (const std::exception&) {
    return false;
  }
}

// The entries of a folder in listing order, or nothing on any error.
std::optional<std::vector<stdfs::directory_entry>> list_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<stdfs::directory_entry> entries;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(*it);
  }
  if (ec) return std::nullopt;
  return entries;
}

}  // namespace murvel::agents
