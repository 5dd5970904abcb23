#include "fleet_run.h"

#ifdef ZARVIK_FLEET_MPI
#include "world/fleet_mpi.h"
#endif

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "events_file.h"
#include "fleet_plot.h"
#include "netserver/frame.h"
#include "simulation.h"
#include "translation.h"
#include "world/fleet.h"

int zarvik_firmware_main();

namespace zfleet {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }

std::string hex(const netserver::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// An output file, buffered; the first failed write is kept with its reason.
class Output {
 public:
  ~Output() {
    if (m_f) fclose(m_f);
  }
  bool open(const std::string& path, std::string* error) {
    m_path = path;
    if (path.empty()) return true;
    m_f = fopen(path.c_str(), "wb");
    if (!m_f) {
      *error = path + ": cannot be written: " + strerror(errno);
      return false;
    }
    setvbuf(m_f, nullptr, _IOFBF, 1 << 20);
    return true;
  }
  bool on() const { return m_f != nullptr; }
  void write(const void* p, size_t n) {
    if (m_f && m_error.empty() && fwrite(p, 1, n, m_f) != n) m_error = m_path + ": cannot be written: " + strerror(errno);
  }
  void write(const std::string& s) { write(s.data(), s.size()); }
  bool close(std::string* error) {
    if (!m_f) return true;
    if (fclose(m_f) != 0 && m_error.empty()) m_error = m_path + ": cannot be written: " + strerror(errno);
    m_f = nullptr;
    if (!m_error.empty()) *error = m_error;
    return m_error.empty();
  }

 private:
  std::FILE* m_f = nullptr;
  std::string m_path, m_error;
};

std::string iso(int64_t epoch_us) { return zsim::format_iso8601_utc(epoch_us); }

// Distance bands of the delivery table (m).
const double kBands[] = {0, 500, 1000, 2000, 3000, 5000, 1e12};

struct NodeInfo {
  std::string dev_eui, group;
  sim::Point pos;
  double distance_m = 0;  // to the nearest gateway
  std::string nearest;
  unsigned interval_min = 15;
};

}  // namespace

namespace {
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted.store(true); }

// What a process ended by a signal of mpirun's says: the world time up to
// which every uplink is decided and committed, kept as text (two buffers,
// the one to read flipped once written) so that the handler only writes it.
char g_decided_line[2][160];
std::atomic<int> g_decided_at{-1};
void say_decided(const std::string& time) {
  const int next = g_decided_at.load() == 0 ? 1 : 0;
  snprintf(g_decided_line[next], sizeof g_decided_line[next],
           "zarvik-fleet: ended by mpirun (a process of the run was lost); every uplink before %s is decided and "
           "committed\n",
           time.c_str());
  g_decided_at.store(next);
}
void on_terminate(int sig) {
  const int at = g_decided_at.load();
  if (at >= 0 && write(2, g_decided_line[at], strlen(g_decided_line[at])) < 0) {
  }
  signal(sig, SIG_DFL);
  raise(sig);
}
}  // namespace

void take_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

namespace {

// The processes of an mpirun (world/fleet_mpi.h): this one's rank and their
// number, known before MPI starts; a single process without mpirun.
struct Launch {
  int rank = 0, ranks = 1;
  bool mpi = false;
  Launch() {
#ifdef ZARVIK_FLEET_MPI
    mpi = world::mpi_launched(&rank, &ranks);
#endif
  }
};

// MPI started once the node hosts are forked; rank 0's and the others'
// share of the run.
std::unique_ptr<world::FleetRanks> start_ranks(const Options& o, const Launch& l, std::string* error) {
#ifdef ZARVIK_FLEET_MPI
  if (l.mpi) return world::open_mpi_ranks(o.argc, o.argv, error);
#else
  (void)o;
  (void)l;
  (void)error;
#endif
  return nullptr;
}

// A rank other than 0: its nodes' jobs until rank 0's run is over.
int serve_rank(world::FleetConfig c, const Options& o, const Launch& l) {
  std::string error;
  std::unique_ptr<world::Fleet> f = world::Fleet::open(std::move(c), &error);
  std::unique_ptr<world::FleetRanks> ranks = f ? start_ranks(o, l, &error) : nullptr;
  if (!ranks) {
    fprintf(stderr, "zarvik-fleet: rank %d: %s\n", l.rank, error.c_str());
    return 2;
  }
  f->set_ranks(ranks.get());
  if (!f->serve(&error)) {
    fprintf(stderr, "zarvik-fleet: rank %d: %s\n", l.rank, error.c_str());
    return 4;
  }
  fprintf(stderr, "zarvik-fleet: rank %d of %d ran %llu jobs for its %zu nodes\n", l.rank, l.ranks,
          static_cast<unsigned long long>(f->served()), f->own_nodes());
  return 0;
}

}  // namespace

int run(const Options& o, const FleetFile& fleet) {
  std::string error;
  const Launch launch;
  world::FleetConfig c;
  c.rank = launch.rank;
  c.state_dir = o.state_dir;
  c.reset = o.reset;
  c.network = fleet.network;
  c.gateways = fleet.gateways;
  c.propagation = fleet.propagation;
  c.capture = fleet.capture;
  c.start_epoch_us = fleet.start_epoch_us;
  c.jobs = o.jobs;
  if (!o.until.empty()) {
    int64_t until = 0;
    if (!zsim::parse_iso8601_utc(o.until, &until)) {
      fprintf(stderr, "zarvik-fleet: --until %s: expected an ISO 8601 UTC time such as 2026-01-01T00:00:00Z\n",
              o.until.c_str());
      return 2;
    }
    if (until <= fleet.start_epoch_us) {
      fprintf(stderr, "zarvik-fleet: --until %s: nothing to run (the fleet starts at %s)\n", o.until.c_str(),
              fleet.start.c_str());
      return 2;
    }
    c.until_us = static_cast<sim::usec>(until - fleet.start_epoch_us);
  } else {
    c.until_us = static_cast<sim::usec>(std::llround(o.days * 86400e6));
  }
  // Every node's own scenario: the group's with the node's identity. The
  // group's is shared (a node keeps only its identity): the node hosts fork
  // a process for every power-up, and what this process holds per node is
  // copied with each.
  std::vector<NodeInfo> info;
  for (const Group& g : fleet.groups) {
    auto base = std::make_shared<const zsim::Scenario>(g.scenario);
    auto living = g.scenario.living ? std::make_shared<const world::LivingConfig>(*g.scenario.living) : nullptr;
    for (unsigned k = 0; k < g.count; ++k) {
      const zsim::Device device = node_device(g.scenario.device, k);
      world::FleetNode n;
      n.group = g.name;
      n.position = g.positions[k];
      n.gain_dbi = g.gain_dbi;
      n.drift_ppm = g.drift_ppm[k];
      n.clock_phase_us = static_cast<sim::usec>(g.clock_phase_us[k]);
      n.start_us = static_cast<sim::usec>(std::llround(g.start_offsets_s[k] * 1e6));
      n.interval_min = device.sleepMinutes;
      n.world.devices = {zsim::device_config(device)};
      n.world.firmware = [] { zarvik_firmware_main(); };
      n.living = living;
      if (g.rp2040) {
        world::Rp2040Setup chip;
        chip.harness = zsim::built_rp2040_harness();
        chip.image = zsim::built_rp2040_image();
        const std::string missing = world::Rp2040Host::missing(chip);
        if (!missing.empty()) {
          fprintf(stderr, "zarvik-fleet: %s: group %s: the emulated RP2040 cannot run here: %s\n",
                  o.fleet_path.c_str(), g.name.c_str(), missing.c_str());
          return 2;
        }
        n.rp2040 = chip;
      }
      n.world.prepare = [base, device](world::World& w, uint64_t t) {
        zsim::Scenario sc = *base;
        sc.device = device;
        return zsim::prepare_power_up(w, sc, static_cast<int>(t), 0);
      };
      c.nodes.push_back(std::move(n));
      NodeInfo ni;
      ni.dev_eui = netserver::eui_to_string(device.devEUI);
      ni.group = g.name;
      ni.pos = g.positions[k];
      ni.interval_min = device.sleepMinutes;
      ni.distance_m = 1e300;
      for (const world::FleetGateway& gw : fleet.gateways) {
        double d = sim::distance_m(gw.position, ni.pos);
        if (d < ni.distance_m) {
          ni.distance_m = d;
          ni.nearest = gw.id;
        }
      }
      info.push_back(ni);
    }
  }

  if (launch.rank != 0) return serve_rank(std::move(c), o, launch);
  // The outputs before the state: one that cannot be opened leaves the
  // state folder as it was.
  Output summary_out, nodes_out, frames_out, pcap_out, events_out;
  for (auto [out, path] : {std::pair{&summary_out, &o.summary}, {&nodes_out, &o.nodes}, {&frames_out, &o.frames},
                           {&pcap_out, &o.pcap}, {&events_out, &o.events}})
    if (!out->open(*path, &error)) {
      fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
      return 2;
    }
  if (!o.plot.empty() && !plot_path_ok(o.plot, &error)) {
    fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
    return 2;
  }
  if (pcap_out.on()) {
    std::vector<uint8_t> head = world::capture_preamble();
    pcap_out.write(head.data(), head.size());
  }
  // No fast bins: a power-up's child would otherwise consolidate the
  // parent's free blocks, copying pages all over the heap.
  mallopt(M_MXFAST, 0);
  struct stat st {};
  const bool folder_existed = stat(o.state_dir.c_str(), &st) == 0;
  std::unique_ptr<world::Fleet> f = world::Fleet::open(std::move(c), &error);
  // MPI once the node hosts are forked; the other ranks told when this
  // one refuses the run.
  std::string mpi_error;
  std::unique_ptr<world::FleetRanks> ranks = start_ranks(o, launch, &mpi_error);
  if (f && launch.ranks > 1 && !ranks) {
    error = mpi_error;
    f.reset();
  }
  if (f) f->set_ranks(ranks.get());
  if (f && !f->plan(&error)) f.reset();
  if (!f && ranks) ranks->end();
  if (!f) {
    if (!folder_existed) {
      std::string ignored;
      rmdir((o.state_dir + "/nodes").c_str());
      unlink((o.state_dir + "/lock").c_str());
      rmdir(o.state_dir.c_str());
    }
    fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
    return 2;
  }
  const world::FleetConfig& fc = f->config();
  const int64_t epoch = fleet.start_epoch_us;
  // Delivery over time: data uplinks sent and taken, per hour of world time.
  std::map<int64_t, std::pair<unsigned, unsigned>> hourly;
  uint64_t frame_no = 0;
  f->on_frame([&](const world::FleetFrame& fr) {
    const sim::Emission& e = fr.emission;
    ++frame_no;
    if (fr.uplink && !fr.phy.empty() && ((fr.phy[0] >> 5) == 2 || (fr.phy[0] >> 5) == 4)) {
      auto& h = hourly[static_cast<int64_t>(e.end_us() / 3600000000ull)];
      ++h.first;
      if (fr.network == "accepted") ++h.second;
    }
    if (frames_out.on()) {
      ordered_json j;
      j["n"] = frame_no;
      j["t_us"] = e.start_us;
      j["airtime_us"] = e.airtime_us;
      j["dir"] = fr.uplink ? "up" : "down";
      j["node"] = info[fr.node].dev_eui;
      if (!fr.uplink) {
        j["gateway"] = fc.gateways[fr.gateway].id;
        j["window"] = fr.window;
      }
      j["freq_hz"] = e.freq_hz;
      j["sf"] = e.sf;
      j["bw_hz"] = e.bw_hz;
      j["power_dBm"] = fr.power_dbm;
      ordered_json rs = ordered_json::array();
      for (const world::FleetReception& r : fr.receptions) {
        ordered_json x;
        if (fr.uplink)
          x["gateway"] = fc.gateways[r.receiver].id;
        else
          x["node"] = info[r.receiver].dev_eui;
        x["rssi_dBm"] = round2(r.reception.rssi_dbm);
        x["snr_dB"] = round2(r.reception.snr_db);
        x["cause"] = sim::cause_name(r.reception.cause);
        rs.push_back(x);
      }
      j["receptions"] = rs;
      if (fr.uplink) {
        j["network"] = fr.network;
        if (fr.taken_by) j["taken_by"] = fc.gateways[*fr.taken_by].id;
      }
      j["phy"] = hex(fr.phy);
      frames_out.write(j.dump() + "\n");
    }
    if (pcap_out.on()) {
      std::vector<uint8_t> b = world::capture_record(fr, epoch);
      pcap_out.write(b.data(), b.size());
    }
  });
  f->on_event([&](const netserver::Event& e, const std::string& gateway) {
    if (!events_out.on()) return;
    std::string line = zsim::event_line(e, epoch);
    if (!gateway.empty()) {
      ordered_json j = ordered_json::parse(line);
      j["gateway"] = gateway;
      line = j.dump() + "\n";
    }
    events_out.write(line);
  });
  const int64_t wall0 = wall_us();
  // Under mpirun the run ends with a signal when another of its processes
  // is lost: it says then how far it got.
  if (launch.mpi) {
    say_decided(iso(epoch));
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
  }
  if (o.progress || launch.mpi) {
    f->on_progress([&, wall0](const world::FleetProgress& p) {
      const std::string at = iso(epoch + static_cast<int64_t>(p.world_us));
      if (launch.mpi) say_decided(at);
      if (!o.progress) return;
      double s = static_cast<double>(wall_us() - wall0) / 1e6;
      fprintf(stderr, "\r%s  %llu power-ups (%.0f/s)  %u awake  delivery %.1f %%   ", at.c_str(),
              static_cast<unsigned long long>(p.power_ups), s > 0 ? static_cast<double>(p.power_ups) / s : 0.0, p.awake,
              p.uplinks ? 100.0 * static_cast<double>(p.accepted) / static_cast<double>(p.uplinks) : 100.0);
    });
  }
  f->stop_when(&g_interrupted);
  bool ok = f->run(&error);
  if (ranks) ranks->end();
  const double wall_s = static_cast<double>(wall_us() - wall0) / 1e6;
  if (o.progress) fprintf(stderr, "\n");
  if (!ok)
    fprintf(stderr, "zarvik-fleet: %s (every uplink before %s is decided and committed)\n", error.c_str(),
            iso(epoch + static_cast<int64_t>(f->progress().world_us)).c_str());

  // ---- the summary, the node table and the plot ----
  const auto& ns = f->node_stats();
  const auto& gs = f->gateway_stats();
  ordered_json nodes = ordered_json::array();
  struct Tally {
    unsigned nodes = 0, uplinks = 0, accepted = 0;
  };
  std::map<int, Tally> by_sf;
  std::vector<Tally> by_band(std::size(kBands) - 1);
  Tally total;
  uint64_t power_ups = 0, joins = 0, downlinks = 0, missed = 0, crashes = 0, drops = 0;
  std::map<std::string, unsigned> lost_total;
  for (sim::Cause k : sim::kLossCauses) lost_total[sim::cause_name(k)] = 0;
  std::vector<double> ratios;
  double charge_sum = 0;
  for (size_t i = 0; i < ns.size(); ++i) {
    const world::FleetNodeStats& s = ns[i];
    const NodeInfo& ni = info[i];
    ordered_json j;
    j["devEUI"] = ni.dev_eui;
    j["group"] = ni.group;
    j["position"] = {round2(ni.pos.x), round2(ni.pos.y), round2(ni.pos.z)};
    j["nearest_gateway"] = ni.nearest;
    j["distance_m"] = round2(ni.distance_m);
    j["sf"] = s.last_sf ? json(s.last_sf) : json(nullptr);
    j["power_ups"] = s.power_ups;
    j["joins"] = s.joins;
    j["joins_accepted"] = s.joins_accepted;
    j["uplinks"] = s.uplinks;
    j["taken"] = s.accepted;
    double ratio = s.uplinks ? static_cast<double>(s.accepted) / s.uplinks : 0.0;
    j["delivery_ratio"] = s.uplinks ? json(std::round(ratio * 10000) / 10000) : json(nullptr);
    ordered_json lost;
    for (sim::Cause k : sim::kLossCauses) {
      lost[sim::cause_name(k)] = s.lost.at(sim::cause_name(k));
      lost_total[sim::cause_name(k)] += s.lost.at(sim::cause_name(k));
    }
    j["lost"] = lost;
    j["network_drops"] = s.network_drops;
    j["downlinks"] = s.downlinks;
    const double days = s.power_ups ? static_cast<double>(fc.until_us - std::min(s.first_us, fc.until_us)) / 86400e6 : 0;
    double per_day = days > 0 ? s.charge_mC / days : 0;
    j["charge_mC_per_day"] = round2(per_day);
    j["lowest_battery_pct"] = s.lowest_soc_pct ? json(round2(*s.lowest_soc_pct)) : json(nullptr);
    j["missed_wakes"] = s.missed_wakes;
    j["crashes"] = s.crashes;
    nodes.push_back(j);
    if (s.uplinks) ratios.push_back(ratio);
    charge_sum += per_day;
    total.uplinks += s.uplinks;
    total.accepted += s.accepted;
    ++total.nodes;
    Tally& t = by_sf[s.last_sf];
    ++t.nodes;
    t.uplinks += s.uplinks;
    t.accepted += s.accepted;
    for (size_t b = 0; b + 1 < std::size(kBands); ++b)
      if (ni.distance_m >= kBands[b] && ni.distance_m < kBands[b + 1]) {
        ++by_band[b].nodes;
        by_band[b].uplinks += s.uplinks;
        by_band[b].accepted += s.accepted;
      }
    power_ups += s.power_ups;
    joins += s.joins;
    downlinks += s.downlinks;
    missed += s.missed_wakes;
    crashes += s.crashes;
    drops += s.network_drops;
    if (nodes_out.on()) {
      if (i == 0)
        nodes_out.write(
            "devEUI,group,x_m,y_m,distance_m,nearest_gateway,sf,power_ups,joins,uplinks,taken,delivery_ratio,"
            "lost_below_sensitivity,lost_collision,lost_no_demodulator,lost_gateway_transmitting,network_drops,"
            "downlinks,charge_mC_per_day,lowest_battery_pct,missed_wakes,crashes\n");
      char row[512];
      snprintf(row, sizeof row, "%s,%s,%.2f,%.2f,%.2f,%s,%s,%u,%u,%u,%u,%s,%u,%u,%u,%u,%u,%u,%.2f,%s,%u,%u\n",
               ni.dev_eui.c_str(), ni.group.c_str(), ni.pos.x, ni.pos.y, ni.distance_m, ni.nearest.c_str(),
               s.last_sf ? std::to_string(s.last_sf).c_str() : "", s.power_ups, s.joins, s.uplinks, s.accepted,
               s.uplinks ? std::to_string(std::round(ratio * 10000) / 10000).substr(0, 6).c_str() : "",
               s.lost.at("below_sensitivity"), s.lost.at("collision"), s.lost.at("no_demodulator"),
               s.lost.at("gateway_transmitting"), s.network_drops, s.downlinks, per_day,
               s.lowest_soc_pct ? std::to_string(round2(*s.lowest_soc_pct)).c_str() : "", s.missed_wakes, s.crashes);
      nodes_out.write(row);
    }
  }
  ordered_json gateways = ordered_json::array();
  for (size_t g = 0; g < gs.size(); ++g) {
    const world::FleetGatewayStats& s = gs[g];
    ordered_json j;
    j["id"] = fc.gateways[g].id;
    j["position"] = {fc.gateways[g].position.x, fc.gateways[g].position.y, fc.gateways[g].position.z};
    j["concentrator"] = sim::concentrator_name(fc.gateways[g].concentrator);
    j["heard"] = s.heard;
    ordered_json lost;
    for (sim::Cause k : sim::kLossCauses) lost[sim::cause_name(k)] = s.lost.at(sim::cause_name(k));
    j["lost"] = lost;
    j["duplicates"] = s.duplicates;
    j["downlinks_sent"] = s.downlinks_sent;
    j["downlinks_refused"] = {{"duty_cycle", s.refused_duty_cycle}, {"transmitting", s.refused_busy}};
    j["transmit_s"] = round2(static_cast<double>(s.transmit_us) / 1e6);
    gateways.push_back(j);
  }
  auto tally = [](const Tally& t) {
    ordered_json j;
    j["nodes"] = t.nodes;
    j["uplinks"] = t.uplinks;
    j["taken"] = t.accepted;
    j["delivery_ratio"] = t.uplinks ? json(std::round(10000.0 * t.accepted / t.uplinks) / 10000) : json(nullptr);
    return j;
  };
  ordered_json totals = tally(total);
  double mean = 0;
  for (double r : ratios) mean += r;
  totals["mean_node_delivery_ratio"] = ratios.empty() ? json(nullptr) : json(std::round(10000 * mean / ratios.size()) / 10000);
  totals["power_ups"] = power_ups;
  totals["joins"] = joins;
  ordered_json lost;
  for (const auto& [k, v] : lost_total) lost[k] = v;
  totals["lost"] = lost;
  totals["network_drops"] = drops;
  totals["downlinks"] = downlinks;
  totals["missed_wakes"] = missed;
  totals["crashes"] = crashes;
  totals["mean_charge_mC_per_day"] = ns.empty() ? 0.0 : round2(charge_sum / static_cast<double>(ns.size()));
  ordered_json sf = ordered_json::object();
  for (const auto& [k, t] : by_sf) sf[k ? std::to_string(k) : "none"] = tally(t);
  totals["by_sf"] = sf;
  ordered_json bands = ordered_json::array();
  for (size_t b = 0; b + 1 < std::size(kBands); ++b) {
    ordered_json j = tally(by_band[b]);
    j["from_m"] = kBands[b];
    j["to_m"] = kBands[b + 1] > 1e11 ? json(nullptr) : json(kBands[b + 1]);
    bands.push_back(j);
  }
  totals["by_distance"] = bands;
  if (summary_out.on()) {
    ordered_json s;
    s["fleet"] = {{"file", o.fleet_path}, {"start", fleet.start}, {"until", iso(epoch + static_cast<int64_t>(fc.until_us))},
                  {"seed", fleet.seed},  {"capture", fleet.capture}, {"nodes", ns.size()},
                  {"gateways", gs.size()}};
    s["nodes"] = nodes;
    s["gateways"] = gateways;
    s["totals"] = totals;
    summary_out.write(s.dump(2) + "\n");
  }
  int status = ok ? (f->interrupted() ? 130 : 0) : 4;
  if (ok && f->interrupted())
    fprintf(stderr, "zarvik-fleet: interrupted at %s: the power-ups under way ended as they would and the state is saved; the same command goes on from there\n",
            iso(epoch + static_cast<int64_t>(f->progress().world_us)).c_str());
  for (Output* out : {&summary_out, &nodes_out, &frames_out, &pcap_out, &events_out})
    if (!out->close(&error)) {
      fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
      status = 4;
    }
  if (!o.plot.empty()) {
    PlotInput pi;
    for (size_t i = 0; i < ns.size(); ++i)
      pi.nodes.push_back({info[i].pos, ns[i].uplinks ? static_cast<double>(ns[i].accepted) / ns[i].uplinks : -1.0});
    for (const auto& g : fc.gateways) pi.gateways.push_back({g.id, g.position});
    std::map<int64_t, PlotInput::Hour> hours;
    for (const auto& [h, v] : hourly) hours[h] = PlotInput::Hour{h, v.first, v.second, 0};
    for (const auto& [h, us] : f->awake_by_hour()) {
      hours.try_emplace(h, PlotInput::Hour{h, 0, 0, 0});
      hours[h].awake = static_cast<double>(us) / 3600e6;
    }
    for (const auto& [h, v] : hours) pi.hourly.push_back(v);
    if (!write_plot(o.plot, pi, &error)) {
      fprintf(stderr, "zarvik-fleet: %s\n", error.c_str());
      status = 4;
    }
  }
  fprintf(stderr, "zarvik-fleet: %llu power-ups of %zu nodes in %.1f s (%.0f power-ups/s, %u jobs); delivery %.4f\n",
          static_cast<unsigned long long>(power_ups), ns.size(), wall_s, wall_s > 0 ? power_ups / wall_s : 0.0, o.jobs,
          total.uplinks ? static_cast<double>(total.accepted) / total.uplinks : 0.0);
  return status;
}

}  // namespace zfleet
