// The simulator's numeric options, read strictly (tools/common).
#include "simulation.h"
#include "strict_input.h"

namespace zsim {

namespace {
// Longest awake limit: a year of virtual time.
constexpr double kMaxAwakeS = 8760.0 * 3600;
// --days: so that the span's end, in µs, stays far inside 64 bits.
constexpr double kMaxDays = 100000;
constexpr int64_t kMaxWakes = 100000000;
}  // namespace

bool parse_duration(const std::string& s, sim::usec* out) {
  std::string error;
  int64_t us = 0;
  if (!ztool::duration("duration", s, kMaxAwakeS, &us, &error)) return false;
  *out = static_cast<sim::usec>(us);
  return true;
}

bool read_numbers(const NumberText& t, Options* o, std::string* error) {
  int64_t v = 0;
  if (!t.wakes.empty()) {
    if (!ztool::whole("--wakes", t.wakes, 1, kMaxWakes, &v, error)) return false;
    o->wakes = static_cast<int>(v);
  }
  if (!t.days.empty() && !ztool::real("--days", t.days, 0, true, kMaxDays, "days", &o->days, error)) return false;
  if (!t.tail.empty()) {
    if (!ztool::whole("--tail", t.tail, 0, kMaxWakes, &v, error)) return false;
    o->tail = static_cast<int>(v);
  }
  if (!t.config_at.empty()) {
    if (!ztool::whole("--config-at", t.config_at, 1, kMaxWakes, &v, error)) return false;
    o->config_at = static_cast<int>(v);
  }
  if (!t.gdb.empty()) {
    if (!ztool::whole("--gdb", t.gdb, 1, 65535, &v, error)) return false;
    o->gdb_port = static_cast<int>(v);
  }
  if (!t.max_awake.empty()) {
    int64_t us = 0;
    if (!ztool::duration("--max-awake", t.max_awake, kMaxAwakeS, &us, error)) return false;
    o->max_awake = static_cast<sim::usec>(us);
  }
  return true;
}

}  // namespace zsim
