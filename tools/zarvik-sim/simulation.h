// One node on the virtual board against the embedded network, power-up after
// power-up in virtual time, with its state kept in a folder between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.h"
#include "sim/time.h"

namespace zsim {

struct Options {
  std::string state_dir = "zarvik-node";
  std::string scenario_path;  // empty: the built-in demo
  int wakes = 8;
  sim::usec max_awake = 24ull * 3600 * 1000000;
  std::string uart_log, frames, summary;
};

// One row of the run's table (and of the summary file).
struct PowerUpRow {
  int n = 0;
  std::string reason, end;
  int64_t start_us = 0;  // world time, from the scenario's start
  int64_t awake_us = 0;
  std::optional<int> armed_minutes;
  bool output_line = false;
  int joins = 0, uplinks = 0;
  std::optional<std::pair<int, std::string>> downlink;  // port, upper-case hex
  nlohmann::json to_json() const;
};

// Parses "90s", "15m", "24h" (a plain number is seconds).
bool parse_duration(const std::string& s, sim::usec* out);

// Checks everything a run needs before anything is touched; on failure a
// message naming what is wrong.
bool check_inputs(const Options& o, Scenario* scenario, std::string* error);

// Runs the power-ups. `out` receives the console and the table; returns the
// exit status (0, or 3 when a power-up hit the limit or crashed).
int run(const Options& o, const Scenario& scenario, std::FILE* out, std::vector<PowerUpRow>* rows);

}  // namespace zsim
