// A fleet: many node worlds (world::World, each running the real firmware
// for every power-up) on one shared air (sim/air_physics.h) with several
// gateways, and one network server on one network.db behind them.
//
// Synchronisation (docs/fleet.md): a node depends on the others only
// through the verdict on its own uplinks, which it needs at the uplink's
// end, when its gateway station asks the network (nothing the network says
// reaches a node sooner than its first receive window, a second later).
// Each node's power-up therefore runs ahead, in parallel with the others,
// until it reports an uplink; the fleet decides the uplinks in the order of
// their ends, each once every node's horizon (the world time before which
// it can report no frame it has not reported yet) has passed that end: a
// sleeping node's horizon is its next wake, a running one's the start of
// its power-up, a second past the end of its last uplink (two once its
// verdict leaves its first window empty), or its next wake once its power
// has gone. The window [decided, min horizon) and its
// verdicts are the whole protocol: whoever runs the nodes only reports
// frames and horizons.
//
// Who runs them: node hosts (small processes forked before the network's
// state is read, one per job), each forking a child per job that builds the
// node's world from its files, runs the power-up and plans the next one.
// This process keeps no world per node and forks nothing while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netserver/server.h"
#include "sim/air_physics.h"
#include "world/fleet_ranks.h"
#include "world/network_host.h"
#include "world/rp2040_host.h"
#include "world/world.h"

namespace world {

struct FleetGateway {
  std::string id;  // as the outputs name it
  sim::Point position;
  double gain_dbi = 0;
  sim::Concentrator concentrator = sim::Concentrator::Sx1301;
  // The channels its demodulators listen on; empty: the band plan's
  // (default_gateway_channels with the network's sub-band).
  std::vector<GatewayChannel> channels;
  int power_dbm = -1;  // conducted, into its antenna; -1: the band's downlink power
};

struct FleetNode {
  // The node's own world: its device (exactly one), firmware, prepare,
  // surroundings. The fleet sets its state folder, start and network.
  Config world;
  // Its site, weather and battery, shared with the nodes of its group (the
  // world's `living` when set).
  std::shared_ptr<const LivingConfig> living;
  std::string group;
  sim::Point position;
  double gain_dbi = 0;
  double drift_ppm = 0;     // its clock chip's crystal
  sim::usec clock_phase_us = 0;  // of the clock chip's divider, 0..60 s
  sim::usec start_us = 0;   // world time of its first power-up
  unsigned interval_min = 15;  // its wake interval, for the wakes it missed
  // Its firmware's RP2040 image on the emulated chip instead of the
  // host-built firmware.
  std::optional<Rp2040Setup> rp2040;
};

struct FleetConfig {
  // The fleet's state folder: network.db, and nodes/<DevEUI>/ with each
  // node's board.bin and eeprom.bin; empty: the network in memory, the
  // nodes' files in a temporary folder removed at the end.
  std::string state_dir;
  bool reset = false;
  netserver::Settings network;
  std::vector<FleetGateway> gateways;
  std::vector<FleetNode> nodes;
  sim::Propagation propagation;
  bool capture = true;  // off: any overlap on one channel and SF destroys both (ALOHA)
  int64_t start_epoch_us = 0;
  sim::usec until_us = 0;  // power-ups that start before this world time run
  unsigned jobs = 1;       // power-ups computing at once
  // Spread over several processes (world/fleet_ranks.h): this one's rank.
  // A rank other than 0 only runs its nodes' jobs (serve()); it opens
  // neither the network nor the folder's lock.
  int rank = 0;
};

// One receiver's verdict on a frame.
struct FleetReception {
  size_t receiver = 0;  // gateway index (uplinks) or node index (downlinks)
  sim::Reception reception;
};

// A frame of the shared air with each receiver's verdict.
struct FleetFrame {
  sim::Emission emission;
  bool uplink = true;
  size_t node = 0;     // sender (uplink) or addressee (downlink)
  size_t gateway = 0;  // sender of a downlink
  int power_dbm = 0;   // conducted
  uint8_t window = 0;  // downlinks: RX1 or RX2
  netserver::Bytes phy;
  std::vector<FleetReception> receptions;
  // Uplinks: what the network made of it ("accepted", "joined", "lost", a
  // drop's reason) and the gateway it was taken through.
  std::string network;
  std::optional<size_t> taken_by;
};

struct FleetNodeStats {
  unsigned power_ups = 0, crashes = 0;
  unsigned joins = 0, joins_accepted = 0;
  unsigned uplinks = 0, accepted = 0;  // data uplinks sent, taken by the network
  unsigned downlinks = 0;              // taken by the node's radio
  std::map<std::string, unsigned> lost;  // uplinks no gateway took, by the cause at the strongest one
  unsigned network_drops = 0;            // heard, but dropped by the network (duplicates, replays, ...)
  double charge_mC = 0;
  std::optional<double> lowest_soc_pct;
  unsigned missed_wakes = 0;
  sim::usec first_us = 0, last_us = 0;  // power-up starts of this run
  uint8_t last_sf = 0;                  // of its last data uplink
  double best_rssi_dbm = -1000;         // strongest gateway's mean-loss RSSI at 14 dBm
};

struct FleetGatewayStats {
  unsigned heard = 0;                     // uplinks received
  std::map<std::string, unsigned> lost;   // uplinks on its channels lost, by cause
  unsigned duplicates = 0;                // received, taken through another gateway
  unsigned downlinks_sent = 0;
  unsigned refused_duty_cycle = 0, refused_busy = 0;  // downlinks it could not send
  sim::usec transmit_us = 0;
};

struct FleetProgress {
  sim::usec world_us = 0;  // every uplink before it decided
  uint64_t power_ups = 0;
  unsigned awake = 0;
  uint64_t uplinks = 0, accepted = 0;
};

class NodeHost;
struct JobResult;

class Fleet {
 public:
  static std::unique_ptr<Fleet> open(FleetConfig config, std::string* error);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Observers, called in the order the fleet decides (the same whatever
  // the jobs), from one thread at a time.
  void on_frame(std::function<void(const FleetFrame&)> fn) { m_on_frame = std::move(fn); }
  // The network's committed decisions, each with the gateway of the frame
  // it is about ("" when none).
  void on_event(std::function<void(const netserver::Event&, const std::string& gateway)> fn) {
    m_on_event = std::move(fn);
  }
  // Called about every `every_us` of wall time with the run's progress.
  void on_progress(std::function<void(const FleetProgress&)> fn) { m_on_progress = std::move(fn); }

  // The processes the nodes are shared among, set before plan() on every
  // rank.
  void set_ranks(FleetRanks* ranks) { m_ranks = ranks; }
  // Every node's next power-up, from its files (which it also checks);
  // false with *error naming the node and what is wrong. run() plans first
  // when this was not called.
  bool plan(std::string* error);
  // Runs every power-up that starts before until_us; false with *error
  // when the state could not be written or a node's world failed.
  bool run(std::string* error);
  // On a rank other than 0: runs the jobs of this rank's nodes until rank
  // 0's run is over, then flushes their files; false with *error when they
  // could not be written.
  bool serve(std::string* error);
  // On such a rank: the jobs it ran (plans included), and its nodes.
  uint64_t served() const { return m_served; }
  size_t own_nodes() const;
  // Once *flag is true (a signal handler may set it), no power-up starts any
  // more: those under way end as they would, their uplinks are decided, and
  // run() returns with the state saved; interrupted() then says so.
  void stop_when(const std::atomic<bool>* flag) { m_stop = flag; }
  bool interrupted() const { return m_interrupted; }

  const FleetConfig& config() const { return m_config; }
  const std::vector<FleetNodeStats>& node_stats() const { return m_node_stats; }
  const std::vector<FleetGatewayStats>& gateway_stats() const { return m_gateway_stats; }
  netserver::Server& server() { return *m_server; }
  FleetProgress progress() const;
  // Awake time of the nodes' power-ups by hour of world time (µs; their
  // start's hour).
  const std::map<int64_t, uint64_t>& awake_by_hour() const { return m_awake_by_hour; }

 private:
  struct Impl;
  struct Pending;
  Fleet() = default;
  Config node_config(size_t node) const;
  void job(const std::string& request) const;
  std::string job_result(const std::string& request) const;
  bool run_job(int slot, size_t node, bool power_up, JobResult* r, std::string* error);
  NodeHost& host(int slot);
  void take_plan(size_t node, const JobResult& r);
  std::unique_ptr<NodeHost> new_host();
  void set_horizon(size_t node, sim::usec h);
  bool sync_nodes(std::string* error);
  void run_node(size_t node, int slot);
  void worker(int slot);
  GatewayAnswer report(size_t node, const HeardFrame& h);
  void decide_ready(std::unique_lock<std::mutex>& lk);
  void decide(Pending& p);
  double link_loss(size_t gateway, size_t node) const;
  std::optional<netserver::Transmission> rx2_of(size_t node, const netserver::Transmission& t, bool join) const;
  std::optional<FleetFrame> place_downlink(Pending& p, const netserver::Transmission& t, const std::vector<size_t>& by);
  FleetConfig m_config;
  std::unique_ptr<netserver::Server> m_server;
  std::vector<FleetNodeStats> m_node_stats;
  std::vector<FleetGatewayStats> m_gateway_stats;
  std::map<int64_t, uint64_t> m_awake_by_hour;
  std::function<void(const FleetFrame&)> m_on_frame;
  std::function<void(const netserver::Event&, const std::string&)> m_on_event;
  std::function<void(const FleetProgress&)> m_on_progress;
  std::unique_ptr<Impl> m_impl;
  int m_lock_fd = -1;
  const std::atomic<bool>* m_stop = nullptr;
  FleetRanks* m_ranks = nullptr;
  bool m_planned = false;
  std::atomic<uint64_t> m_served{0};
  bool m_interrupted = false;
};

// The air's frames as a capture (pcapng with LoRaTap headers, as
// zarvik-sim --pcap writes them): the file's head, and one frame's record
// with the strongest receiver's signal.
std::vector<uint8_t> capture_preamble();
std::vector<uint8_t> capture_record(const FleetFrame& frame, int64_t start_epoch_us);

// EU868's sub-bands (ETSI EN 300 220-2) and the share of an hour a
// transmitter may use in each; none outside them. Other bands: no limit.
struct DutyCycleBand {
  uint32_t from_hz, to_hz;
  double share;
};
const std::vector<DutyCycleBand>& eu868_duty_cycle_bands();

// One gateway's transmissions over a sliding hour, per sub-band.
class DutyCycle {
 public:
  explicit DutyCycle(bool limited) : m_limited(limited) {}
  // Whether a transmission of `airtime` on `freq_hz` from `start` keeps
  // within its sub-band's share of the hour that ends with it.
  bool allows(uint32_t freq_hz, sim::usec start, sim::usec airtime) const;
  void add(uint32_t freq_hz, sim::usec start, sim::usec airtime);
  // Time used in the hour before `t` in the sub-band of `freq_hz`.
  sim::usec used(uint32_t freq_hz, sim::usec t) const;

 private:
  bool m_limited;
  std::map<size_t, std::vector<std::pair<sim::usec, sim::usec>>> m_sent;  // sub-band -> (start, airtime)
};

}  // namespace world
