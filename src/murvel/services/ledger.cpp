/*
 * Turns ledger records into flat milestone rows and decides which of those rows count as evidence.
 * milestones passes each record through milestone_row, and the crediting functions then work on
 * the resulting rows. is_credited gives the verdict; why_uncredited, uncredited and credited_kinds
 * call it and add a reason or a filter, so a change to its bar reaches them together. round_less
 * stands apart: it orders two plain values and looks at no row.
 */
#include "murvel/services/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_internal.hpp"

namespace murvel::ledger {

using namespace internal;

bool is_slug(std::string_view slug) { return paths::is_valid_slug(slug); }

bool is_milestone_kind(std::string_view kind) {
  return std::find(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end(), kind) != MILESTONE_KINDS.end();
}

bool is_provenance_level(std::string_view level) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), level) != PROVENANCE_LEVELS.end();
}

// ---- crediting -------------------------------------------------------------------

namespace internal {

std::optional<Value> milestone_row(const Value& item) {
  const Dict& rec = as_record(item);
  if (rec.get_or_none("event"sv) != Value("milestone")) return std::nullopt;
  const Value& data = rec.get_or_none("data"sv);
  if (data.is_dict()) {
    // An absent or null kind passes this check, so the row is kept; is_credited later refuses it
    // because its kind is not truthy.
    const Value* kind = data.as_dict().get("kind"sv);
    if (kind && !kind->is_str() && !kind->is_none()) {
      if (logger().enabled(log::Level::Debug))
        logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: non-string kind");
      return std::nullopt;
    }
  } else if (!data.is_none()) {
    if (logger().enabled(log::Level::Debug))
      logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: data is not an object");
    return std::nullopt;
  }
  Dict row = data.is_dict() ? data.as_dict() : Dict{};
  const Value* ev = row.get("evidence"sv);
  // Copied before the set below, since `ev` points into `row` itself. Evidence that is absent or
  // not a mapping becomes an empty one.
  Value evidence = ev && ev->is_dict() ? *ev : Value(Dict{});
  row.set("evidence"sv, std::move(evidence));
  // Set after the data was copied, so the record's own ts, seq, session_id and provenance win over
  // keys of the same name inside the data.
  row.set("ts"sv, rec.get_or_none("ts"sv));
  row.set("seq"sv, rec.get_or_none("seq"sv));
  row.set("session_id"sv, rec.get_or_none("session_id"sv));
  const Value* prov = rec.get("provenance"sv);
  row.set("provenance"sv, prov ? *prov : Value(std::string(DEFAULT_PROVENANCE)));
  return Value(std::move(row));
}

}  // namespace internal

List milestones(const List& records) {
  List rows;
  for (const Value& item : records)
    if (std::optional<Value> row = milestone_row(item)) rows.push_back(std::move(*row));
  return rows;
}

// The result refers into `milestone`, which must outlive it, or to one shared empty mapping.
const Dict& evidence_of(const Value& milestone) {
  static const Dict empty;
  const Value* ev = milestone.get("evidence");
  return ev && ev->is_dict() ? ev->as_dict() : empty;
}

namespace {

// The evidence's `exit`, or none.
Value exit_reported(const Value& milestone) {
  const Value* exit = evidence_of(milestone).get("exit"sv);
  return exit ? *exit : Value();
}

// The verdict of an exit status given as decimal text: passed when zero
// ("0", "-0", "+000").
bool int_text_passed(std::string_view decimal) {
  // Takes off one sign at most; a lone sign leaves nothing and is no pass.
  if (!decimal.empty() && (decimal[0] == '-' || decimal[0] == '+')) decimal.remove_prefix(1);
  return !decimal.empty() && decimal.find_first_not_of('0') == std::string_view::npos;
}

// False only when the reported exit positively reports a failure.
bool exit_says_passed(const Value& milestone) {
  // Whatever cannot be read as an exit status counts as passed, so a missing exit or a list does
  // not cost a row its credit.
  Value exit = exit_reported(milestone);
  switch (exit.kind()) {
    case Value::Kind::None:
      return true;
    case Value::Kind::Bool:
      // True reads as exit status 1, a failure.
      return !exit.as_bool();
    case Value::Kind::Str: {
      const std::string& s = exit.as_str();
      if (text::length(s) > 32) return true;  // not interpreted
      auto parsed = text::parse_int_text(s);
      return !parsed || int_text_passed(*parsed);
    }
    case Value::Kind::Int: {
      const Int& i = exit.as_int();
      // A big integer cannot be zero, so it is a failure without a look at `small`.
      return !i.is_big() && i.small == 0;
    }
    case Value::Kind::Float: {
      double d = exit.as_float();
      // Without this, NaN and infinity would fail the comparison with zero below and count as
      // failures.
      if (!std::isfinite(d)) return true;
      // The fraction is cut off first: 0.5 becomes 0 and passes, 1.5 becomes 1 and fails.
      return std::trunc(d) == 0.0;
    }
    default:
      return true;
  }
}

}  // namespace

bool is_credited(const Value& milestone) {
  if (!milestone.is_dict()) return false;
  const Dict& row = milestone.as_dict();
  const Value& kind = row.get_or_none("kind"sv);
  if (!kind.truthy()) return false;
  if (kind != Value("tests-run")) return true;
  if (row.get_or_none("provenance"sv) == Value("harness")) return false;
  return exit_says_passed(milestone);
}

std::string why_uncredited(const Value& milestone) {
  if (is_credited(milestone)) return {};
  if (milestone.get("kind") && *milestone.get("kind") == Value("tests-run")) {
    // Tested before the exit, as in is_credited: a harness row with exit 1 is explained by its
    // provenance, not by its exit.
    const Value* prov = milestone.get("provenance");
    if (prov && *prov == Value("harness"))
      return "it was auto-marked by a hook that guessed from the command text, which murvel no longer treats as "
             "evidence";
    Value exit = exit_reported(milestone);
    if (!exit.is_none()) return "it reported a failing exit (" + exit.to_text() + ")";
  }
  return "it did not meet the evidence bar";
}

List uncredited(const List& ms, std::string_view kind) {
  List out;
  for (const Value& m : ms) {
    const Value* k = m.get("kind");
    if (k && k->is_str() && k->as_str() == kind && !is_credited(m)) out.push_back(m);
  }
  return out;
}

std::set<std::string> credited_kinds(const List& ms) {
  std::set<std::string> kinds;
  for (const Value& m : ms)
    if (is_credited(m)) {
      const Value* k = m.get("kind");
      if (k && k->is_str()) kinds.insert(k->as_str());
    }
  return kinds;
}

// The ordering max() gives review rounds (numbers with numbers, text with
// text); none when the two cannot be ordered.
std::optional<bool> round_less(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); };
  if (numeric(a) && numeric(b)) {
    // Compared as integers because a double cannot tell 9007199254740993 from 9007199254740992.
    if (a.is_int() && b.is_int() && !a.as_int().is_big() && !b.as_int().is_big())
      return a.as_int().small < b.as_int().small;
    return a.to_double() < b.to_double();
  }
  // Text compares character by character, so "10" comes before "9"; the number 2 against the text
  // "10" has no order.
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
  return std::nullopt;
}

}  // namespace murvel::ledger
