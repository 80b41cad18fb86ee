/*
 * Projects the cached diagram, and in data-flow mode the cached flows, onto the DiagramData
 * contract. The command opens the cache for the current repository, loads the diagram and possibly
 * the flows, and hands them to diagram_data, whose result is validated before it is emitted. The
 * small helpers turn missing or wrongly typed fields into null or empty text, so one odd entry
 * does not stop the projection. Entries that are not mappings are dropped.
 */
#include "murvel/commands/diagram.hpp"

#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/section_names.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::diagram {

namespace {

// Returns a shared null when `v` is not a mapping or lacks the key, so lookups can be chained
// without checks. Otherwise the reference points into `v`, which must outlive it.
const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.is_dict() ? v.get(key) : nullptr;
  return m ? *m : none;
}

// A mapping or list member; absent or false counts as empty.
const Value& section(const Value& v, std::string_view key) { return member(v, key); }

// Numbers, lists and other non-text values become null and are not converted to text.
Value text_or_null(const Value& v) { return v.is_str() ? v : Value(); }

// Both keys present and numeric: the pair as a mapping, else null.
Value pair_of(const Value& v, const char* a, const char* b) {
  if (!v.is_dict()) return Value();
  const Value* x = v.get(a);
  const Value* y = v.get(b);
  // Half a pair is useless for drawing, so it becomes null as a whole: {"x": 10} gives null, while
  // {"x": 10, "y": 20} gives both as doubles.
  if (!x || !y || !x->is_number() || !y->is_number()) return Value();
  return Dict{{a, x->to_double()}, {b, y->to_double()}};
}

// For fields that are always text in the output: null becomes "", and a number becomes its text
// form.
std::string text_or_empty(const Value& v) { return v.is_str() ? v.as_str() : v.is_none() ? "" : v.to_text(); }

}  // namespace

// Three outcomes are possible: no diagram gives available=false with "no_analysis"; a diagram
// without geometry gives available=true with "geometry_unavailable"; a full one gives a null
// reason.
Value diagram_data(std::string_view mode, const Value& diagram, const Value& data_flows) {
  if (!diagram.is_dict()) {
    return wire_schema::DiagramData(Dict{{"available", false}, {"mode", std::string(mode)}, {"reason", "no_analysis"}})
        .to_value();
  }
  // Missing metadata or a missing flag reads as false.
  const bool geometry = member(section(diagram, "metadata"), "geometry_available").truthy();
  List elements, connections, flows;
  const Value& els = section(diagram, "elements");
  if (els.is_dict()) {
    for (const auto& [slug, e] : els.as_dict()) {
      // The mapping key becomes the element's slug, so an entry whose key is not text is skipped
      // along with one whose value is not a mapping.
      if (!e.is_dict() || !slug.is_str()) continue;
      elements.push_back(Dict{{"slug", slug},
                              {"name", text_or_null(member(e, "name"))},
                              {"type", text_or_null(member(e, "type"))},
                              {"position", pair_of(member(e, "position"), "x", "y")},
                              {"dimensions", pair_of(member(e, "dimensions"), "width", "height")},
                              {"parent", text_or_null(member(e, "parent"))},
                              {"is_boundary", member(e, "is_boundary").truthy()}});
    }
  }
  const Value& conns = section(diagram, "connections");
  if (conns.is_list()) {
    for (const Value& c : conns.as_list()) {
      if (!c.is_dict()) continue;
      // Both ends and the type fall back to "", whereas an absent protocol stays null. A
      // connection with a missing end is still listed.
      connections.push_back(Dict{{"source", text_or_empty(member(c, "source"))},
                                 {"target", text_or_empty(member(c, "target"))},
                                 {"type", text_or_empty(member(c, "type"))},
                                 {"protocol", text_or_null(member(c, "protocol"))}});
    }
  }
  // In the other mode, or without flow data, `flows` stays an empty list.
  if (mode == "data-flow" && data_flows.is_dict()) {
    const Value& index = section(diagram, "data_flow_element_index");
    for (const auto& [name, flow] : data_flows.as_dict()) {
      if (!flow.is_dict() || !name.is_str()) continue;
      List steps;
      const Value& raw_steps = member(flow, "steps");
      if (raw_steps.is_list()) {
        for (const Value& s : raw_steps.as_list()) {
          if (!s.is_dict()) continue;
          const Value& element = member(s, "element");
          // Stays null when the step's element is not text or the index has no text entry for it.
          // The step is still kept, and `raw_element` carries the original name. With an index of
          // {"Web App": "web-app"}, a step on "Web App" gets the slug "web-app".
          Value slug;
          if (element.is_str()) slug = text_or_null(member(index, element.as_str()));
          steps.push_back(Dict{{"element", slug},
                               {"raw_element", text_or_null(element)},
                               {"description", text_or_null(member(s, "description"))}});
        }
      }
      flows.push_back(Dict{{"name", name}, {"steps", std::move(steps)}});
    }
  }
  return wire_schema::DiagramData(Dict{{"available", true},
                                       {"mode", std::string(mode)},
                                       {"geometry_available", geometry},
                                       {"elements", std::move(elements)},
                                       {"connections", std::move(connections)},
                                       {"flows", std::move(flows)},
                                       {"reason", geometry ? Value() : Value("geometry_unavailable")}})
      .to_value();
}

namespace {

int show(cli::Context& ctx) {
  // Checked before the cache is opened, so a call without the flag fails without fetching
  // anything.
  if (!ctx.args.flag("as_json")) throw cli::UsageError("murvel diagram show currently requires --json.");
  const std::string mode = ctx.args.str("mode");
  const std::filesystem::path root = repository::get_repo_root();
  // Another project's cache reads as none; the fills fetch this one's.
  const cache_view::Door door = cache_view::Door::open(root);
  Value diagram = door.diagram(/*fetch=*/true);
  Value flows;
  // Flows are loaded only when they will be used: without a diagram the answer is "no_analysis"
  // whatever they hold.
  if (!diagram.is_none() && mode == "data-flow") flows = door.state_category(section_names::DATA_FLOWS, true).first;
  // diagram_data returns a plain value, so it is validated back into a record that emit can take.
  wire_schema::emit(wire_schema::DiagramData.validate(diagram_data(mode, diagram, flows)));
  return 0;
}

}  // namespace

// `show` compares the mode with "data-flow" literally, so the choice listed here must keep that
// exact spelling.
cli::Command build_diagram_group() {
  cli::Command g = cli::group("diagram",
                              "Show diagram geometry projections.\n\n"
                              "\b\nExamples:\n"
                              "  murvel diagram show architecture --json\n"
                              "  murvel diagram show data-flow --json");
  g.add(
      cli::command("show",
                   "Display the graph for MODE (architecture or data-flow).\n\n"
                   "JSON-only (--json is required): the output feeds the desktop app's diagram canvas, its only "
                   "consumer.")
          .argument(cli::Argument("mode").choices({"architecture", "data-flow"}))
          .option(cli::Option({"--json", "as_json"}).flag().help("Emit the versioned diagram contract (for tooling)."))
          .run(show));
  return g;
}

}  // namespace murvel::commands::diagram
