// Reading JSON files that people write: a syntax error gives its place, and
// a number the parser cannot hold (1e400, -1e999) or a key given twice names
// the field it is in.
#pragma once

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

namespace netserver {

// Parses `text` into `*out`. On failure returns false with `*error` saying
// why: "not valid JSON: ..." (the place and what was expected), "PATH: the
// number TEXT is out of range" or "PATH: the key is given twice" (a key
// twice in one object is refused).
bool parse_json(const std::string& text, nlohmann::json* out, std::string* error);

// The path of a field as the loaders name it: "a.b[3].c".
std::string json_path(const std::string& parent, const std::string& key);
std::string json_path(const std::string& parent, size_t index);

}  // namespace netserver
