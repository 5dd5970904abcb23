// zarvik-fleet: many nodes running the real firmware on one shared air,
// with several gateways and one network, in one world time.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "fleet_run.h"
#include "strict_input.h"

int main(int argc, char** argv) {
  zfleet::take_interrupts();
  zfleet::Options o;
  std::string days_text, jobs_text;
  CLI::App app{"Runs a fleet of Zarvik nodes, each on the real firmware, on one air with its gateways and one LoRaWAN network."};
  app.add_option("fleet", o.fleet_path, "the fleet file (JSON, see docs/fleet.md)")->required();
  app.add_option("--state", o.state_dir, "folder holding the network's and every node's state (created if missing)")
      ->capture_default_str();
  app.add_flag("--reset", o.reset, "start the state folder anew: remove its network and nodes first");
  CLI::Option* days =
      app.add_option("--days", days_text, "run every power-up that starts within D days of the fleet's start (default 1)");
  CLI::Option* until =
      app.add_option("--until", o.until, "run every power-up that starts before this world time (ISO 8601, UTC)");
  days->excludes(until);
  app.add_option("--jobs", jobs_text, "power-ups computed at once (default: every core)");
  app.add_option("--summary", o.summary, "write the fleet's summary here (JSON: nodes, gateways, totals)");
  app.add_option("--nodes", o.nodes, "write a row per node here (CSV)");
  app.add_option("--frames", o.frames, "write every frame of the air with each receiver's verdict here, one JSON object a line");
  app.add_option("--pcap", o.pcap, "write every frame of the air here as pcapng with LoRaTap headers");
  app.add_option("--events", o.events, "write the network's decisions here, one JSON object a line");
  app.add_option("--plot", o.plot, "draw the map of nodes and gateways by delivery ratio, and the delivery ratio over time, here (.svg or .png)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    fprintf(stderr, "zarvik-fleet: %s\n", ztool::usage_error(e.what(), ztool::long_option_names(app)).c_str());
    return 2;
  }
  std::string error;
  if (!days_text.empty() && !ztool::real("--days", days_text, 0, true, 36500, "days", &o.days, &error)) {
    fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
    return 2;
  }
  if (!jobs_text.empty()) {
    int64_t j = 0;
    if (!ztool::whole("--jobs", jobs_text, 1, 1024, &j, &error)) {
      fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
      return 2;
    }
    o.jobs = static_cast<unsigned>(j);
  }
  if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
  o.progress = isatty(STDERR_FILENO) != 0;
  o.argc = &argc;
  o.argv = &argv;
  zfleet::FleetFile fleet;
  if (!zfleet::load_fleet(o.fleet_path, &fleet, &error)) {
    fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
    return 2;
  }
  return zfleet::run(o, fleet);
}
