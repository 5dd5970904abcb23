// What the tools' users type: numbers and durations read whole (no trailing
// text, no NaN, no infinity) and refused with one line naming the option,
// the value as typed and the range in the option's own units; a command
// line the parser refuses, as one line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztool {

// A whole number from `lo` to `hi`: "--wakes: 0 is out of range 1..1000000".
bool whole(const std::string& option, const std::string& text, int64_t lo, int64_t hi, int64_t* out,
           std::string* error);

// A decimal number above `above` (when `open_low`) or from it, up to `hi`,
// in `unit` ("days"): "--days: 1e9 is out of range: above 0 to 100000 days".
bool real(const std::string& option, const std::string& text, double lo, bool open_low, double hi, const char* unit,
          double* out, std::string* error);

// A duration with its unit, s, m or h ("90s", "1.5h"), above 0 and at most
// `max_s` seconds, in microseconds. A bare number is refused: its unit is
// not to be guessed.
bool duration(const std::string& option, const std::string& text, double max_s, int64_t* out_us,
              std::string* error);

// The whole of a text file the user named; on failure "PATH: is a folder"
// or "PATH: cannot be read: <the system's reason>".
bool read_text_file(const std::string& path, std::string* text, std::string* error);

// A parser's refusal ("The following argument was not expected: --x"),
// with where to look for the options, as one line.
std::string usage_error(const std::string& what);
// The same, with the closest of `options` (names such as "--days") named for
// each option the parser did not know ("--day: did you mean --days?").
std::string usage_error(const std::string& what, const std::vector<std::string>& options);

// Every "--name" a command-line parser (CLI11's App) knows, for the above.
template <typename App>
std::vector<std::string> long_option_names(const App& app) {
  std::vector<std::string> names;
  for (const auto* opt : app.get_options())
    for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
  return names;
}

}  // namespace ztool
