#include "murvel/services/ledger_seal.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_internal.hpp"

namespace murvel::ledger {

using namespace internal;

namespace {

// The ledger's mark (fs::file_mark: device, inode, size, change time and a
// hash of its closing bytes), none when there is no regular file or it
// cannot be read. Never throws.
std::optional<std::string> mark_quietly(const stdfs::path& ledger) noexcept {
  try {
    return fs::file_mark(ledger);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last whole pass this process made over a ledger to derive its process
// section, and the ledger's mark, unchanged from before that pass to after
// it. While the ledger still bears that mark it holds the records the pass
// read, so what the pass found stands for them: the commit road asks whether
// a change is sealed right after deriving its section, and need not read the
// ledger again for that.
struct LastPass {
  std::mutex lock;
  stdfs::path ledger;
  std::string mark;
  bool sealed = false;
};

LastPass& last_pass() {
  static LastPass pass;
  return pass;
}

void remember_pass(const stdfs::path& ledger, const std::string& mark, bool sealed) {
  LastPass& p = last_pass();
  std::lock_guard<std::mutex> guard(p.lock);
  p.ledger = ledger;
  p.mark = mark;
  p.sealed = sealed;
}

std::optional<bool> sealed_by_last_pass(const stdfs::path& ledger) {
  LastPass& p = last_pass();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.mark.empty() || p.ledger != ledger) return std::nullopt;
  std::optional<std::string> now = mark_quietly(ledger);
  if (!now || *now != p.mark) return std::nullopt;
  return p.sealed;
}

}  // namespace

bool is_sealed(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  if (std::optional<bool> sealed = sealed_by_last_pass(paths::ledger_jsonl(repo_root, slug))) return *sealed;
  // A new read of the whole ledger: not once the run's time budget is spent
  // (the read that would have answered did not finish).
  if (deadline::expired())
    throw OutOfTime("the time allowed for this sync ran out before the ledger of " + std::string(slug) +
                    " was read whole");
  return LedgerSnapshot(repo_root).is_sealed(slug);
}

std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root) {
  return LedgerSnapshot(repo_root).in_flight_slugs();
}

namespace {

// What the process section is built from, gathered one record at a time, so
// that a ledger read for it alone is never held in memory whole.
struct SectionFacts {
  ChainWalk chain;
  List rows;
  std::int64_t records = 0;
  Value head;
  std::size_t rows_max = 0;  // 0: no bound
  std::size_t row_bytes = 0;
  std::string_view slug;

  void add(const Value& record) {
    chain.step(record);
    if (std::optional<Value> row = milestone_row(record)) {
      if (rows_max) {
        row_bytes += json::compact(*row).size() + 1;
        if (row_bytes > rows_max)
          throw SectionTooLarge("the milestones of " + std::string(slug) + " (" + std::to_string(rows.size() + 1) +
                                " so far) make a process section larger than an attestation may hold");
      }
      rows.push_back(std::move(*row));
    }
    ++records;
    head = record.as_dict().get_or_none("hash"sv);
  }
};

Value section_of(const SectionFacts& facts, std::string_view slug) {
  if (facts.records == 0) return Value();
  const bool verified = facts.chain.result().ok;
  const List& rows = facts.rows;

  List entries, tests;
  std::int64_t review_rounds = 0;
  std::optional<Dict> spec;
  for (const Value& row_value : rows) {
    const Dict& row = row_value.as_dict();
    Dict entry;
    for (const auto& [k, v] : row.items())
      if (!(k.is_str() && k.as_str() == "session_id") && !v.is_none()) entry.set(k, v);
    entries.push_back(Value(std::move(entry)));

    const Value& kind = row.get_or_none("kind"sv);
    const Dict& evidence = evidence_of(row_value);
    if (kind == Value("tests-run") && is_credited(row_value)) {
      Dict test;
      const Value* cmd = evidence.get("cmd"sv);
      test.set("cmd"sv, cmd && cmd->truthy() ? *cmd : row.get_or_none("cmd"sv));
      const Value* exit = evidence.get("exit"sv);
      test.set("exit"sv, exit ? *exit : row.get_or_none("exit"sv));
      test.set("ts"sv, row.get_or_none("ts"sv));
      tests.push_back(Value(std::move(test)));
    } else if (kind == Value("review-round")) {
      ++review_rounds;
    } else if (kind == Value("spec-approved")) {
      Dict s;
      s.set("path"sv, row.get_or_none("ref"sv));
      s.set("hash"sv, row.get_or_none("ref_hash"sv));
      s.set("approved_at"sv, row.get_or_none("ts"sv));
      const Value* source = evidence.get("source"sv);
      if (source && source->truthy()) s.set("source"sv, *source);
      spec = std::move(s);
    }
  }

  Dict ledger;
  ledger.set("records"sv, Value(facts.records));
  ledger.set("head"sv, facts.head);
  ledger.set("chain_verified"sv, Value(verified));

  Dict section;
  section.set("tier"sv, Value("milestone"));
  section.set(attestation_fields::PROCESS_SLUG, Value(std::string(slug)));
  section.set("ledger"sv, Value(std::move(ledger)));
  section.set("milestones"sv, Value(std::move(entries)));
  section.set("review_rounds"sv, Value(review_rounds));
  if (!tests.empty()) section.set("tests"sv, Value(std::move(tests)));
  if (spec) section.set("spec"sv, Value(std::move(*spec)));
  return Value(std::move(section));
}

Value stream_process_section(const stdfs::path& repo_root, std::string_view slug, std::string& buffer,
                             std::size_t rows_max) {
  require_slug(slug);
  SectionFacts facts;
  facts.rows_max = rows_max;
  facts.slug = slug;
  for_each_record(paths::ledger_jsonl(repo_root, slug), buffer, {}, {},
                  [&](const Value& record) { facts.add(record); });
  return section_of(facts, slug);
}

}  // namespace

Value derive_process_section(const stdfs::path& repo_root, std::string_view slug, std::size_t rows_max) {
  require_slug(slug);
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  const std::optional<std::string> before = mark_quietly(ledger);
  std::string buffer;
  SectionFacts facts;
  facts.rows_max = rows_max;
  facts.slug = slug;
  for_each_record(ledger, buffer, {}, {}, [&](const Value& record) {
    facts.add(record);
    // The syncs that hooks run hold a commit or a session start: their budget
    // bounds the read (checked every few thousand records).
    if (facts.records % 4096 == 0 && deadline::expired())
      throw OutOfTime("the time allowed for this sync ran out after " + std::to_string(facts.records) +
                      " records of the ledger of " + std::string(slug));
  });
  if (before && mark_quietly(ledger) == before) {
    bool sealed = false;
    for (const Value& row : facts.rows)
      if (row.as_dict().get_or_none("kind"sv) == Value("sealed")) sealed = true;
    remember_pass(ledger, *before, sealed);
  }
  return section_of(facts, slug);
}

Value derive_process_section(const List& records, std::string_view slug) {
  SectionFacts facts;
  for (const Value& record : records) facts.add(record);
  return section_of(facts, slug);
}

LedgerDigest digest(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  LedgerDigest out;
  std::string buffer;
  for_each_record(paths::ledger_jsonl(repo_root, slug), buffer, {}, {}, [&](Value record) {
    if (std::optional<Value> row = milestone_row(record)) out.milestones.push_back(std::move(*row));
    ++out.records;
    out.last = std::move(record);
  });
  return out;
}

// ---- one run's view of the live ledgers ---------------------------------------------

LedgerSnapshot::LedgerSnapshot(stdfs::path repo_root) : repo_root_(std::move(repo_root)) {}

LedgerSnapshot::Entry& LedgerSnapshot::entry(std::string_view slug) {
  require_slug(slug);
  auto it = entries_.find(slug);
  if (it == entries_.end()) it = entries_.emplace(std::string(slug), Entry{}).first;
  return it->second;
}

LedgerSnapshot::Entry& LedgerSnapshot::facts(std::string_view slug) {
  Entry& e = entry(slug);
  if (e.facts_known) return e;
  // Only the lines that can seal the change or name a ref are parsed, and of
  // them only what the two questions need.
  static const json_lines::Fields fields{{"seq", {}}, {"event", {}}, {"data", {{"kind", {}}, {"ref", {}}}}};
  List rows = milestones(
      e.records ? *e.records
                : read_records(paths::ledger_jsonl(repo_root_, slug), buffer_, {"\"sealed\""sv, "\"ref\""sv}, fields));
  for (const Value& row : rows) {
    const Value* kind = row.get("kind");
    if (kind && *kind == Value("sealed")) e.sealed = true;
    if (const Value* ref = row.get("ref")) e.refs.push_back(*ref);
  }
  e.facts_known = true;
  return e;
}

const List& LedgerSnapshot::read(std::string_view slug) {
  Entry& e = entry(slug);
  if (!e.records) e.records = read_records(paths::ledger_jsonl(repo_root_, slug), buffer_);
  return *e.records;
}

bool LedgerSnapshot::is_sealed(std::string_view slug) { return facts(slug).sealed; }

List LedgerSnapshot::milestone_refs(std::string_view slug) { return facts(slug).refs; }

std::vector<std::string> LedgerSnapshot::in_flight_slugs() {
  std::set<std::string> names;
  stdfs::path changes = paths::changes_dir(repo_root_);
  if (stdfs::is_directory(changes)) {
    for (const auto& entry : stdfs::directory_iterator(changes)) {
      std::string name = entry.path().filename().string();
      if (!name.empty() && name[0] != '.' && entry.is_directory()) names.insert(name);
    }
  }
  stdfs::path ledgers = paths::ledger_dir(repo_root_);
  if (stdfs::is_directory(ledgers)) {
    for (const auto& entry : stdfs::directory_iterator(ledgers)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 6 && text::ends_with(name, ".jsonl")) names.insert(name.substr(0, name.size() - 6));
    }
  }
  std::vector<std::string> out;
  for (const std::string& name : names)  // std::set keeps byte order, which is code-point order
    if (is_slug(name) && !is_sealed(name)) out.push_back(name);
  return out;
}

List LedgerSnapshot::milestone_rows(std::string_view slug) {
  Entry& e = entry(slug);
  if (e.records) return milestones(*e.records);
  return milestones(
      read_records(paths::ledger_jsonl(repo_root_, slug), buffer_, {"\"milestone\""sv}, milestone_fields()));
}

Value LedgerSnapshot::process_section(std::string_view slug, std::size_t rows_max) {
  Entry& e = entry(slug);
  if (e.records) {
    SectionFacts facts;
    facts.rows_max = rows_max;
    facts.slug = slug;
    for (const Value& record : *e.records) facts.add(record);
    return section_of(facts, slug);
  }
  return stream_process_section(repo_root_, slug, buffer_, rows_max);
}

}  // namespace murvel::ledger
