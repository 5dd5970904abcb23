// One node on the virtual board against the embedded network, power-up after
// power-up in virtual time, with its state kept in a folder between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_udp.h"
#include "scenario.h"
#include "world/world.h"

namespace world {
struct Rp2040Setup;
}  // namespace world

namespace zsim {

struct Options {
  std::string state_dir = "zarvik-node";
  std::string scenario_path;  // empty: the built-in demo
  int wakes = 8;
  // A span of world time instead of a count: every power-up that starts in
  // it. `days` > 0 counts from the node's current world time; `until` is an
  // ISO 8601 UTC time.
  double days = 0;
  std::string until;
  sim::usec max_awake = 24ull * 3600 * 1000000;
  std::string uart_log, frames, pcap, summary;
  std::string console;           // the console text goes here instead of `out`
  int tail = -1;                 // the table shows only the last rows (-1: all)
  bool progress = false;         // a progress line on standard error (a terminal)
  bool realtime = false;         // virtual time paced to the wall clock while on
  bool uart_pty = false;         // UART0 on a pseudo-terminal (implies realtime)
  int config_at = 0;             // power-up (from 1) with the configuration input held high; 0: none
  void (*in_child)() = nullptr;  // runs in each power-up's child before power-on
  // The CPU of every power-up: "host" (the host-built firmware) or "rp2040"
  // (the RP2040 image on the emulated chip).
  std::string cpu = "host";
  std::string image;  // the RP2040 image; empty: the one the build made
  int gdb_port = 0;   // > 0: the first power-up holds the emulated chip for a debugger there
  // Called after each power-up (from 1) with what it did and the world as it
  // left it (a tool or test that looks at the EEPROM's bytes, ...).
  std::function<void(int n, const world::PowerUpRecord& r, world::World& w)> after_power_up;
  // With a scenario's site: the time series (CSV) and its plot (SVG, or PNG by the name's ending).
  std::string timeseries, plot;
  // The gateway's link to an external network server instead of the embedded one.
  GatewayUdpOptions gateway_udp;
  // The network's decisions as JSON lines, written as they are committed.
  std::string events;
  // The state folder started anew (its board and network removed first).
  bool reset = false;
  // A new network beside a board that holds a session or DevNonces of a
  // network the folder no longer has (the network has forgotten its node).
  bool new_network = false;
};

// The RP2040 image and the emulator's harness that this build made.
std::string built_rp2040_image();
std::string built_rp2040_harness();
// The emulator's setup for a run of these options.
world::Rp2040Setup rp2040_setup(const Options& o);

// One row of the run's table (and of the summary file).
struct PowerUpRow {
  int n = 0;
  std::string reason, end;
  int64_t start_us = 0;  // world time, from the scenario's start
  int64_t awake_us = 0;
  std::optional<int> armed_minutes;
  bool output_line = false;
  int joins = 0, uplinks = 0;
  // What the network made of each frame (world::PowerUpRecord::network).
  std::vector<std::string> network;
  std::optional<std::pair<int, std::string>> downlink;  // port, upper-case hex
  // The energy meter's report (none when the power-up did not make one).
  std::optional<double> charge_mC;
  nlohmann::json charge_breakdown;  // mC by what the board was doing
  nlohmann::json charge_parts;      // mC by part (processor, flash, radio, ...)
  std::optional<int64_t> awake_floor_us;
  nlohmann::json to_json() const;
};

// Parses "90s", "15m", "24h": a number and its unit, above 0, at most 8760h.
bool parse_duration(const std::string& s, sim::usec* out);

// The numeric options as typed (empty: not given).
struct NumberText {
  std::string wakes, days, tail, config_at, gdb, max_awake;
};
// Reads them into `o`; on failure a message naming the option, the value and
// its range.
bool read_numbers(const NumberText& text, Options* o, std::string* error);

// Checks everything a run needs before anything is touched; on failure a
// message naming what is wrong.
bool check_inputs(const Options& o, Scenario* scenario, std::string* error);

// Writes the network's state of o.state_dir in the JSON format of the
// older network.json to `file`, owner-only; the exit status (0, or 2 with
// the reason on standard error).
int export_network(const Options& o, const std::string& file);

// Runs the power-ups. `out` receives the console and the table; `rows`, when
// not null, every row. Returns the exit status: 0, 3 when a power-up hit the
// limit or crashed, 4 when the state or an output could not be written
// (said on standard error), 130 when interrupted (request_stop).
int run(const Options& o, const Scenario& scenario, std::FILE* out, std::vector<PowerUpRow>* rows);

// Ends a run as a power cut would: the power-up under way loses its power at
// once, nothing more starts. Safe to call from a signal handler.
void request_stop();
bool stop_requested();

}  // namespace zsim
