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
};

// The exit status: 0; 2 when the input is refused (nothing created); 4 when
// the state or an output could not be written (said on standard error).
int run(const Options& o, const FleetFile& fleet);

}  // namespace zfleet
