// The machine output contract: the versioned one-line JSON envelope and the
// records it carries. The desktop app renders only what these print, so the
// field names, their order, aliases and defaults are a fixed boundary.
//
// Every record type is a descriptor (RecordType) with one generic validator
// and dumper:
//   Record r = SessionListData({{"sessions", List{}}});   // named values
//   Record r = RuleItem.validate(mapping);                // from a mapping
//   emit(r);   // {"v":1,"data":{...}}
// Validation checks every field, collects every problem and throws
// ValidationError; unknown keys are dropped, except in the owned-item family
// (ContextOwnedItem, RuleItem, MemoryItem, SkillItem), which keeps them as
// extra members after the declared fields and accepts aliases or field names.
// The dump writes every field (defaults and nulls included) in declaration
// order under its alias, base fields first.
//
// Conversions: an integer field accepts an integer or a whole float; a float
// field accepts an integer (held as a float, dumped 3.0); text and boolean
// fields accept only text and booleans; "integer or text or null" keeps the
// kind it is given.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/value.hpp"

namespace murvel::wire_schema {

inline constexpr int CONTRACT_VERSION = 1;

// A record could not be built; what() lists every offending field.
class ValidationError : public cli::InvalidInput {
 public:
  ValidationError(const std::string& message, std::vector<std::string> problems)
      : cli::InvalidInput(message), problems(std::move(problems)) {}
  std::vector<std::string> problems;  // "field.path: reason"
};

// A value that cannot be ordered or iterated where sorting is required.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordType;

enum class Kind {
  Text,
  Integer,
  Float,
  Boolean,
  Mapping,      // free-form, as held
  MappingOf,    // text keys, values of `inner`
  ListOf,       // elements of `inner`
  Optional,     // `inner` or null
  IntTextNull,  // integer, text or null, kept as given
  MapListNull,  // free-form mapping, free-form list or null
  Record,       // `record`, validated from a mapping
};

struct FieldType {
  Kind kind;
  const FieldType* inner = nullptr;
  const RecordType* record = nullptr;
};

enum class Default { Required, Null, EmptyText, EmptyList, EmptyMapping, True, False, Zero, Text };

struct Field {
  std::string_view name;
  const FieldType* type;
  Default fallback = Default::Required;
  std::string_view alias = {};
  std::string_view text = {};  // the value for Default::Text
  std::string_view key() const { return alias.empty() ? name : alias; }
};

class Record;

struct RecordType {
  std::string_view name;
  const RecordType* base;  // its fields come first
  const Field* fields;
  std::size_t field_count;
  bool keeps_extras;
  bool sorts_affected_elements;  // ImpactData's set-sorting step

  // Builds a record from named values (field names or aliases).
  Record operator()(Dict values) const;
  // Validates a mapping into a record; anything else is a ValidationError.
  Record validate(const Value& input) const;
  // Base fields first, then this type's own.
  std::vector<const Field*> all_fields() const;
};

class Record {
 public:
  const RecordType& type() const { return *type_; }
  // The value of a declared field, by field name (nested records come as
  // their dump). Throws std::out_of_range for an unknown name.
  const Value& get(std::string_view field_name) const;
  // Extra members kept by the owned-item family, in input order.
  Dict extras() const;
  // The dump by alias: declared fields in order, then the extras.
  const Dict& dump() const { return data_; }
  Value to_value() const { return Value(data_); }

 private:
  friend struct RecordType;
  Record(const RecordType* type, Dict data) : type_(type), data_(std::move(data)) {}
  const RecordType* type_;
  Dict data_;
};

// ImpactData's step for `affected_elements`: a mapping gets each value
// replaced by a sorted list of its members (a list, or a mapping's keys);
// anything else is returned unchanged. Throws TypeError for members that
// cannot be ordered against each other or a value that is no collection.
Value coerce_sets(const Value& raw);

// The text of every --json answer: `value` in the given layout, a non-finite
// float (NaN, infinity: no JSON) written as null, so that one odd number in a
// stored file never costs the reader the whole answer. Throws json::TypeError
// for bytes.
std::string json_answer(const Value& value, json::Style style = json::Style::Compact, int indent = 2);

// The envelope line without its newline: {"v":1,"data":<dump>}, written by
// json_answer.
std::string envelope(const Record& data);
// Prints the envelope and a newline on stdout in one write, then flushes.
// Nothing is printed when serialising fails.
void emit(const Record& data);

// Sessions, process and impact.
extern const RecordType Session;
extern const RecordType SessionListData;
extern const RecordType ProcessLedger;
extern const RecordType ProcessData;
extern const RecordType ImpactData;
// Projects and context status.
extern const RecordType ProjectSummary;
extern const RecordType ProjectListData;
extern const RecordType ProjectMetadataData;
extern const RecordType PersonalCounts;
extern const RecordType ConnectedInfo;
extern const RecordType ContextStatusData;
extern const RecordType SessionShowData;
// Owned items, rules, memories and skills.
extern const RecordType ContextOwnedItem;
extern const RecordType RuleItem;
extern const RecordType RulesData;
extern const RecordType MemoryItem;
extern const RecordType MemoriesData;
extern const RecordType SkillItem;
extern const RecordType SkillsData;
extern const RecordType ContextMutationData;
// Specs, documents and state.
extern const RecordType SpecSummary;
extern const RecordType SpecListData;
extern const RecordType CanonicalDocData;
extern const RecordType SpecShowData;
extern const RecordType StateCategoryData;
// Diagrams and workspaces.
extern const RecordType DiagramPosition;
extern const RecordType DiagramDimensions;
extern const RecordType DiagramElement;
extern const RecordType DiagramConnection;
extern const RecordType DiagramFlowStep;
extern const RecordType DiagramFlow;
extern const RecordType DiagramData;
extern const RecordType Workspace;
extern const RecordType WorkspaceListData;

// All 34 record types in declaration order.
const std::vector<const RecordType*>& all_record_types();

}  // namespace murvel::wire_schema
