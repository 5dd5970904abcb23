#include "strict_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace ztool {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits[.digits][(e|E)[+-]digits], or [+-].digits[...]: what a person
// writes for a number; strtod alone would also take "nan", "inf", hex and
// leading blanks.
bool decimal_text(const std::string& s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

std::string figure(double v) {
  std::ostringstream o;
  o.precision(15);
  o << v;
  return o.str();
}

}  // namespace

bool whole(const std::string& option, const std::string& text, int64_t lo, int64_t hi, int64_t* out,
           std::string* error) {
  size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool ok = i < text.size();
  for (size_t k = i; ok && k < text.size(); ++k) ok = digit(text[k]);
  if (!ok) {
    *error = option + ": '" + text + "' is not a whole number";
    return false;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < lo || v > hi) {
    *error = option + ": " + text + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  *out = v;
  return true;
}

bool real(const std::string& option, const std::string& text, double lo, bool open_low, double hi, const char* unit,
          double* out, std::string* error) {
  if (!decimal_text(text)) {
    *error = option + ": '" + text + "' is not a number of " + unit;
    return false;
  }
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v) || (open_low ? !(v > lo) : !(v >= lo)) || !(v <= hi)) {
    *error = option + ": " + text + " is out of range: " + (open_low ? "above " : "from ") + figure(lo) + " to " +
             figure(hi) + " " + unit;
    return false;
  }
  *out = v;
  return true;
}

bool duration(const std::string& option, const std::string& text, double max_s, int64_t* out_us,
              std::string* error) {
  size_t cut = text.find_last_not_of("smh");
  std::string number = cut == std::string::npos ? "" : text.substr(0, cut + 1);
  std::string unit = cut == std::string::npos ? text : text.substr(cut + 1);
  if (decimal_text(text)) {
    *error = option + ": '" + text + "' has no unit: give s, m or h (" + text + "s, " + text + "m, " + text + "h)";
    return false;
  }
  if (!decimal_text(number) || (unit != "s" && unit != "m" && unit != "h")) {
    *error = option + ": '" + text + "' is not a duration such as 90s, 15m or 24h";
    return false;
  }
  double scale = unit == "s" ? 1 : unit == "m" ? 60 : 3600;
  double s = std::strtod(number.c_str(), nullptr) * scale;
  if (!std::isfinite(s) || !(s > 0) || s > max_s) {
    *error = option + ": " + text + " is out of range: above 0s to " + figure(max_s / 3600) + "h";
    return false;
  }
  *out_us = static_cast<int64_t>(std::llround(s * 1e6));
  if (*out_us < 1) *out_us = 1;
  return true;
}

bool read_text_file(const std::string& path, std::string* text, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (!ok) {
    *error = path + ": cannot be read: " + std::strerror(e ? e : EIO);
    return false;
  }
  *text = std::move(out);
  return true;
}

std::string usage_error(const std::string& what) {
  std::string line = what;
  for (char& c : line)
    if (c == '\n') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The parser's "--wakes: 1 required TEXT missing": the option's value.
  size_t colon = line.find(": ");
  const std::string tail = " missing";
  if (colon != std::string::npos && line.find(" required ", colon) != std::string::npos && line.size() > tail.size() &&
      line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
    line = line.substr(0, colon) + ": its value is missing";
  return line + " (--help lists the options)";
}

namespace {

// Edits (insertions, deletions, substitutions) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string usage_error(const std::string& what, const std::vector<std::string>& options) {
  std::string hint;
  // Every "--word" of the message that is no option of the program.
  for (size_t at = what.find("--"); at != std::string::npos; at = what.find("--", at + 2)) {
    size_t end = what.find_first_of(" ,=:;\x27\"()[]\n", at);
    std::string typed = what.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (typed.size() < 3 || std::find(options.begin(), options.end(), typed) != options.end()) continue;
    std::string best;
    size_t best_d = 3;  // at most two edits away
    for (const std::string& o : options) {
      size_t d = edit_distance(typed, o);
      if (d < best_d || (o.rfind(typed, 0) == 0 && best.empty())) best = o, best_d = std::min(d, best_d);
    }
    if (!best.empty()) hint += (hint.empty() ? "" : "; ") + typed + ": did you mean " + best + "?";
  }
  std::string line = usage_error(what);
  if (hint.empty()) return line;
  return line.substr(0, line.size() - std::string(" (--help lists the options)").size()) + " (" + hint +
         " --help lists the options)";
}

}  // namespace ztool
