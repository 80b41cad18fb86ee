// `murvel docs`: personal docs (~/.murvel/user/docs/<slug>.md) and the docs
// the platform syncs into the repository's cache (.murvel/.platform/docs/),
// the repository's doc winning on a shared slug; and, with --project --json,
// one canonical project doc as the versioned contract line.
#pragma once

#include <filesystem>
#include <utility>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: handbook_cli (this is murvel::commands::docs).
namespace murvel::commands::docs {

// The personal docs, then the repository's: one record per slug, the
// repository's replacing the personal one in place.
List merge_docs(const List& personal, const List& repository);

cli::Command build_docs_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// (front matter, body) of a doc file's text.
std::pair<Dict, std::string> parse_doc_md(const std::string& text);
// The doc records of <dir>/docs/*.md in path order; none when there are none.
Value read_docs_from_cache(const std::filesystem::path& cache_dir);

}  // namespace detail

}  // namespace murvel::commands::docs
