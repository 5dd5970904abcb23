// zarvik-sim: runs a node's power-ups on the virtual board against the
// embedded LoRaWAN network, in virtual time.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "simulation.h"

int main(int argc, char** argv) {
  zsim::Options o;
  std::string max_awake = "24h";
  CLI::App app{"Runs a Zarvik node's power-ups on the virtual board against an embedded LoRaWAN network."};
  app.add_option("--state", o.state_dir, "folder holding the node's and the network's state (created if missing)")
      ->capture_default_str();
  app.add_option("--scenario", o.scenario_path, "scenario file (JSON); without it the built-in demo runs");
  app.add_option("--wakes", o.wakes, "number of power-ups to run")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--max-awake", max_awake, "a power-up still awake after this long (virtual; s, m or h) ends the run")
      ->capture_default_str();
  app.add_option("--uart-log", o.uart_log, "write UART0's raw bytes of every power-up here (keys included)");
  app.add_option("--frames", o.frames, "write the air's frames here, one JSON object a line");
  app.add_option("--summary", o.summary, "write a JSON array with an object per power-up here");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  if (!zsim::parse_duration(max_awake, &o.max_awake)) {
    fprintf(stderr, "zarvik-sim: --max-awake: '%s' is not a duration such as 90s, 15m or 24h\n", max_awake.c_str());
    return 2;
  }
  zsim::Scenario scenario;
  std::string error;
  if (!zsim::check_inputs(o, &scenario, &error)) {
    fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
    return 2;
  }
  std::vector<zsim::PowerUpRow> rows;
  return zsim::run(o, scenario, stdout, &rows);
}
