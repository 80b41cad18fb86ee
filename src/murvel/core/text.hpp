// String behaviour shared by every module: Unicode-aware whitespace, line
// splitting, case mapping, character classes, the quoted (literal) form and
// integer parsing. All text is UTF-8; lengths and slices count code points.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::text {

// Whitespace as Python's str.isspace (includes U+001C..U+001F, U+0085, U+00A0,
// Zs, U+2028, U+2029).
bool is_space(char32_t cp);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips exactly the given ASCII characters from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
// Splits at LF, CR, CRLF, VT, FF, FS, GS, RS, NEL, LS, PS; a final line break
// does not start another line. With keepends the breaks stay on their lines.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The same lines as views into `s`, one call each, without copying.
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& on_line, bool keepends = false);
// CR LF and lone CR turned into LF, as a text file read with universal
// newlines has them.
std::string universal_newlines(std::string_view s);
// Splits on runs of whitespace, dropping empty pieces (str.split()).
std::vector<std::string> split_ws(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string title(std::string_view s);
bool isalnum_cp(char32_t cp);
bool isprintable_cp(char32_t cp);
bool isdigit_cp(char32_t cp);      // Unicode decimal digit (Nd)
bool isalnum(std::string_view s);  // non-empty and every code point alphanumeric
bool isprintable(std::string_view s);
// Whether a terminal must never be handed `cp` as it stands: the C0 and C1
// controls, DEL, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), which reorder what is shown after them,
// the line and paragraph separators (U+2028, U+2029), which break the line,
// and the invisible characters that hide what a line really holds (the soft
// hyphen U+00AD, the zero width space U+200B, the byte order mark U+FEFF).
bool is_terminal_control(char32_t cp);
// `s` made fit for one line of a terminal: each such control character (line
// breaks included) becomes a blank, each invalid UTF-8 sequence U+FFFD.
std::string terminal_line(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// The first place at or after `from` where `needle` begins in `s`, byte for
// byte, or npos: string_view::find with vector instructions where the CPU has
// them (the ledger scans whole files with it).
std::size_t find_bytes(std::string_view s, std::size_t from, std::string_view needle);

// Literal form of text: single quotes unless it holds ' and no ", then double;
// escapes \\, the quote, \n \r \t; other non-printable characters as \xNN,
// \uNNNN or \UNNNNNNNN; printable non-ASCII stays as it is.
std::string quoted(std::string_view s);

// int(text): surrounding whitespace, optional sign, Unicode decimal digits,
// single "_" between digits. Returns the normalised decimal text ("-12", "0")
// or nothing when the text is not an integer. Unlike the reference there is
// no cap on the number of digits.
std::optional<std::string> parse_int_text(std::string_view s);
// The same, as a 64-bit value; nothing when invalid or out of range.
std::optional<std::int64_t> parse_int(std::string_view s);

// UTF-8 helpers.
bool valid_utf8(std::string_view s);
// Decodes the sequence starting at s[pos] (pos < s.size()). Returns its length
// in bytes with `cp` set, or minus the length of the invalid unit (the maximal
// broken prefix, at least 1 byte) with `cp` set to U+FFFD. With
// `allow_surrogates`, U+D800..U+DFFF encoded in three bytes (WTF-8) decode.
int decode_at(std::string_view s, std::size_t pos, char32_t& cp, bool allow_surrogates = false);
// Decodes leniently: every invalid sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);
// Lenient: lone surrogates decode to themselves, invalid bytes to U+FFFD.
std::vector<char32_t> code_points(std::string_view s);
std::string encode(char32_t cp);
void append_utf8(std::string& out, char32_t cp);
std::size_t length(std::string_view s);  // code points
// Code-point slice [start, start+count).
std::string slice(std::string_view s, std::size_t start, std::size_t count = std::string::npos);

}  // namespace murvel::text
