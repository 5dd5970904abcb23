// One run of a fleet: the fleet file turned into the node worlds, the
// gateways and the network (world::Fleet), run to the span's end, and its
// outputs (summary, node table, frames, capture, events, plot, progress).
#pragma once

#include <string>

#include "fleet_file.h"

namespace zfleet {

struct Options {
  std::string fleet_path;
  std::string state_dir = "zarvik-fleet";
  bool reset = false;
  double days = 1;     // the run ends this long after the fleet's start (world time)
  std::string until;   // instead: an ISO 8601 UTC time
  unsigned jobs = 0;   // 0: every core
  std::string summary, nodes, frames, pcap, events, plot;
  bool progress = false;
  // The command line, for MPI to start with under mpirun.
  int* argc = nullptr;
  char*** argv = nullptr;
};

// The exit status: 0; 2 when the input is refused (nothing created); 4 when
// the state or an output could not be written (said on standard error); 130
// when interrupted (SIGINT): the power-ups under way end as they would, the
// outputs are written, and the state folder goes on from there.
int run(const Options& o, const FleetFile& fleet);

// SIGINT asks the run to stop (a second one ends the program at once).
// Installed first, so that the processes the fleet forks inherit it and a
// Ctrl-C to the terminal's process group leaves their power-ups to end.
void take_interrupts();

}  // namespace zfleet
