// zarvik-fleet --plot: an SVG or PNG (drawn by gnuplot) with the map of the
// nodes (coloured by their delivery ratio) and the gateways, and below it
// the fleet's delivery ratio and mean number of nodes awake, hour by hour of
// world time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "world/fleet.h"

namespace zfleet {

struct PlotInput {
  struct Node {
    sim::Point pos;
    double ratio;  // -1: sent nothing
  };
  struct Gateway {
    std::string id;
    sim::Point pos;
  };
  struct Hour {
    int64_t hour;
    unsigned uplinks, taken;
    double awake = 0;  // mean nodes awake
  };
  std::vector<Node> nodes;
  std::vector<Gateway> gateways;
  std::vector<Hour> hourly;
};

// An output name the plot can be drawn to (.svg or .png); else *error.
bool plot_path_ok(const std::string& path, std::string* error);
bool write_plot(const std::string& path, const PlotInput& in, std::string* error);

}  // namespace zfleet
