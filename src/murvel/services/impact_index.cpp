/*
 * Works out which architecture elements and rules a set of files touches, starting from an already
 * parsed map and rule data. The map is first turned round into an index from path to elements;
 * rules are then matched against that index's paths, so the element index has to be built before
 * the rule index. Both indexes keep their lists in vectors parallel to a PathKeys, whose positions
 * address them. analyze_plan_impact looks each file up in both and merges the answers in order of
 * first appearance. The staged entry points take names and a diff hash from git and feed the same
 * analysis, while separate helpers pull paths out of plan text, arrange elements as a tree and
 * pick facts by shared tokens.
 */
#include "murvel/services/impact_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "murvel/core/fnmatch.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/section_names.hpp"
#include "murvel/foundations/worktree_list.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"

namespace murvel::impact_index {

// ---------------------------------------------------------------------------
// Loading

std::optional<Dict> load_yaml_safe(const stdfs::path& path) {
  // Callers can tell an empty document, which gives an empty Dict, from one that can't be used:
  // unreadable, not UTF-8, not a mapping or failing to parse all give nullopt.
  try {
    std::error_code ec;
    // The error_code overload reports a failed status check as false instead of throwing, so such
    // a path goes on to the read, which then decides.
    if (stdfs::is_directory(path, ec)) return std::nullopt;
    std::optional<std::string> bytes = fs::try_read(path);
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    Value doc = yaml::load(*bytes);
    if (doc.is_none()) return Dict{};
    if (!doc.is_dict()) return std::nullopt;
    return std::move(doc.as_dict());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Path keys

PathKeys::PathKeys(const PathKeys& other) {
  // Adding the keys again in order gives the copy the same positions and builds position_ from the
  // copy's own strings, not the source's. The ending order isn't copied; the first ending_with
  // call sorts it anew.
  for (const std::string& key : other.keys_) add(key);
}

PathKeys& PathKeys::operator=(const PathKeys& other) {
  if (this != &other) {
    // The copy is finished before this object is touched, so an exception while copying leaves the
    // old keys in place.
    PathKeys copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::size_t PathKeys::add(std::string_view path) {
  // A repeated path gets the position it was first given. Positions are never reused or moved,
  // which lets other vectors run parallel to keys_.
  if (auto it = position_.find(path); it != position_.end()) return it->second;
  std::size_t pos = keys_.size();
  keys_.emplace_back(path);
  position_.emplace(keys_.back(), pos);
  // Emptying the order makes its size differ from that of keys_, which is how ending_with notices
  // that it must sort again.
  by_ending_.clear();
  return pos;
}

std::optional<std::size_t> PathKeys::find(std::string_view path) const {
  if (auto it = position_.find(path); it != position_.end()) return it->second;
  return std::nullopt;
}

namespace {

// Whether the reversed text of `a` sorts before that of `b` (bytes unsigned).
bool ends_before(std::string_view a, std::string_view b) {
  // Comparing from the back puts paths with the same ending next to each other. The cast matters
  // for bytes above 127, which would sort as negative where char is signed.
  auto ia = a.rbegin(), ib = b.rbegin();
  for (; ia != a.rend() && ib != b.rend(); ++ia, ++ib) {
    if (*ia != *ib) return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
  }
  // When one text is an ending of the other, the shorter sorts first: "b.py" comes before
  // "a/b.py". The lower_bound in ending_with depends on this.
  return ia == a.rend() && ib != b.rend();
}

}  // namespace

std::vector<std::size_t> PathKeys::ending_with(std::string_view tail) const {
  // Sorting is put off until the first search after an add, so a run of adds costs one sort. It
  // also means that this const method writes to the object on that first search.
  if (by_ending_.size() != keys_.size()) {
    by_ending_.resize(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) by_ending_[i] = static_cast<std::uint32_t>(i);
    std::sort(by_ending_.begin(), by_ending_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return ends_before(keys_[a], keys_[b]); });
  }
  std::string ending;
  ending.reserve(tail.size() + 1);
  // The slash makes the match start at a path component: "b.py" finds "src/b.py" but neither
  // "src/ab.py" nor a key that is just "b.py". Exact matches are the job of find.
  ending.push_back('/');
  ending.append(tail);
  // Read backwards, the ending is a prefix of the keys sought, so they form one unbroken run that
  // starts at this bound. The loop can stop at the first key that doesn't fit.
  auto it = std::lower_bound(by_ending_.begin(), by_ending_.end(), ending,
                             [&](std::uint32_t pos, const std::string& e) { return ends_before(keys_[pos], e); });
  std::vector<std::size_t> out;
  for (; it != by_ending_.end(); ++it) {
    const std::string& key = keys_[*it];
    if (key.size() < ending.size() || key.compare(key.size() - ending.size(), ending.size(), ending) != 0) break;
    out.push_back(*it);
  }
  // Back to insertion order, so results follow the order of the map and not that of the reversed
  // text.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::size_t> PathKeys::directories_of(std::string_view path) const {
  std::vector<std::size_t> out;
  // Keys count as directories only when they are stored with a trailing slash. For "src/a/b.py"
  // the lookups are "src/" and then "src/a/"; a key "src/a" isn't found.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (auto pos = find(path.substr(0, slash + 1))) out.push_back(*pos);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Element index and lookup

void ElementIndex::add(std::string_view path, std::string dot_path) {
  std::size_t pos = keys.add(path);
  // The position equals the size only for a path seen for the first time; then a list is added so
  // that elements stays parallel to keys.
  if (pos == elements.size()) elements.emplace_back();
  elements[pos].push_back(std::move(dot_path));
}

const std::vector<std::string>* ElementIndex::find(std::string_view path) const {
  auto pos = keys.find(path);
  // The pointer leads into the index, so a later add of a new path may leave it dangling.
  return pos ? &elements[*pos] : nullptr;
}

ElementIndex build_file_to_elements(const Dict& map_data) {
  ElementIndex index;
  for (const auto& [key, value] : map_data) {
    // A key that isn't text stops the whole build; impact_for_files turns the exception into an
    // empty result.
    if (!key.is_str()) throw TypeError("architecture map key is not text: " + key.repr());
    const std::string& dot_path = key.as_str();
    // These keys are passed over before their values are looked at, so paths listed under them
    // never become known paths.
    if (dot_path == "metadata" || dot_path.find(".relationships.") != std::string::npos) continue;
    if (!value.is_list()) continue;
    for (const Value& entry : value.as_list()) {
      // An entry is either the path itself or a mapping that holds it under "file". Other kinds, a
      // missing "file" and empty paths are skipped without an error.
      const Value* path = &entry;
      if (entry.is_dict()) path = entry.as_dict().get("file");
      else if (!entry.is_str()) continue;
      if (!path || !path->is_str() || path->as_str().empty()) continue;
      index.add(path->as_str(), dot_path);
    }
  }
  return index;
}

namespace {

// Calls `visit` with each dot path lookup_elements gives; false when there is
// none.
template <class Visit>
bool visit_elements(std::string_view filepath, const ElementIndex& index, Visit visit) {
  // Three ways of matching are tried in turn, and the first that yields an element ends the
  // search: the exact path, then keys ending in it, then directories above it. A file with its own
  // entry thus doesn't also collect the elements of its directory.
  if (const auto* exact = index.find(filepath); exact && !exact->empty()) {
    for (const std::string& dot_path : *exact) visit(dot_path);
    return true;
  }
  auto gather = [&](const std::vector<std::size_t>& positions) {
    bool any = false;
    // Several keys can name the same element, so dot paths are reported once, in order of first
    // sight. The exact case above doesn't do this and repeats an element whose list names the file
    // twice.
    std::unordered_set<std::string_view> seen;
    for (std::size_t pos : positions) {
      for (const std::string& dot_path : index.elements[pos]) {
        if (seen.insert(dot_path).second) {
          visit(dot_path);
          any = true;
        }
      }
    }
    return any;
  };
  // The directory search runs only when the ending search visited nothing.
  return gather(index.keys.ending_with(filepath)) || gather(index.keys.directories_of(filepath));
}

}  // namespace

std::vector<std::string> lookup_elements(std::string_view filepath, const ElementIndex& file_to_elements) {
  std::vector<std::string> out;
  visit_elements(filepath, file_to_elements, [&](const std::string& dot_path) { out.push_back(dot_path); });
  return out;
}

const Value* resolve_dot_path(const Value& data, std::string_view path) {
  const Value* current = &data;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    // Each round takes the text up to the next dot, so "a.b" reads data["a"]["b"]. A key that
    // itself contains a dot can't be reached this way.
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!current->is_dict()) return nullptr;
    current = current->as_dict().get(segment);
    if (!current) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A null at the end of the path is reported like a missing key, so callers need just one check.
  return current->is_none() ? nullptr : current;
}

// ---------------------------------------------------------------------------
// Rule index

Dict RuleRecord::to_dict() const {
  Dict d;
  d.emplace_new("slug", slug);
  d.emplace_new("type", type);
  d.emplace_new("label", label);
  return d;
}

namespace {

// Rule slugs compare as mapping keys do: numbers by value across bool, int
// and float.
std::string slug_key_of(const Value& slug) {
  std::string key;
  if (slug.is_str()) {
    key.reserve(slug.as_str().size() + 1);
    key.push_back('s');
    key.append(slug.as_str());
    return key;
  }
  // The first letter keeps kinds apart: the text "1" becomes "s1", while true, 1 and 1.0 all
  // become "n1". Floats are tested against the range before the cast, because converting a double
  // outside long long is undefined; NaN fails those comparisons too. Fractions such as 1.5 fall
  // through to the "r" form with their repr.
  key.push_back('n');
  if (slug.is_bool()) key.push_back(slug.as_bool() ? '1' : '0');
  else if (slug.is_int()) key.append(slug.as_int().decimal());
  else if (slug.is_float() && slug.as_float() > -9.2e18 && slug.as_float() < 9.2e18 &&
           slug.as_float() == static_cast<double>(static_cast<long long>(slug.as_float())))
    key.append(std::to_string(static_cast<long long>(slug.as_float())));
  else {
    key.assign(1, 'r');
    key.append(slug.repr());
  }
  return key;
}

}  // namespace

std::uint32_t RuleIndex::add_rule(RuleRecord record) {
  // slug_keys_ and table_ grow together, so the returned id is valid in both. Records are only
  // appended, which keeps ids handed out earlier valid.
  slug_keys_.push_back(slug_key_of(record.slug));
  table_.push_back(std::move(record));
  return static_cast<std::uint32_t>(table_.size() - 1);
}

void RuleIndex::add(std::string_view path, std::uint32_t id) {
  std::size_t pos = keys.add(path);
  if (pos == ids.size()) ids.emplace_back();
  ids[pos].push_back(id);
}

void RuleIndex::set_ids(std::string_view path, std::vector<std::uint32_t> list) {
  // Unlike add, this replaces the path's list. The ids must come from add_rule on this same index.
  std::size_t pos = keys.add(path);
  if (pos == ids.size()) ids.emplace_back();
  ids[pos] = std::move(list);
}

void RuleIndex::set(std::string_view path, const std::vector<RuleRecord>& records) {
  std::size_t pos = keys.add(path);
  if (pos == ids.size()) ids.emplace_back();
  // Only the path's list is emptied. The records it named stay in table_, since other paths may
  // share their ids.
  ids[pos].clear();
  for (const RuleRecord& record : records) ids[pos].push_back(add_rule(record));
}

const std::vector<std::uint32_t>* RuleIndex::find(std::string_view path) const {
  auto pos = keys.find(path);
  return pos ? &ids[*pos] : nullptr;
}

// The position must be one of this index's own; it isn't checked. The records are copied, so the
// result outlives the index.
std::vector<RuleRecord> RuleIndex::records(std::size_t pos) const {
  std::vector<RuleRecord> out;
  for (std::uint32_t id : ids[pos]) out.push_back(table_[id]);
  return out;
}

namespace {

constexpr std::size_t LABEL_MAX = 80;

std::string rule_label(const Value& slug, const Dict& rule) {
  const Value* label = rule.get("description");
  // An empty description counts as missing and the title is tried next, then the slug. A rule with
  // neither therefore needs a text slug, or the check below throws.
  if (!label || !label->truthy()) label = rule.get("title");
  if (!label || !label->truthy()) label = &slug;
  if (!label->is_str()) throw TypeError("rule label is not text: " + label->repr());
  const std::string& s = label->as_str();
  if (text::length(s) <= LABEL_MAX) return s;
  // Three places are kept for the dots, so a longer text ends up at exactly 80: 77 of its own
  // characters and "...".
  return text::slice(s, 0, LABEL_MAX - 3) + "...";
}

// The known paths (the element index's keys) prepared for pattern searches:
// sorted, for the literal prefix of a wildcard pattern, and indexed by the
// pairs of bytes they hold, so a plain-text search only looks at the paths
// holding the needle's rarest pair.
class KnownPaths {
 public:
  // Keeps a reference, and prepare runs only once, so the keys must outlive this object and must
  // not change after the first match.
  explicit KnownPaths(const PathKeys& keys) : keys_(keys) {}

  // Calls `hit` with the position of every known path that matches `pattern`
  // as a wildcard pattern or contains it as plain text (a position may be
  // reported twice).
  template <class Hit>
  void match(const std::string& pattern, Hit hit) {
    // Preparation waits for the first pattern, so rules that use scopes alone don't pay for it.
    prepare();
    find_substring(pattern, hit);
    fnmatch::Pattern wildcard(pattern);
    if (wildcard.is_literal()) return;  // equality is covered by the substring search
    const std::string& prefix = wildcard.literal_prefix();
    auto first = sorted_.begin(), last = sorted_.end();
    if (!prefix.empty()) {
      // In byte order, keys sharing a prefix lie side by side from its lower bound on, so the run
      // ends at the first key without it.
      first = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                               [&](std::size_t pos, const std::string& p) { return keys_[pos] < p; });
      last = first;
      while (last != sorted_.end() && keys_[*last].compare(0, prefix.size(), prefix) == 0) ++last;
    }
    for (auto it = first; it != last; ++it) {
      if (wildcard.match(keys_[*it])) hit(*it);
    }
  }

 private:
  // The first byte fills the high half, so results stay below 65536: 'a' and 'b' give 97 * 256 +
  // 98 = 24930.
  static std::size_t pair_of(unsigned char a, unsigned char b) { return static_cast<std::size_t>(a) << 8 | b; }

  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    sorted_.resize(keys_.size());
    for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    std::sort(sorted_.begin(), sorted_.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    // Byte pair -> positions holding it, laid out in one array (counted
    // first, then filled), each position once per pair.
    std::vector<std::uint32_t> last_seen(1 << 16, UINT32_MAX);
    // The extra slot at the end lets pair p own the range from pair_start_[p] up to pair_start_[p
    // + 1], with no special case for the last pair.
    pair_start_.assign((1 << 16) + 1, 0);
    auto each_pair = [&](auto&& f) {
      // Both passes must start from a clean table. Marks left from counting would make the fill
      // pass skip the last path that holds each pair.
      std::fill(last_seen.begin(), last_seen.end(), UINT32_MAX);
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        const std::string& key = keys_[i];
        for (std::size_t k = 0; k + 1 < key.size(); ++k) {
          std::size_t pair = pair_of(static_cast<unsigned char>(key[k]), static_cast<unsigned char>(key[k + 1]));
          // A path where the pair occurs again is passed over, so the counts and the filled ranges
          // agree.
          if (last_seen[pair] == i) continue;
          last_seen[pair] = static_cast<std::uint32_t>(i);
          f(pair, i);
        }
      }
    };
    // Counting one slot to the right lets the running sum turn counts into starts. Counts 2, 0, 3
    // are stored as 0, 2, 0, 3 and add up to 0, 2, 2, 5: the third pair then owns indexes 2 to 4.
    each_pair([&](std::size_t pair, std::size_t) { ++pair_start_[pair + 1]; });
    for (std::size_t p = 0; p < (1 << 16); ++p) pair_start_[p + 1] += pair_start_[p];
    pair_positions_.resize(pair_start_[1 << 16]);
    // A separate set of write positions, because pair_start_ has to keep the starts for later
    // searches while these move forward.
    std::vector<std::uint32_t> fill(pair_start_.begin(), pair_start_.end() - 1);
    each_pair([&](std::size_t pair, std::size_t i) { pair_positions_[fill[pair]++] = static_cast<std::uint32_t>(i); });
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      for (char c : keys_[i]) bytes_[static_cast<unsigned char>(c)] = true;
    }
  }

  template <class Hit>
  void find_substring(const std::string& needle, Hit hit) {
    for (char c : needle) {
      if (!bytes_[static_cast<unsigned char>(c)]) return;  // no path holds this byte
    }
    // A single byte forms no pair, so the paths are scanned one by one. An empty needle would hit
    // them all; build_file_to_rules leaves out empty patterns before calling.
    if (needle.size() < 2) {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].find(needle) != std::string::npos) hit(i);
      }
      return;
    }
    std::size_t rarest = 0;
    for (std::size_t k = 0; k + 1 < needle.size(); ++k) {
      std::size_t pair = pair_of(static_cast<unsigned char>(needle[k]), static_cast<unsigned char>(needle[k + 1]));
      // A path that contains the needle holds all its pairs, so the shortest list is enough to
      // search. If some pair occurs in no path, its range is empty and the loop below does
      // nothing.
      if (k == 0 || pair_start_[pair + 1] - pair_start_[pair] < pair_start_[rarest + 1] - pair_start_[rarest])
        rarest = pair;
    }
    for (std::uint32_t j = pair_start_[rarest]; j < pair_start_[rarest + 1]; ++j) {
      std::uint32_t i = pair_positions_[j];
      // Holding the pair doesn't prove that the needle is there, so each candidate is still
      // searched.
      if (keys_[i].find(needle) != std::string::npos) hit(i);
    }
  }

  const PathKeys& keys_;
  bool prepared_ = false;
  std::vector<std::size_t> sorted_;        // positions in byte (= code point) order
  std::vector<std::uint32_t> pair_start_;  // byte pair -> first index in pair_positions_
  std::vector<std::uint32_t> pair_positions_;
  bool bytes_[256] = {};  // bytes any path holds
};

}  // namespace

RuleIndex build_file_to_rules(const Dict& rules_data, const ElementIndex& file_to_elements) {
  const PathKeys& known = file_to_elements.keys;
  // Element dot path -> positions of the paths listed under it.
  std::unordered_map<std::string_view, std::vector<std::size_t>> element_files;
  for (std::size_t pos = 0; pos < file_to_elements.size(); ++pos) {
    // A path listed twice under an element shows up twice here; mark absorbs the repeat.
    for (const std::string& dot_path : file_to_elements.elements[pos]) element_files[dot_path].push_back(pos);
  }
  KnownPaths searcher(known);
  RuleIndex index;
  // Ids are gathered by position in the element index first and moved into the rule index at the
  // end, once all sections are done.
  std::vector<std::vector<std::uint32_t>> per_path(known.size());
  std::vector<char> marked(known.size(), 0);
  std::vector<std::size_t> matched;
  auto mark = [&](std::size_t pos) {
    // A rule can reach a path through its scope, through several patterns or twice within one
    // search; the flag lets it count once.
    if (!marked[pos]) {
      marked[pos] = 1;
      matched.push_back(pos);
    }
  };

  for (const char* section : RULE_SECTIONS) {
    const Value* rules = rules_data.get(section);
    if (!rules || !rules->is_dict()) continue;
    // The record's type is the section name without its last character, so section names must not
    // be empty.
    std::string type(section);
    type.pop_back();
    for (const auto& [slug, rule] : rules->as_dict()) {
      if (!rule.is_dict()) continue;
      const Dict& r = rule.as_dict();
      // The label is worked out before matching, so one that isn't text throws even for a rule
      // that would match no path.
      std::string label = rule_label(slug, r);
      matched.clear();
      if (const Value* scope = r.get("scope"); scope && scope->is_list()) {
        for (const Value& entry : scope->as_list()) {
          // A list or mapping as a scope name stops the build, while numbers and nulls are just
          // skipped.
          if (entry.is_list() || entry.is_dict()) throw TypeError("rule scope entry is not a name: " + entry.repr());
          if (!entry.is_str()) continue;
          auto it = element_files.find(entry.as_str());
          if (it == element_files.end()) continue;
          for (std::size_t pos : it->second) mark(pos);
        }
      }
      if (const Value* patterns = r.get("applicable_files"); patterns && patterns->is_list()) {
        for (const Value& pattern : patterns->as_list()) {
          if (!pattern.is_str() || pattern.as_str().empty()) continue;
          searcher.match(pattern.as_str(), mark);
        }
      }
      // A rule that reaches no known path gets no record. Nothing was marked either, so there are
      // no flags to clear.
      if (matched.empty()) continue;
      // Paths matched by the same rule share one id and so one stored record.
      std::uint32_t id = index.add_rule(RuleRecord{slug, type, std::move(label)});
      for (std::size_t pos : matched) {
        per_path[pos].push_back(id);
        // Clearing only the flags that were set keeps the cost in line with the matches, and
        // leaves marked all zero for the next rule.
        marked[pos] = 0;
      }
    }
  }

  for (std::size_t pos = 0; pos < per_path.size(); ++pos) {
    // Only paths with rules are added, in the element index's order. A position in one index
    // therefore need not mean the same path in the other.
    if (!per_path[pos].empty()) index.set_ids(known[pos], std::move(per_path[pos]));
  }
  return index;
}

// ---------------------------------------------------------------------------
// Element names and tree

std::string get_element_display_name(std::string_view dot_path) {
  // Only the last segment is shown: "architecture.user-auth_flow" becomes "user auth flow" and
  // then goes to title. Without a dot the whole text is used.
  auto dot = dot_path.rfind('.');
  std::string name(dot == std::string_view::npos ? dot_path : dot_path.substr(dot + 1));
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return text::title(name);
}

std::optional<std::string> get_element_parent(std::string_view dot_path, const Value& state_data) {
  if (!state_data.truthy()) return std::nullopt;
  std::vector<std::string> parts = text::split(dot_path, ".");
  // A parent is named by its slug within the same section, so a path without a dot has no section
  // to place it in.
  if (parts.size() < 2) return std::nullopt;
  const Value* current = &state_data;
  for (const std::string& part : parts) {
    if (!current->is_dict()) return std::nullopt;
    current = current->as_dict().get(part);
    if (!current) return std::nullopt;
  }
  if (!current->is_dict()) return std::nullopt;
  const Value* parent = current->as_dict().get("parent");
  // The text "null" counts as no parent, just like a missing, empty or non-text value.
  if (!parent || !parent->is_str() || parent->as_str().empty() || parent->as_str() == "null") return std::nullopt;
  // The parent replaces the last segment: for "architecture.auth" with parent "core" the result is
  // "architecture.core". Whether that element exists isn't checked here.
  parts.pop_back();
  return text::join(parts, ".") + "." + parent->as_str();
}

std::vector<std::pair<std::string, int>> build_element_tree(const std::vector<std::string>& dot_paths,
                                                            const Value& state_data) {
  std::vector<std::pair<std::string, int>> rows;
  if (dot_paths.empty()) return rows;
  // The sets and lists below hold views into dot_paths, which stays in place for the whole call.
  std::unordered_set<std::string_view> given(dot_paths.begin(), dot_paths.end());
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  std::vector<std::string_view> roots;
  for (const std::string& dot_path : dot_paths) {
    std::optional<std::string> parent = get_element_parent(dot_path, state_data);
    auto kept = parent ? given.find(*parent) : given.end();
    // The key is the view found in given, not the local parent string, which is gone after this
    // round. A parent outside the given paths makes the element a root.
    if (kept != given.end()) children[*kept].push_back(dot_path);
    else roots.push_back(dot_path);
  }
  std::sort(roots.begin(), roots.end());
  for (auto& [parent, list] : children) std::sort(list.begin(), list.end());
  // Depth-first without recursion: a deep chain cannot exhaust the stack.
  std::vector<std::pair<std::string_view, int>> stack;
  // Pushed in reverse so that the smallest path is popped first. A path has at most one parent, so
  // elements whose parents form a loop can't be reached from a root, and the walk ends.
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.emplace_back(*root, 0);
  while (!stack.empty()) {
    // Node and depth are copied out before the pop destroys the entry they came from.
    auto [node, depth] = stack.back();
    stack.pop_back();
    rows.emplace_back(std::string(node), depth);
    auto it = children.find(node);
    if (it == children.end()) continue;
    for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) stack.emplace_back(*child, depth + 1);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Plan file paths

namespace {

bool is_word(char32_t cp) { return cp == U'_' || text::isalnum_cp(cp); }

// Removes every "<scheme>://" followed by one or more non-space characters,
// through the last of those characters. With `optional_s`, "<scheme>s://"
// is tried first.
std::vector<char32_t> remove_urls(const std::vector<char32_t>& in, std::u32string_view scheme, bool optional_s) {
  std::vector<std::u32string> heads;
  if (optional_s) heads.push_back(std::u32string(scheme) + U"s://");
  heads.push_back(std::u32string(scheme) + U"://");
  std::vector<char32_t> out;
  out.reserve(in.size());
  std::size_t i = 0, n = in.size();
  while (i < n) {
    // Zero can stand for no match, because a match ends at least one character past its head.
    std::size_t end = 0;
    for (const std::u32string& head : heads) {
      std::size_t after = i + head.size();
      if (after < n && std::equal(head.begin(), head.end(), in.begin() + static_cast<std::ptrdiff_t>(i)) &&
          !text::is_space(in[after])) {
        end = after;
        while (end < n && !text::is_space(in[end])) ++end;
        break;
      }
    }
    if (end) {
      // Nothing is put in the URL's place, so a space before it and one after it both remain.
      i = end;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// The length of the first extension (in list order) that starts at cps[t]
// and ends a word, or 0.
std::size_t extension_at(const std::vector<char32_t>& cps, std::size_t t) {
  if (cps[t] != U'.') return 0;
  for (std::string_view ext : FILE_EXTENSIONS) {
    // An extension that would run past the end is skipped, which keeps the comparison below in
    // range.
    if (t + ext.size() > cps.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < ext.size() && same; ++k) same = cps[t + k] == static_cast<char32_t>(ext[k]);
    if (!same) continue;
    std::size_t end = t + ext.size();
    // A word character right after would mean a longer ending: ".py" doesn't count inside "a.pyc".
    // The search then goes on, as a later extension in the list may fit.
    if (end == cps.size() || !is_word(cps[end])) return ext.size();
  }
  return 0;
}

// The matches of the path pattern
//   (?:[\w./-]+/[\w./-]+|[\w.-]+)(?:<extensions>)\b
// as a backtracking engine finds them scanning left to right, computed in
// linear time: at a start p, the first alternative ends at the last
// extension of the path-character run when a "/" lies between p + 1 and two
// characters before that extension; else the second ends at the last
// extension before the next "/" (past p).
std::vector<std::pair<std::size_t, std::size_t>> path_matches(const std::vector<char32_t>& cps) {
  const std::size_t n = cps.size();
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<char> path_char(n);
  // For a position i, run_end holds one past its run of path characters, next_slash the nearest
  // slash from i on, last_ext_before the last extension starting before i, and last_slash_upto the
  // last slash at or before i. With these, each start is decided by a few lookups instead of a
  // rescan.
  std::vector<std::size_t> ext_len(n), run_end(n + 1), next_slash(n + 1), last_ext_before(n + 1), last_slash_upto(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = cps[i];
    path_char[i] = is_word(c) || c == U'.' || c == U'/' || c == U'-';
    ext_len[i] = extension_at(cps, i);
  }
  // The slots at n stand for the end of the text, so a lookup there needs no check. The loop runs
  // backwards because each value builds on the one to its right.
  run_end[n] = n;
  next_slash[n] = n;
  for (std::size_t i = n; i-- > 0;) {
    run_end[i] = path_char[i] ? (i + 1 < n && path_char[i + 1] ? run_end[i + 1] : i + 1) : i;
    next_slash[i] = cps[i] == U'/' ? i : next_slash[i + 1];
  }
  last_ext_before[0] = NONE;
  for (std::size_t i = 0; i < n; ++i) {
    // Stored one slot on, so the lookup at a run's end covers the run's last character but nothing
    // past it.
    last_ext_before[i + 1] = ext_len[i] ? i : last_ext_before[i];
    last_slash_upto[i] = cps[i] == U'/' ? i : (i ? last_slash_upto[i - 1] : NONE);
  }

  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t p = 0;
  while (p < n) {
    if (!path_char[p]) {
      ++p;
      continue;
    }
    std::size_t e = run_end[p];
    // First alternative: a "/" s with p < s and s + 2 <= t.
    std::size_t t = last_ext_before[e];
    // The slash needs a character on either side, so the extension starts at p + 3 or later. In
    // "a/b.py" p is 0, t is 3 and the slash is at 1, giving the match 0 to 6. An extension left
    // over from an earlier run fails this test as well.
    if (t != NONE && t >= p + 3) {
      // The last slash may lie before p, in text already passed, so it is compared with p before
      // it counts.
      std::size_t s = last_slash_upto[t - 2];
      if (s != NONE && s >= p + 1) {
        matches.emplace_back(p, t + ext_len[t]);
        p = t + ext_len[t];
        continue;
      }
    }
    // Second alternative: no "/" at all.
    if (cps[p] != U'/') {
      // Stopping at the next slash keeps this to a bare name. In "/a.py" the start 0 fails both
      // ways; at start 1 the extension is at 2, and the match runs from 1 to 5.
      std::size_t e2 = std::min(e, next_slash[p]);
      std::size_t t2 = last_ext_before[e2];
      // At least one character must come before the extension, so ".py" alone is no match.
      if (t2 != NONE && t2 >= p + 1) {
        matches.emplace_back(p, t2 + ext_len[t2]);
        // Scanning resumes right after the match, so matches don't overlap and p moves forward
        // each round.
        p = t2 + ext_len[t2];
        continue;
      }
    }
    ++p;
  }
  return matches;
}

std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) text::append_utf8(out, cps[i]);
  return out;
}

}  // namespace

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
  if (content.empty()) return {};
  std::vector<char32_t> cps = text::code_points(content);
  // URLs go first, since path_matches would otherwise take their host and path for a file.
  cps = remove_urls(cps, U"http", true);
  cps = remove_urls(cps, U"ftp", false);
  cps = remove_urls(cps, U"file", false);
  std::set<std::string> found;
  // Leading dots and slashes are cut, so "./src/a.py" and "../src/a.py" both become "src/a.py".
  // The pair is taken by value because start is moved.
  for (auto [start, end] : path_matches(cps)) {
    while (start < end && (cps[start] == U'.' || cps[start] == U'/')) ++start;
    std::string path = encode(cps, start, end);
    // Cutting can leave a bare word: "..py" matches but shrinks to "py", which has neither slash
    // nor dot and is dropped.
    if (!path.empty() && path.find_first_of("/.") != std::string::npos) found.insert(std::move(path));
  }
  return detail::deduplicate_paths({found.begin(), found.end()});
}

namespace detail {

std::vector<std::string> deduplicate_paths(const std::vector<std::string>& paths) {
  std::vector<const std::string*> by_length;
  for (const std::string& p : paths) by_length.push_back(&p);
  // Longest first, so a path is kept, and its endings recorded, before a shorter form of it comes
  // up. Pointers avoid copying the strings.
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  // A path is a truncation of a kept one when it equals the text after one
  // of that path's "/" (or the whole path).
  std::unordered_set<std::string_view> covered;
  std::vector<std::string> kept;
  for (const std::string* p : by_length) {
    // A dropped path adds no endings of its own: they are endings of the kept path too and are
    // already recorded.
    if (covered.count(*p)) continue;
    kept.push_back(*p);
    covered.insert(*p);
    for (std::size_t slash = p->find('/'); slash != std::string::npos; slash = p->find('/', slash + 1)) {
      // Keeping "src/a/b.py" covers "a/b.py" and "b.py". The views point into the caller's
      // strings, so they stay valid while this runs.
      covered.insert(std::string_view(*p).substr(slash + 1));
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tokens and facts

namespace {

const std::unordered_set<std::string_view>& stop_words() {
  // tokenize checks these before stemming, so entries are whole lower-case words, and shorter ones
  // than three letters would never be consulted. The set is built on the first call and kept.
  static const std::unordered_set<std::string_view> words{
      "the",   "and",  "for",   "this",   "that",   "with",   "from",   "into",   "have",   "has",    "are",    "was",
      "were",  "been", "will",  "can",    "should", "would",  "not",    "but",    "also",   "use",    "used",   "using",
      "all",   "each", "when",  "which",  "where",  "what",   "how",    "who",    "other",  "than",   "then",   "only",
      "just",  "more", "most",  "some",   "any",    "every",  "such",   "both",   "same",   "does",   "did",    "may",
      "might", "must", "need",  "take",   "make",   "like",   "over",   "well",   "still",  "back",   "add",    "get",
      "set",   "new",  "val",   "key",    "type",   "list",   "dict",   "str",    "int",    "def",    "cls",    "self",
      "null",  "true", "false", "none",   "return", "import", "class",  "file",   "path",   "data",   "item",   "value",
      "name",  "test", "base",  "util",   "main",   "func",   "init",   "run",    "log",    "err",    "res",    "req",
      "ctx",   "obj",  "var",   "config", "output", "input",  "result", "update", "create", "delete", "handle", "build",
      "load",  "save", "read",  "write",  "send",   "fetch"};
  return words;
}

// The order is part of the rule, since stem takes the first suffix that fits. "ation" stands
// before "tion"; the other way round, "validation" would lose only its last four letters.
constexpr std::string_view STEM_SUFFIXES[] = {"ation", "ment", "ness", "ible", "able", "tion", "sion", "ence",
                                              "ance",  "ious", "eous", "ling", "ful",  "ing",  "ity",  "ous",
                                              "ive",   "ism",  "ist",  "ise",  "ize",  "ant",  "ent",  "ory",
                                              "ary",   "ly",   "ed",   "er",   "es",   "al"};

// "services" is an older name the state may still carry.
constexpr std::string_view SIMILARITY_CATEGORIES[] = {section_names::ARCHITECTURE, "services",
                                                      section_names::CAPABILITIES, section_names::SURFACE_AREA,
                                                      section_names::DATA_FLOWS};

void collect_section(const Dict& section, const std::string& prefix,
                     std::vector<std::pair<std::string, StateElement>>& out) {
  for (const auto& [slug, entry] : section) {
    // Entries that aren't mappings are left out, but a mapping without description or facts still
    // gives an element with both empty. Values of the wrong kind within it are ignored.
    if (!entry.is_dict()) continue;
    StateElement element;
    const Dict& e = entry.as_dict();
    if (const Value* d = e.get("description"); d && d->is_str()) element.description = d->as_str();
    if (const Value* facts = e.get("facts"); facts && facts->is_list()) {
      for (const Value& fact : facts->as_list()) {
        if (fact.is_str()) element.facts.push_back(fact.as_str());
      }
    }
    out.emplace_back(prefix + slug.to_text(), std::move(element));
  }
}

}  // namespace

namespace detail {

std::string stem(std::string_view token) {
  for (std::string_view suffix : STEM_SUFFIXES) {
    // The length test leaves at least MIN_STEM_LEN characters and also keeps the substr in range.
    // One suffix at most is removed; the result isn't stemmed again.
    if (token.size() >= suffix.size() + MIN_STEM_LEN && token.substr(token.size() - suffix.size()) == suffix) {
      return std::string(token.substr(0, token.size() - suffix.size()));
    }
  }
  return std::string(token);
}

}  // namespace detail

std::set<std::string> tokenize(std::string_view input) {
  std::set<std::string> tokens;
  if (input.empty()) return tokens;
  // Full lower-casing first (it may turn a character outside ASCII into an
  // ASCII letter); then every character other than a-z and 0-9 separates.
  std::string lowered = text::lower(input);
  const auto& stops = stop_words();
  std::size_t i = 0, n = lowered.size();
  while (i < n) {
    auto word_char = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < n && !word_char(lowered[i])) ++i;
    std::size_t start = i;
    while (i < n && word_char(lowered[i])) ++i;
    // The piece is empty when the text ends in separators, and the length test drops it.
    // "order_id" splits into "order" and "id", the second too short to count. Bytes of characters
    // outside ASCII separate too.
    std::string_view piece(lowered.data() + start, i - start);
    if (piece.size() >= 3 && !stops.count(piece)) tokens.insert(detail::stem(piece));
  }
  return tokens;
}

std::vector<std::pair<std::string, StateElement>> collect_state_elements(const Dict& state_data) {
  std::vector<std::pair<std::string, StateElement>> out;
  for (std::string_view category : SIMILARITY_CATEGORIES) {
    const Value* section = state_data.get(category);
    if (section && section->is_dict()) collect_section(section->as_dict(), std::string(category) + ".", out);
  }
  // Entities sit one level deeper than the other sections. The longer prefix keeps their names
  // usable with resolve_dot_path from the root of the state.
  const Value* model = state_data.get(section_names::DATA_MODEL);
  if (model && model->is_dict()) {
    const Value* entities = model->as_dict().get("entities");
    if (entities && entities->is_dict()) collect_section(entities->as_dict(), "data_model.entities.", out);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> filter_facts_by_tokens(
    const std::set<std::string>& source_tokens, const std::vector<std::string>& dot_paths, const Value& state_data) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (source_tokens.empty() || dot_paths.empty() || !state_data.truthy()) return out;
  for (const std::string& dot_path : dot_paths) {
    // Paths the state doesn't hold are skipped, so the output follows the order of dot_paths but
    // may be shorter.
    const Value* entry = resolve_dot_path(state_data, dot_path);
    if (!entry || !entry->is_dict()) continue;
    const Value* facts = entry->as_dict().get("facts");
    if (!facts || !facts->is_list()) continue;  // absent: no fact to keep
    std::vector<std::string> relevant;
    for (const Value& fact : facts->as_list()) {
      if (!fact.is_str()) continue;
      std::size_t shared = 0;
      // The source tokens should come from tokenize as well, or stemmed words won't meet. Tokens
      // form a set, so a word repeated within a fact counts once towards MIN_FACT_OVERLAP.
      for (const std::string& token : tokenize(fact.as_str())) shared += source_tokens.count(token);
      if (shared >= MIN_FACT_OVERLAP) relevant.push_back(fact.as_str());
    }
    if (!relevant.empty()) out.emplace_back(dot_path, std::move(relevant));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Suggestions for unmapped files

Suggestions suggest_elements_for_unmapped(const std::vector<std::string>& unmapped,
                                          const ElementIndex& file_to_elements) {
  Suggestions result;
  if (unmapped.empty() || file_to_elements.empty()) {
    // With no index to learn from, all the files stay unassigned.
    result.remaining.insert(unmapped.begin(), unmapped.end());
    return result;
  }
  // Directory -> dot path -> number of map entries.
  std::unordered_map<std::string, std::map<std::string, std::size_t>> census;
  for (std::size_t pos = 0; pos < file_to_elements.size(); ++pos) {
    const std::string& key = file_to_elements.keys[pos];
    auto slash = key.rfind('/');
    if (slash == std::string::npos) continue;
    // Only the immediate directory is counted: "src/a/b.py" adds to "src/a", not to "src". A
    // directory key "src/a/" lands in "src/a" as well, while names without a slash are skipped
    // above.
    auto& counts = census[key.substr(0, slash)];
    for (const std::string& dot_path : file_to_elements.elements[pos]) ++counts[dot_path];
  }
  for (const std::string& file : unmapped) {
    std::vector<const std::string*> proposed;
    auto slash = file.rfind('/');
    if (slash != std::string::npos) {
      auto it = census.find(file.substr(0, slash));
      if (it != census.end() && !it->second.empty()) {
        const auto& counts = it->second;
        // A directory with few elements proposes them all; a more mixed one proposes just its
        // strongest, so that a file isn't spread over many.
        if (counts.size() <= MAX_DIR_ELEMENTS) {
          for (const auto& [dot_path, count] : counts) proposed.push_back(&dot_path);
        } else {
          // The most entries; among equals the greatest dot path (the map is
          // in ascending order, so the last of the equals).
          const std::string* best = nullptr;
          // Counts start at 1, so with a start of zero the first entry is always taken and best is
          // never null after the loop.
          std::size_t best_count = 0;
          for (const auto& [dot_path, count] : counts) {
            if (count >= best_count) {
              best = &dot_path;
              best_count = count;
            }
          }
          proposed.push_back(best);
        }
      }
    }
    if (proposed.empty()) {
      result.remaining.insert(file);
      continue;
    }
    // A file proposed for several elements appears under each of them and not in remaining.
    for (const std::string* dot_path : proposed) result.suggested[*dot_path].push_back(file);
  }
  for (auto& [dot_path, files] : result.suggested) std::sort(files.begin(), files.end());
  return result;
}

// ---------------------------------------------------------------------------
// Impact

namespace {

// Calls `visit` with the id of each record of lookup_rules_suffix.
template <class Visit>
void visit_rules(std::string_view filepath, const RuleIndex& index, Visit visit) {
  // Ids of an exact match are passed on as they are, without merging equal slugs. Directory keys
  // play no part here, unlike in visit_elements.
  if (const auto* exact = index.find(filepath); exact && !exact->empty()) {
    for (std::uint32_t id : *exact) visit(id);
    return;
  }
  std::vector<std::size_t> keys = index.keys.ending_with(filepath);
  if (keys.empty()) return;
  std::unordered_set<std::string_view> taken;
  for (std::size_t pos : keys) {
    for (std::uint32_t id : index.ids[pos]) {
      // Several keys may share an ending and a rule, so the first record of each slug wins. Slug
      // keys are compared and not ids, because different records can carry the same slug.
      if (taken.insert(index.slug_key(id)).second) visit(id);
    }
  }
}

std::optional<std::string> staged_diff_hash(const stdfs::path& repo_root) {
  // Set by the callback as the diff streams past, so the text needn't be kept just to see whether
  // there was any.
  bool content = false;
  process::Options options;
  options.cwd = repo_root.string();
  options.timeout = std::chrono::seconds(STAGED_GIT_TIME_LIMIT_SECONDS);
  options.stderr_mode = process::Stderr::Discard;
  repository::HashedDiff diff;
  try {
    // git's exit status is not looked at: what it printed is hashed.
    diff = repository::run_hashed_diff({"--staged"}, std::move(options), [&](std::string_view chunk) {
      // Early chunks may be blank, so the test repeats until one has a character other than
      // whitespace; after that it is skipped.
      if (!content) content = chunk.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Output that is empty or blank gives no hash, so callers can't mistake it for a real staged
  // change.
  if (!content) return std::nullopt;
  return diff.hash;
}

}  // namespace

std::vector<RuleRecord> lookup_rules_suffix(std::string_view filepath, const RuleIndex& file_to_rules) {
  std::vector<RuleRecord> out;
  visit_rules(filepath, file_to_rules, [&](std::uint32_t id) { out.push_back(file_to_rules.rule(id)); });
  return out;
}

Impact analyze_plan_impact(const std::vector<std::string>& file_paths, const ElementIndex& file_to_elements,
                           const RuleIndex& file_to_rules) {
  Impact impact;
  // These maps hold views and pointers into the two indexes and file_paths, all of which outlive
  // the call. Text is copied only when the result is filled.
  std::unordered_map<std::string_view, std::size_t> element_pos;
  std::vector<std::vector<const std::string*>> element_files;
  // Slug -> position in the result, and the id of the record kept there.
  std::unordered_map<std::string_view, std::size_t> rule_pos;
  std::vector<std::uint32_t> rule_ids;
  std::set<std::string_view> unmapped;
  for (const std::string& file : file_paths) {
    bool mapped = visit_elements(file, file_to_elements, [&](const std::string& dot_path) {
      // A new dot path gets the next free slot, so elements come out in the order in which the
      // files first reach them.
      auto [it, fresh] = element_pos.try_emplace(dot_path, element_files.size());
      if (fresh) element_files.emplace_back();
      element_files[it->second].push_back(&file);
    });
    if (!mapped) unmapped.insert(file);
    visit_rules(file, file_to_rules, [&](std::uint32_t id) {
      // A slug met again keeps its first place but takes the newer record. If slug "x" arrives as
      // id 0 and later as id 4, the result has one entry in the old place, with the record of id
      // 4.
      auto [it, fresh] = rule_pos.try_emplace(file_to_rules.slug_key(id), rule_ids.size());
      if (fresh) rule_ids.push_back(id);
      else rule_ids[it->second] = id;
    });
  }
  impact.affected_elements.resize(element_files.size());
  for (const auto& [dot_path, pos] : element_pos) {
    // The map is walked in no fixed order; the stored position puts each element where it belongs.
    auto& [name, files] = impact.affected_elements[pos];
    name = std::string(dot_path);
    std::vector<const std::string*>& given = element_files[pos];
    std::sort(given.begin(), given.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* f : given) {
      // After sorting, equal names are neighbours, so comparing with the last one kept removes the
      // repeats of a file given or reported twice.
      if (files.empty() || files.back() != *f) files.push_back(*f);
    }
  }
  for (std::uint32_t id : rule_ids) impact.applicable_rules.push_back(file_to_rules.rule(id));
  impact.unmapped_files.assign(unmapped.begin(), unmapped.end());
  return impact;
}

Impact impact_for_files(const stdfs::path& repo_root, const std::vector<std::string>& staged_files) {
  // With nothing to look up, the cache isn't loaded at all.
  if (staged_files.empty()) return {};
  // The state plays no part in the impact; another project's map and rules
  // read as none.
  cache_view::CacheData cache = cache_view::load_cache(repo_root, false);
  return impact_for_files(cache.map_data, cache.rules_data, staged_files);
}

Impact impact_for_files(const Value& map_data, const Value& rules_data, const std::vector<std::string>& staged_files) {
  if (staged_files.empty()) return {};
  try {
    // Without a usable map there are no known paths for rules to match either, so the default
    // result is returned and has_map isn't set.
    if (!map_data.is_dict() || map_data.as_dict().empty()) return {};
    ElementIndex elements = build_file_to_elements(map_data.as_dict());
    RuleIndex rules;
    // Missing rules leave an empty rule index; the affected elements are still reported.
    if (rules_data.is_dict() && !rules_data.as_dict().empty()) {
      rules = build_file_to_rules(rules_data.as_dict(), elements);
    }
    Impact impact = analyze_plan_impact(staged_files, elements, rules);
    // Set only once the analysis has run through, so a result that affects nothing differs from
    // one where the map couldn't be used.
    impact.has_map = true;
    return impact;
  } catch (const std::exception&) {
    // A badly formed map or rule gives up the whole result, not just the entry concerned.
    return {};
  }
}

namespace {

std::vector<std::string> staged_names(const stdfs::path& repo_root) {
  // With -z git ends names with a NUL and doesn't quote unusual characters, so they can be
  // compared with the map's paths as they are.
  return worktree_list::git_names(repository::plain_diff_args({"--cached", "--name-only", "-z"}), repo_root,
                                  std::chrono::seconds(STAGED_GIT_TIME_LIMIT_SECONDS));
}

StagedImpact staged_impact_of(const stdfs::path& repo_root, std::vector<std::string> staged) {
  std::optional<std::string> hash = staged_diff_hash(repo_root);
  StagedImpact result;
  // Only the base part is assigned. The names are used here before the next line moves them away,
  // so the order matters.
  static_cast<Impact&>(result) = impact_for_files(repo_root, staged);
  result.staged_files = std::move(staged);
  result.staged_diff_hash = std::move(hash);
  return result;
}

}  // namespace

StagedImpact derive_staged_impact(const stdfs::path& repo_root) {
  // Returns a result even when nothing is staged; the variant below spares the hash and the
  // analysis in that case.
  return staged_impact_of(repo_root, staged_names(repo_root));
}

std::optional<StagedImpact> derive_staged_impact_if_any(const stdfs::path& repo_root) {
  std::vector<std::string> staged = staged_names(repo_root);
  if (staged.empty()) return std::nullopt;
  return staged_impact_of(repo_root, std::move(staged));
}

Dict Impact::to_dict() const {
  Dict affected;
  // analyze_plan_impact keeps one slot per dot path, so the names are new to the Dict here.
  for (const auto& [dot_path, files] : affected_elements) {
    List list(files.begin(), files.end());
    affected.emplace_new(dot_path, std::move(list));
  }
  Dict rules;
  // Rules are keyed by the slug value itself, which need not be text.
  for (const RuleRecord& record : applicable_rules) rules.set(record.slug, record.to_dict());
  Dict d;
  d.emplace_new("affected_elements", std::move(affected));
  d.emplace_new("applicable_rules", std::move(rules));
  d.emplace_new("unmapped_files", List(unmapped_files.begin(), unmapped_files.end()));
  d.emplace_new("has_map", has_map);
  return d;
}

Dict StagedImpact::to_dict() const {
  Dict d = Impact::to_dict();
  d.emplace_new("staged_files", List(staged_files.begin(), staged_files.end()));
  // A missing hash is written as an empty Value, so the key is there for readers either way.
  d.emplace_new(attestation_fields::STAGED_DIFF_HASH, staged_diff_hash ? Value(*staged_diff_hash) : Value());
  return d;
}

}  // namespace murvel::impact_index
