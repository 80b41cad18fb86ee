// Reader for the golden vector files under tests/data (see
// tests/data/gen_json_text.py for the format): one case per line, TAB-separated
// fields, each the hex of its bytes ("-" for empty), "#" lines are comments.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace murvel::golden {

inline std::string unhex(const std::string& h) {
  if (h == "-") return {};
  if (h.size() % 2) throw std::runtime_error("odd hex field: " + h);
  std::string out;
  out.reserve(h.size() / 2);
  for (std::size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A list field: items joined by "," ("." = empty item, "-" = empty list).
inline std::vector<std::string> unhex_list(const std::string& field) {
  std::vector<std::string> out;
  if (field == "-") return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = field.find(',', start);
    std::string part = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    out.push_back(part == "." ? std::string() : unhex(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Raw fields of every case line (still hex).
inline std::vector<std::vector<std::string>> load_raw(const std::string& rel) {
  std::string path = std::string(MURVEL_SOURCE_DIR) + "/tests/data/" + rel;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open golden vectors " + path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace murvel::golden
