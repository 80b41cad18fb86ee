// Canonical names of the architecture-state sections (the .murvelstate files),
// so that every reader and writer spells them alike. Constants only.
#pragma once

#include <array>
#include <string_view>

namespace murvel::section_names {

inline constexpr std::string_view ARCHITECTURE = "architecture";
inline constexpr std::string_view DATA_MODEL = "data_model";
inline constexpr std::string_view DATA_FLOWS = "data_flows";
inline constexpr std::string_view CAPABILITIES = "capabilities";
inline constexpr std::string_view TECH_STACK = "tech_stack";
inline constexpr std::string_view SURFACE_AREA = "surface_area";
inline constexpr std::string_view EXTERNAL_SERVICES = "external_services";

// Every section that holds records: all of them except the data model.
inline constexpr std::array<std::string_view, 6> RECORD_SECTIONS = {ARCHITECTURE, DATA_FLOWS,   CAPABILITIES,
                                                                    TECH_STACK,   SURFACE_AREA, EXTERNAL_SERVICES};

inline constexpr std::array<std::string_view, 7> ALL_STATE_SECTIONS = {
    ARCHITECTURE, DATA_MODEL, DATA_FLOWS, CAPABILITIES, TECH_STACK, SURFACE_AREA, EXTERNAL_SERVICES};

}  // namespace murvel::section_names
