// zarvik-sim: runs a node's power-ups on the virtual board against the
// embedded LoRaWAN network, in virtual time.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "heap.h"
#include "scenario.h"
#include "strict_input.h"
#include "simulation.h"

namespace {

// The first interrupt stops the run as a power cut; a second one, while the
// run winds up, ends the process at once.
void on_interrupt(int) {
  if (zsim::stop_requested()) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  zsim::request_stop();
}

}  // namespace

int main(int argc, char** argv) {
  // The interrupt's handler before anything it could interrupt: every
  // SIGINT, however early, ends the run with its summary and status 130.
  // An interrupt held back by whoever started the program (blocked, and
  // pending) is taken here.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
  zsim::Options o;
  o.in_child = zsim::heap_enter_child;
  // Numbers are read by the tool's own parser (ztool): the option, the
  // value and the range in the option's units in one line.
  std::string max_awake = "24h", wakes_text = "8", days_text, tail_text, config_at_text, gdb_text;
  CLI::App app{"Runs a Zarvik node's power-ups on the virtual board against an embedded LoRaWAN network."};
  app.add_option("--state", o.state_dir, "folder holding the node's and the network's state (created if missing)")
      ->capture_default_str();
  app.add_option("--scenario", o.scenario_path, "scenario file (JSON); without it the built-in demo runs");
  CLI::Option* wakes = app.add_option("--wakes", wakes_text, "number of power-ups to run")
                           ->capture_default_str()
                           ->type_name("N");
  CLI::Option* days = app.add_option("--days", days_text, "run every power-up that starts in the next D days (world time)")
                          ->type_name("D");
  CLI::Option* until =
      app.add_option("--until", o.until, "run every power-up that starts before this world time (ISO 8601, UTC)")
          ->type_name("TIME");
  wakes->excludes(days)->excludes(until);
  days->excludes(until);
  app.add_option("--max-awake", max_awake, "a power-up still awake after this long (virtual; s, m or h) ends the run")
      ->capture_default_str()
      ->type_name("DURATION");
  app.add_option("--uart-log", o.uart_log, "write UART0's raw bytes of every power-up here (keys included)");
  app.add_option("--frames", o.frames, "write the air's frames here, one JSON object a line");
  app.add_option("--pcap", o.pcap, "write the air's frames here as pcapng with LoRaTap headers (for Wireshark)");
  app.add_option("--summary", o.summary, "write a JSON array with an object per power-up here");
  app.add_option("--console", o.console, "write the console text here instead of standard output");
  app.add_option("--tail", tail_text, "show only the last N rows of the table (the summary holds every row)")
      ->type_name("N");
  app.add_flag("--realtime", o.realtime, "pace virtual time to the wall clock while the board is on");
  app.add_flag("--uart-pty", o.uart_pty, "connect UART0 to a pseudo-terminal (its path is shown; implies --realtime)");
  app.add_option("--timeseries", o.timeseries,
                 "write the battery, sun and air per power-up and hourly while off here (CSV; needs a site)");
  app.add_option("--plot", o.plot, "plot the battery, solar power and temperature over the run here (.svg or .png)");
  app.add_option("--config-at", config_at_text, "hold the configuration input (GPIO 11) high for power-up N")
      ->type_name("N");
  app.add_option("--cpu", o.cpu, "the board's CPU: host (the host-built firmware) or rp2040 (the RP2040 image on an emulated chip)")
      ->capture_default_str();
  app.add_option("--image", o.image, "the RP2040 image for --cpu rp2040 (default: the one this build made, " +
                                         zsim::built_rp2040_image() + ")");
  app.add_option("--gdb", gdb_text, "with --cpu rp2040: hold the first power-up's chip for a GDB client on this TCP port")
      ->type_name("PORT");
  zsim::add_gateway_udp_options(app, o.gateway_udp);
  std::string export_file;
  app.add_option("--export-network", export_file,
                 "write the network's state of --state in the JSON format (network.json, keys in clear, owner-only) "
                 "to this file and exit");
  app.add_option("--events", o.events, "write the network's decisions here as they are taken, one JSON object a line");
  app.add_flag("--reset", o.reset, "start the state folder anew: remove its board and network first");
  app.add_flag("--new-network", o.new_network,
               "run against a new network although the board holds a session of one the folder no longer has "
               "(a network that lost its database); without it such a folder is refused");
  bool print_scenario = false;
  app.add_flag("--print-scenario", print_scenario,
               "write the built-in scenario (JSON, a file to start your own from) to standard output and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    fprintf(stderr, "zarvik-sim: %s\n", ztool::usage_error(e.what(), ztool::long_option_names(app)).c_str());
    return 2;
  }
  if (print_scenario) {
    fputs(zsim::Scenario::demo(), stdout);
    fputc('\n', stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 4;
  }
  std::string error;
  if (!zsim::read_numbers({wakes_text, days_text, tail_text, config_at_text, gdb_text, max_awake}, &o, &error)) {
    fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
    return 2;
  }
  if (!export_file.empty()) return zsim::export_network(o, export_file);
  o.progress = isatty(STDERR_FILENO) && (!o.console.empty() || !isatty(STDOUT_FILENO) || *days || *until);
  zsim::Scenario scenario;
  if (!zsim::check_inputs(o, &scenario, &error)) {
    fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
    return 2;
  }
  return zsim::run(o, scenario, stdout, nullptr);
}
