/*
 * Takes a whole ELF file as a string, lists the frame entries of .eh_frame, then replays the
 * unwinder's search on .eh_frame_hdr to see which entries it misses. Elf checks the headers and
 * hands out a Span for each of the two sections; a Cursor walks a Span and decodes its fields,
 * with every read checked against the section's bounds. Spans, Cursors and Elf only refer to the
 * caller's string, which must outlive them, while the returned report holds copies. Malformed
 * input ends in the exception thrown by fail, so no partial report comes back.
 */
#include "support/unwind_table.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace murvel::testing {
namespace {

// Pointer encodings of the unwind tables (the DW_EH_PE_* values).
constexpr uint8_t kAbsPtr = 0x00, kUleb = 0x01, kUdata2 = 0x02, kUdata4 = 0x03, kUdata8 = 0x04, kSleb = 0x09,
                  kSdata2 = 0x0a, kSdata4 = 0x0b, kSdata8 = 0x0c;
// The low four bits of an encoding give the stored format and bits 0x70 what the value is added
// to, so 0x1b is kPcRel with kSdata4. kOmit is a whole byte of its own and must be tested before
// the byte is split.
constexpr uint8_t kPcRel = 0x10, kDataRel = 0x30, kOmit = 0xff;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("unwind tables: " + what); }

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// A section's bytes, addressed by their run-time address.
struct Span {
  // Not owned. at() adds file_offset to this string's data, relying on Elf::span having checked
  // that the section lies within the file.
  const std::string* image = nullptr;
  uint64_t file_offset = 0, address = 0, size = 0;

  bool holds(uint64_t addr, uint64_t n) const {
    // Compares by subtraction so that a huge n cannot wrap the sum. With address 0x1000 and size
    // 0x10, 4 bytes at 0x100c fit (4 <= 0x10 - 0xc), but 8 do not.
    return addr >= address && addr - address <= size && n <= size - (addr - address);
  }
  const unsigned char* at(uint64_t addr, uint64_t n) const {
    if (!holds(addr, n)) fail("read of " + std::to_string(n) + " bytes at " + hex(addr) + " leaves its section");
    return reinterpret_cast<const unsigned char*>(image->data()) + file_offset + (addr - address);
  }
  template <typename T>
  T read(uint64_t addr) const {
    T v;
    // Copied rather than dereferenced, because fields in these sections need not be aligned for T.
    std::memcpy(&v, at(addr, sizeof v), sizeof v);
    return v;
  }
};

// Reads forward through a section; positions are run-time addresses.
struct Cursor {
  const Span& span;
  uint64_t pos;

  template <typename T>
  T take() {
    T v = span.read<T>(pos);
    pos += sizeof v;
    return v;
  }
  // LEB128: seven bits a byte, lowest group first, the top bit set while more follow. Bytes 0x80
  // 0x01 give 0 + (1 << 7) = 128.
  uint64_t uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      uint8_t b = take<uint8_t>();
      // Shifting a 64-bit value by 64 or more is undefined, so surplus groups are dropped; their
      // bytes are still consumed to keep pos right.
      if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  int64_t sleb() {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b;
    do {
      b = take<uint8_t>();
      if (shift < 64) v |= int64_t(uint64_t(b & 0x7f) << shift);
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign and is spread over the bits not yet filled. The single
    // byte 0x78 gives 120, then 120 | -128 = -8.
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  std::string cstring() {
    std::string s;
    for (char c; (c = char(take<uint8_t>())) != '\0';) s += c;
    return s;
  }
  // An encoded pointer; `data_base` is the address data-relative values count from.
  uint64_t pointer(uint8_t encoding, uint64_t data_base = 0) {
    if (encoding == kOmit) fail("an omitted pointer where one is needed");
    // Bit 0x80 means the value is the address of the pointer, not the pointer itself; that slot
    // may be filled in only at load time, so it is not followed here.
    if (encoding & 0x80) fail("indirect pointer encoding " + hex(encoding));
    // Kept before the read moves pos: a pc-relative value counts from the first byte of its own
    // field.
    uint64_t field = pos;
    uint64_t v = 0;
    switch (encoding & 0x0f) {
      case kAbsPtr:
        v = take<uint64_t>();
        break;
      case kUleb:
        v = uleb();
        break;
      case kUdata2:
        v = take<uint16_t>();
        break;
      case kUdata4:
        v = take<uint32_t>();
        break;
      case kUdata8:
        v = take<uint64_t>();
        break;
      case kSleb:
        v = uint64_t(sleb());
        break;
      case kSdata2:
        // Widened through int64_t to keep the sign, so that the unsigned additions below wrap into
        // subtractions: -0x100 stored at 0x2000, pc-relative, gives 0x1f00.
        v = uint64_t(int64_t(take<int16_t>()));
        break;
      case kSdata4:
        v = uint64_t(int64_t(take<int32_t>()));
        break;
      case kSdata8:
        v = uint64_t(take<int64_t>());
        break;
      default:
        fail("pointer format " + hex(encoding));
    }
    switch (encoding & 0x70) {
      case 0:
        return v;
      case kPcRel:
        return v + field;
      case kDataRel:
        return v + data_base;
      default:
        fail("pointer application " + hex(encoding));
    }
  }
};

// Bytes one encoded value takes, from the format bits alone. The LEB128 formats vary in length and
// are refused, since the row count could not then be turned into a table size.
uint64_t fixed_size(uint8_t encoding) {
  switch (encoding & 0x0f) {
    case kUdata2:
    case kSdata2:
      return 2;
    case kUdata4:
    case kSdata4:
      return 4;
    case kAbsPtr:
    case kUdata8:
    case kSdata8:
      return 8;
    default:
      fail("the search table's rows are not of fixed size (encoding " + hex(encoding) + ")");
  }
}

// The constructor leaves sections and names the same length and index for index alike, which find
// relies on.
struct Elf {
  const std::string& image;
  Elf64_Ehdr header{};
  std::vector<Elf64_Shdr> sections;
  std::vector<std::string> names;

  explicit Elf(const std::string& bytes) : image(bytes) {
    if (image.size() < sizeof header) fail("not an ELF file");
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
      fail("not a 64-bit little-endian ELF file");
    // The offset is tested before it is subtracted from the file size; in the other order the
    // difference could wrap and let any table through.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > image.size() ||
        uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size() - header.e_shoff)
      fail("malformed section headers");
    sections.resize(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    if (header.e_shstrndx >= sections.size()) fail("no section names");
    std::string strings = contents(sections[header.e_shstrndx]);
    // A name without its own terminator ends at the one std::string keeps after its data. An
    // offset outside the table gives an empty name, which keeps the indexes aligned.
    for (const auto& s : sections) names.push_back(s.sh_name < strings.size() ? strings.c_str() + s.sh_name : "");
  }
  std::string contents(const Elf64_Shdr& s) const {
    // Such a section takes no room in the file, so its offset and size say nothing about bytes to
    // read.
    if (s.sh_type == SHT_NOBITS) return {};
    if (s.sh_offset > image.size() || s.sh_size > image.size() - s.sh_offset) fail("a section leaves the file");
    return image.substr(s.sh_offset, s.sh_size);
  }
  const Elf64_Shdr* find(const std::string& name) const {
    for (size_t i = 0; i < sections.size(); ++i)
      if (names[i] == name) return &sections[i];
    return nullptr;
  }
  Span span(const std::string& name) const {
    const Elf64_Shdr* s = find(name);
    if (!s) fail("no " + name + " section");
    if (s->sh_offset > image.size() || s->sh_size > image.size() - s->sh_offset) fail(name + " leaves the file");
    return Span{&image, s->sh_offset, s->sh_addr, s->sh_size};
  }
  // The address the unwinder takes the search table from.
  uint64_t eh_frame_segment() const {
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > image.size() ||
        uint64_t(header.e_phnum) * sizeof(Elf64_Phdr) > image.size() - header.e_phoff)
      fail("malformed program headers");
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr p;
      std::memcpy(&p, image.data() + header.e_phoff + i * sizeof p, sizeof p);
      if (p.p_type == PT_GNU_EH_FRAME) return p.p_vaddr;
    }
    fail("no PT_GNU_EH_FRAME segment: the unwinder has no search table");
  }
  // Function symbols by address; symbols of no size (an empty cold part)
  // are left out.
  std::multimap<uint64_t, std::string> functions() const {
    // A multimap, because aliases give one address several names.
    std::multimap<uint64_t, std::string> out;
    const Elf64_Shdr* symtab = find(".symtab");
    // A file stripped of its symbols gives an empty map: hidden entries are still found, just
    // without names.
    if (!symtab || symtab->sh_link >= sections.size()) return out;
    std::string symbols = contents(*symtab), strings = contents(sections[symtab->sh_link]);
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + at, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strings.size()) continue;
      out.emplace(sym.st_value, strings.c_str() + sym.st_name);
    }
    return out;
  }
};

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name that
  // is not mangled, such as a C function's, fails to demangle and is returned as it stands.
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : name;
}

// Every frame description entry of .eh_frame, in order.
std::vector<FrameEntry> read_entries(const Span& eh_frame) {
  std::map<uint64_t, uint8_t> cie_encodings;  // CIE address -> encoding of its FDEs' code addresses
  // Parses a CIE as far as the encoding of its FDEs' addresses, and remembers it because many FDEs
  // can share one CIE.
  auto cie_encoding = [&](uint64_t cie) {
    if (auto it = cie_encodings.find(cie); it != cie_encodings.end()) return it->second;
    Cursor c{eh_frame, cie};
    uint64_t length = c.take<uint32_t>();
    // This value is an escape: the real length follows in 64 bits. The length counts from after
    // its own field, so the end is taken from the position reached here.
    if (length == 0xffffffff) length = c.take<uint64_t>();
    uint64_t end = c.pos + length;
    // The id field is zero in a CIE and non-zero in an FDE, which tells the two apart.
    if (c.take<uint32_t>() != 0) fail("an FDE's CIE pointer at " + hex(cie) + " leads to no CIE");
    uint8_t version = c.take<uint8_t>();
    std::string augmentation = c.cstring();
    if (augmentation.find("eh") != std::string::npos) c.take<uint64_t>();
    c.uleb();  // code alignment
    c.sleb();  // data alignment
    if (version == 1) c.take<uint8_t>();
    else c.uleb();  // return address register
    uint8_t encoding = kAbsPtr;
    if (!augmentation.empty() && augmentation[0] == 'z') {
      c.uleb();  // augmentation data length
      // Each letter stands for a field in the augmentation data, in the same order, so the fields
      // before 'R' must be read past to reach it. 'S' and 'B' have no data; after an unknown
      // letter the position can no longer be trusted.
      for (char a : augmentation.substr(1)) {
        if (a == 'R') {
          encoding = c.take<uint8_t>();
        } else if (a == 'P') {
          // The mask clears the indirect bit, which pointer() would refuse: 0x9b is read as 0x1b,
          // taking the same four bytes.
          c.pointer(c.take<uint8_t>() & 0x7f);  // only read past: the personality routine is not needed
        } else if (a == 'L') {
          c.take<uint8_t>();
        } else if (a != 'S' && a != 'B') {
          break;  // the encoding, if any, came before
        }
      }
    }
    if (c.pos > end) fail("the CIE at " + hex(cie) + " overruns its length");
    cie_encodings.emplace(cie, encoding);
    return encoding;
  };

  std::vector<FrameEntry> entries;
  uint64_t end = eh_frame.address + eh_frame.size;
  for (uint64_t record = eh_frame.address; record + 4 <= end;) {
    Cursor c{eh_frame, record};
    uint64_t length = c.take<uint32_t>();
    if (length == 0) {  // a terminator (or padding after one)
      // Steps over the four zero bytes only, so records that follow a terminator are still read.
      record = c.pos;
      continue;
    }
    if (length == 0xffffffff) length = c.take<uint64_t>();
    uint64_t next = c.pos + length;
    if (length < 4 || next > end) fail("the record at " + hex(record) + " overruns .eh_frame");
    uint64_t id_field = c.pos;
    uint32_t id = c.take<uint32_t>();
    if (id != 0) {
      // An FDE's id is the distance back from the id field to its CIE: an id of 0x34 at 0x2034
      // leads to 0x2000.
      uint8_t encoding = cie_encoding(id_field - id);
      FrameEntry e;
      e.offset = record - eh_frame.address;
      e.begin = c.pointer(encoding);
      // A length is a plain count, so only the format bits are kept; with kPcRel left in, the
      // field's address would be added to it.
      e.length = c.pointer(encoding & 0x0f);
      if (c.pos > next) fail("the FDE at " + hex(record) + " overruns its length");
      entries.push_back(e);
    }
    // Moves on by the record's stated length, since the augmentation data and call frame
    // instructions after the two fields are not read.
    record = next;
  }
  return entries;
}

}  // namespace

UnwindTableReport check_unwind_table_image(const std::string& image) {
  Elf elf(image);
  Span hdr = elf.span(".eh_frame_hdr"), eh_frame = elf.span(".eh_frame");
  // The unwinder goes by the segment, not by section names, so the table checked here has to be
  // the one it would use.
  if (elf.eh_frame_segment() != hdr.address) fail("PT_GNU_EH_FRAME does not point at .eh_frame_hdr");

  UnwindTableReport report;
  report.entries = read_entries(eh_frame);
  // Points into report.entries, which must not grow or be reassigned while lookup is in use.
  std::map<uint64_t, const FrameEntry*> by_address;
  for (const auto& e : report.entries) {
    by_address.emplace(eh_frame.address + e.offset, &e);
    if (e.length == 0) ++report.empty_entries;
  }

  // The search table: a version byte, three encodings, the pointer to
  // .eh_frame, the row count, then (code address, entry address) rows sorted
  // by code address.
  Cursor c{hdr, hdr.address};
  if (c.take<uint8_t>() != 1) fail(".eh_frame_hdr version is not 1");
  uint8_t frame_encoding = c.take<uint8_t>(), count_encoding = c.take<uint8_t>(), table_encoding = c.take<uint8_t>();
  if (c.pointer(frame_encoding, hdr.address) != eh_frame.address) fail(".eh_frame_hdr does not point at .eh_frame");
  if (count_encoding == kOmit || table_encoding == kOmit) fail(".eh_frame_hdr has no search table");
  report.table_rows = c.pointer(count_encoding, hdr.address);
  report.row_size = 2 * fixed_size(table_encoding);
  // The division bounds the row count first, so the product in the second test cannot wrap; that
  // test then measures the rows against what is left after the header fields.
  if (report.table_rows > hdr.size / report.row_size || !hdr.holds(c.pos, report.table_rows * report.row_size))
    fail("the search table overruns .eh_frame_hdr");
  report.table_file_offset = hdr.file_offset + (c.pos - hdr.address);
  struct Row {
    uint64_t begin, entry;
  };
  std::vector<Row> rows;
  for (uint64_t i = 0; i < report.table_rows; ++i) {
    Row r;
    r.begin = c.pointer(table_encoding, hdr.address);
    r.entry = c.pointer(table_encoding, hdr.address);
    // Equal starts are let through, as two entries at one address are a case this check looks for.
    // A falling start would break the binary search in lookup.
    if (!rows.empty() && r.begin < rows.back().begin)
      fail("the search table is not sorted at row " + std::to_string(i));
    rows.push_back(r);
  }

  // The unwinder's lookup: the last row that starts at or below the address
  // leads to the entry that must cover it.
  auto lookup = [&](uint64_t address) -> std::optional<FrameEntry> {
    // upper_bound gives the first row above the address, so the one before it is wanted. With rows
    // at 0x100, 0x100 and 0x180, address 0x120 leads to the second 0x100 row.
    auto after =
        std::upper_bound(rows.begin(), rows.end(), address, [](uint64_t a, const Row& r) { return a < r.begin; });
    if (after == rows.begin()) return std::nullopt;
    const Row& row = *(after - 1);
    auto it = by_address.find(row.entry);
    if (it == by_address.end()) fail("a search table row leads to " + hex(row.entry) + ", which starts no FDE");
    if (it->second->begin != row.begin)
      fail("a search table row's address differs from its FDE's at " + hex(row.entry));
    return *it->second;
  };

  auto functions = elf.functions();
  for (const auto& e : report.entries) {
    if (e.length == 0) continue;
    // The last byte is tried as well because the first can be covered by a shorter entry. If
    // entries of 0x40 and 0x10 bytes both start at 0x100 and the table leads to the shorter, 0x100
    // is covered but 0x13f is not (0x3f >= 0x10), so the longer one is hidden.
    for (uint64_t address : {e.begin, e.begin + e.length - 1}) {
      std::optional<FrameEntry> found = lookup(address);
      // Any entry that covers the address will do, even if it is not e itself. The subtraction
      // cannot wrap, as lookup returns an entry starting at or below the address.
      if (found && address - found->begin < found->length) continue;
      HiddenFrameEntry hidden{.entry = e, .address = address, .found = found, .functions = {}};
      auto [from, to] = functions.equal_range(e.begin);
      for (auto it = from; it != to; ++it) hidden.functions.push_back(demangle(it->second));
      report.hidden.push_back(std::move(hidden));
      // One report per entry is enough, so the last address is not tried once the first has
      // failed.
      break;
    }
  }
  return report;
}

UnwindTableReport check_unwind_table(const std::string& elf_path) {
  std::ifstream in(elf_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + elf_path);
  std::ostringstream bytes;
  // An empty file leaves the string empty, which the Elf constructor then rejects as not an ELF
  // file.
  bytes << in.rdbuf();
  return check_unwind_table_image(bytes.str());
}

// Ranges are printed with an exclusive end: 0x40 bytes from 0x100 read 0x100..0x140. Several names
// at one address are aliases, joined by " = ".
std::string describe(const HiddenFrameEntry& hidden) {
  std::ostringstream s;
  s << hex(hidden.entry.begin) << ".." << hex(hidden.entry.begin + hidden.entry.length) << " (" << hidden.entry.length
    << " bytes, FDE at .eh_frame+" << hex(hidden.entry.offset) << ")";
  for (size_t i = 0; i < hidden.functions.size(); ++i) s << (i ? " = " : " ") << hidden.functions[i];
  s << ": from " << hex(hidden.address) << " the search table leads ";
  if (!hidden.found) s << "nowhere";
  else
    s << "to the FDE at .eh_frame+" << hex(hidden.found->offset) << " (" << hex(hidden.found->begin) << ".."
      << hex(hidden.found->begin + hidden.found->length) << ")";
  return s.str();
}

}  // namespace murvel::testing
