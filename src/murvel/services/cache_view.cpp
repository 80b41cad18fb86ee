/*
 * Answers reads of one repository's local context cache, with a fetch from the cloud where the
 * caller allows it. A door settles at construction whether the cache belongs to the configured
 * project, and the reads consult that result before touching a cached file. File reads run in two
 * stages: text_of turns a path into bytes and yaml_of turns those bytes into a mapping, a none or
 * damaged result passing through the second stage unchanged. The spec, document, category and
 * diagram views hand read_or_fetch a reader, a fetcher and a test of what counts as found.
 * load_cache draws on the same door for callers that want several mappings at once.
 */
#include "murvel/services/cache_view.hpp"

#include <string_view>
#include <system_error>
#include <variant>

#include "murvel/core/cli_errors.hpp"

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::cache_view {

namespace {

// The error_code overload keeps a failed lookup from throwing. Such a failure counts as not
// existing, so then only fs::present can still say that something is there.
bool missing(const stdfs::path& file) {
  std::error_code ec;
  return !fs::present(file) && !stdfs::exists(file, ec);
}

Read none_of(stdfs::path file) { return {Found::none, Value(), std::move(file), {}, false}; }

Read damaged_of(stdfs::path file, std::string why) {
  return {Found::damaged, Value(), std::move(file), std::move(why), false};
}

// The bytes of a cache file; a file that vanished meanwhile reads as none.
std::variant<std::string, Read> read_bytes(const stdfs::path& file) {
  try {
    return fs::read(file);
  } catch (const fs::RefusedError&) {
    // This handler must stay ahead of the wider ones: a refusal caught there would turn into a
    // damaged result, whose advice is to remove the file.
    throw;
  } catch (const std::system_error& e) {
    // text_of checked for the file before reading, so a failure here may only mean that it was
    // removed in between; looking again keeps that case from being reported as damage.
    if (missing(file)) return none_of(file);
    return damaged_of(file, e.code().message());
  } catch (const std::exception& e) {
    return damaged_of(file, e.what());
  }
}

}  // namespace

std::string Read::what_to_do() const {
  return "The cached file " + file.string() + " is damaged (" + why +
         "); remove it and run murvel sync to fetch it again";
}

void Read::raise() const { throw cli::DamagedData(what_to_do()); }

bool another_projects(const Dict& config, const Value& project_id) {
  return context_cache::holds_another(config, project_id);
}

Door Door::open(const stdfs::path& repo_root) { return Door(repo_root, repository::load_local_config(repo_root)); }

Door::Door(stdfs::path repo_root, Dict config) : repo_root_(std::move(repo_root)), config_(std::move(config)) {
  // The parameters were moved from above, so the members are read here. The result is kept for the
  // door's lifetime: a fetch that changes who holds the cache does not change it.
  ours_ = !another_projects(config_, config_.get_or_none("project_id"));
}

stdfs::path Door::cache_dir() const { return paths::platform_dir(repo_root_); }

bool Door::stale() const { return context_cache::is_cache_stale(Value(config_)); }

namespace {

Read yaml_of(Read read) {
  if (!read.entry()) return read;
  // Checked before parsing, so that wrong bytes get a reason of their own and not the parser's
  // message.
  if (!text::valid_utf8(read.value.as_str())) return damaged_of(std::move(read.file), "not UTF-8 text");
  Value doc;
  try {
    doc = murvel::yaml::load(read.value.as_str());
  } catch (const std::exception& e) {
    return damaged_of(std::move(read.file), std::string("not valid YAML: ") + e.what());
  }
  // Has to come before the mapping check, or an empty document would be called "not a mapping".
  if (doc.is_none()) doc = Dict{};
  if (!doc.is_dict()) return damaged_of(std::move(read.file), "not a mapping");
  return {Found::entry, std::move(doc), std::move(read.file), {}, false};
}

Read text_of(stdfs::path file) {
  if (missing(file)) return none_of(std::move(file));
  std::variant<std::string, Read> bytes = read_bytes(file);
  // The variant holds a Read just when the bytes could not be had; that none or damaged answer is
  // passed on whole.
  if (Read* read = std::get_if<Read>(&bytes)) return std::move(*read);
  return {Found::entry, Value(std::move(std::get<std::string>(bytes))), std::move(file), {}, false};
}

}  // namespace

Read Door::yaml(std::string_view name) const {
  if (!ours_) return none_of(cache_dir() / std::string(name));
  return yaml_of(text_of(cache_dir() / std::string(name)));
}

Read Door::state(bool fetch) const {
  Read read = yaml(paths::STATE_NAME);
  if (read.none() && fetch && context_cache::hydrate_declarative_cache(repo_root_, "murvelstate")) {
    // Reads the file directly because yaml() would answer none again when the cache was another
    // project's at construction. `read.file` is set even on a none result, so the path is at hand.
    read = yaml_of(text_of(read.file));
    // Stays false when the fetch reported success but the file is still missing or turns out
    // damaged.
    read.fetched = read.entry();
  }
  return read;
}

Read Door::text(std::string_view name) const {
  if (!ours_) return none_of(cache_dir() / std::string(name));
  return text_of(cache_dir() / std::string(name));
}

// Unlike text(), this gives no reason: a read that throws looks the same to the caller as a
// missing file.
std::optional<std::string> Door::bytes(const stdfs::path& file) const {
  if (!ours_) return std::nullopt;
  try {
    return fs::try_read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

List Door::specs(bool fetch) const {
  // An empty list counts as nothing found, so with `fetch` it leads to a fetch.
  return read_or_fetch<List>(
      fetch, [&] { return context_cache::list_cached_specs(repo_root_); },
      [&] { return context_cache::hydrate_specs_cache(repo_root_); }, [](const List& l) { return !l.empty(); });
}

context_cache::CachedSpec Door::spec(std::string_view domain, bool fetch) const {
  return read_or_fetch<context_cache::CachedSpec>(
      fetch, [&] { return context_cache::read_cached_spec(repo_root_, domain); },
      [&] { return context_cache::hydrate_specs_cache(repo_root_, std::string(domain)); },
      [](const context_cache::CachedSpec& s) { return s.content.has_value(); });
}

std::pair<std::optional<std::string>, std::optional<std::string>> Door::canonical_doc(std::string_view name,
                                                                                      bool fetch) const {
  using Doc = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // A name that is not a valid slug is still looked up in the cache but never handed to the fetch.
  return read_or_fetch<Doc>(
      fetch, [&] { return context_cache::read_cached_canonical_doc(repo_root_, name); },
      [&] { return paths::is_valid_slug(name) && context_cache::hydrate_canonical_docs_cache(repo_root_, name); },
      [](const Doc& d) { return d.first.has_value(); });
}

std::pair<Value, bool> Door::state_category(std::string_view category, bool fetch) const {
  using Category = std::pair<Value, bool>;
  // The flag in the pair decides whether the category was found, not its value.
  return read_or_fetch<Category>(
      fetch, [&] { return context_cache::read_state_category(repo_root_, category); },
      [&] { return context_cache::hydrate_declarative_cache(repo_root_, "murvelstate"); },
      [](const Category& c) { return c.second; });
}

Value Door::diagram(bool fetch) const {
  return read_or_fetch<Value>(
      fetch, [&] { return context_cache::read_diagram(repo_root_); },
      [&] { return context_cache::hydrate_declarative_cache(repo_root_, "murveldiagram"); },
      [](const Value& v) { return !v.is_none(); });
}

CacheData load_cache(const Door& door, bool with_state) {
  CacheData out;
  // Gives the file's mapping, or none on any failure. An exception, a refused file included, is
  // swallowed without being recorded in `damaged`.
  auto load = [&](std::string_view name) {
    try {
      Read r = door.yaml(name);
      if (r.entry()) return std::move(r.value);
      // Keeps the first damaged file in the reading order below: with both the map and the rules
      // damaged, the map is the one named.
      if (r.damaged() && !out.damaged) out.damaged = std::move(r);
    } catch (const std::exception&) {
    }
    return Value();
  };
  if (with_state) out.state = load(paths::STATE_NAME);
  out.map_data = load(paths::MAP_NAME);
  out.rules_data = load(paths::RULES_NAME);
  return out;
}

CacheData load_cache(const stdfs::path& repo_root, bool with_state) {
  return load_cache(Door::open(repo_root), with_state);
}

// Rows keep the order in which the impact lists them; nothing is sorted or dropped here.
cache_views::ImpactRows impact_rows(const impact_index::Impact& impact) {
  cache_views::ImpactRows rows;
  for (const auto& [dot_path, files] : impact.affected_elements)
    rows.elements.push_back({impact_index::get_element_display_name(dot_path), dot_path, files});
  for (const auto& rule : impact.applicable_rules) rows.rules.push_back({rule.type, rule.label, rule.slug.to_text()});
  rows.unmapped = impact.unmapped_files;
  return rows;
}

}  // namespace murvel::cache_view
