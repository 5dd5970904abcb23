#include "outputs.h"

#include <cmath>

#include "netserver/frame.h"
#include "scenario.h"

namespace zsim {

namespace {

std::string duration(int64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.3f s", static_cast<double>(us) / 1e6);
  return b;
}

}  // namespace

std::string table_header() {
  char b[160];
  snprintf(b, sizeof b, "%4s  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5s  %7s  %-14s  %10s  %s", "n", "reason",
           "start (UTC)", "awake", "end", "armed", "out", "joins", "uplinks", "network", "charge", "downlink");
  return b;
}

std::string table_line(const PowerUpRow& r, int64_t epoch_us) {
  std::string armed = r.armed_minutes ? std::to_string(*r.armed_minutes) : "-";
  std::string dl = r.downlink ? "port " + std::to_string(r.downlink->first) + " " + r.downlink->second : "-";
  char charge[32] = "-";
  if (r.charge_mC) snprintf(charge, sizeof charge, "%.1f mC", *r.charge_mC);
  // A run of three or more of the same word: once, with its count.
  std::string net;
  for (size_t i = 0; i < r.network.size();) {
    size_t k = i;
    while (k < r.network.size() && r.network[k] == r.network[i]) ++k;
    const size_t shown = k - i >= 3 ? 1 : k - i;
    for (size_t j = 0; j < shown; ++j) net += (net.empty() ? "" : ",") + r.network[i];
    if (k - i >= 3) net += " ×" + std::to_string(k - i);
    i = k;
  }
  char b[288];
  char n[16] = "-";
  if (r.n > 0) snprintf(n, sizeof n, "%d", r.n);
  snprintf(b, sizeof b, "%4s  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5d  %7d  %-14s  %10s  ", n, r.reason.c_str(),
           format_iso8601_utc(epoch_us + r.start_us).c_str(), duration(r.awake_us).c_str(), r.end.c_str(),
           armed.c_str(), r.output_line ? "on" : "off", r.joins, r.uplinks, net.empty() ? "-" : net.c_str(), charge);
  return b + dl;
}

PowerUpRow make_row(int n, const world::PowerUpRecord& r, bool stopped) {
  PowerUpRow row;
  row.n = n;
  row.reason = sim::to_string(r.reason);
  // A power-up whose process the interrupt ended lost its power.
  row.end = sim::to_string(r.end == sim::PowerEnd::Crash && stopped ? sim::PowerEnd::PowerCut : r.end);
  row.start_us = static_cast<int64_t>(r.start_us);
  row.awake_us = static_cast<int64_t>(r.awake_us);
  row.network = r.network;
  if (r.application_downlink)
    row.downlink = std::make_pair(r.application_downlink->first, netserver::to_hex(r.application_downlink->second));
  // No record of its own (its process was ended): the frames the gateway heard.
  row.joins = r.gateway_joins;
  row.uplinks = r.gateway_uplinks;
  if (!r.seen) return row;
  const world::EndObservation& o = *r.seen;
  if (o.browned_out) row.end = "brown-out";  // the cell ran empty: the rails collapsed
  if (o.armed_minutes >= 0) row.armed_minutes = o.armed_minutes;
  row.output_line = o.output_line;
  row.joins = o.joins;
  row.uplinks = o.uplinks;
  auto mC = [](double v) { return std::round(v * 1000.0) / 1000.0; };
  row.charge_mC = mC(o.energy.charge_mC);
  row.charge_breakdown = nlohmann::json::object();
  for (size_t p = 0; p < o.energy.phase_mC.size(); ++p)
    row.charge_breakdown[sim::energy::to_string(static_cast<sim::energy::Phase>(p))] = mC(o.energy.phase_mC[p]);
  row.charge_parts = nlohmann::json::object();
  for (size_t p = 0; p < o.energy.part_mC.size(); ++p)
    row.charge_parts[sim::energy::to_string(static_cast<sim::energy::Part>(p))] = mC(o.energy.part_mC[p]);
  row.awake_floor_us = static_cast<int64_t>(o.awake_floor_us);
  return row;
}

}  // namespace zsim
