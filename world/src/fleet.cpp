#include "world/fleet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "netserver/frame.h"
#include "netserver/region.h"
#include "sim/air.h"
#include "sim/pcapng.h"
#include "sim/powerup.h"
#include "sim/chips/chips.h"
#include "support/test_hooks.h"
#include "node_host.h"
#include "world/forked_host.h"

namespace world {

namespace {

constexpr sim::usec kSecond = 1000000;
// Nothing the network sends reaches a node sooner than this after its
// uplink's end (RECEIVE_DELAY1 at its least), and it sends nothing before.
constexpr sim::usec kFirstWindowUs = kSecond;
// Its second window opens a second after its first (RECEIVE_DELAY2): a node
// that nothing reaches in its first listens in its second and sends nothing
// before it either.
constexpr sim::usec kSecondWindowUs = kFirstWindowUs + kSecond;
// The same after a join request: JOIN_ACCEPT_DELAY1 and 2, 5 and 6 s in
// every band plan.
constexpr sim::usec kJoinFirstWindowUs = 5 * kSecond;
constexpr sim::usec kJoinSecondWindowUs = 6 * kSecond;
// No LoRa frame lasts longer (SF12, 125 kHz, 255 bytes: 9.1 s): the frames
// that can share a receiver's paths or channel with one begin at most this
// long before it.
constexpr sim::usec kLongestFrameUs = 16 * kSecond;
constexpr sim::usec kNever = ~sim::usec{0};
// A node host's child to the fleet: the world time before which its node
// reports no more frames.
constexpr uint8_t kMsgHorizon = kMsgGatewayUplink + 1;

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string hex_eui(uint64_t eui) { return netserver::eui_to_string(eui); }

bool make_dir(const std::string& d, std::string* error) {
  if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = d + ": cannot create the folder: " + strerror(errno);
    return false;
  }
  return true;
}

// The node folders under `nodes` that no longer belong to the fleet's
// nodes, or every one with a reset: their files and the folder removed.
bool clear_node_folders(const std::string& nodes, const std::set<std::string>& keep, std::string* error) {
  DIR* d = opendir(nodes.c_str());
  if (!d) return true;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    if (keep.count(n)) continue;
    const std::string p = nodes + "/" + n;
    if (!remove_state(p, error)) return false;
    if (rmdir(p.c_str()) != 0 && errno != ENOENT) {
      *error = p + ": cannot be removed: " + strerror(errno);
      return false;
    }
  }
  return true;
}

uint8_t mtype(const netserver::Bytes& phy) { return phy.empty() ? 7 : phy[0] >> 5; }

// Power-ups under way at once, computing or waiting for a verdict, beyond
// which no new one starts unless it must (it wakes before the first
// verdict awaited).
unsigned power_ups_at_once(unsigned jobs) { return 4 * std::max(1u, jobs) + 16; }

// A node's board and EEPROM files, written by the hosts' children through
// their mappings, flushed to the disk.
bool sync_node_files(const std::string& dir, std::string* error) {
  for (const char* name : {"board.bin", "eeprom.bin"}) {
    const std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) continue;
    int e = fd < 0 ? errno : support::test_hooks::failed_write(p);
    if (fd >= 0 && e == 0 && fsync(fd) != 0) e = errno;
    if (fd >= 0) close(fd);
    if (e != 0) {
      *error = p + ": cannot be written: " + strerror(e) + " (its latest changes may be lost)";
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- the capture ---------------------------------------------------------------

std::vector<uint8_t> capture_preamble() { return sim::pcapng_preamble(); }

std::vector<uint8_t> capture_record(const FleetFrame& fr, int64_t start_epoch_us) {
  const sim::Emission& e = fr.emission;
  sim::AirFrame a;
  a.t_us = e.start_us;
  a.airtime_us = e.airtime_us;
  a.freq_hz = e.freq_hz;
  a.sf = e.sf;
  a.bw_hz = e.bw_hz;
  a.iq_inverted = e.iq_inverted;
  a.crc = fr.uplink;
  a.power_dbm = fr.power_dbm;
  a.dir = fr.uplink ? sim::AirDir::Up : sim::AirDir::Down;
  a.phy = fr.phy;
  a.rssi_dbm = -200;
  for (const FleetReception& r : fr.receptions) {
    if (r.reception.cause == sim::Cause::Received) a.heard = true;
    if (r.reception.rssi_dbm > a.rssi_dbm) {
      a.rssi_dbm = r.reception.rssi_dbm;
      a.snr_db = r.reception.snr_db;
    }
  }
  std::vector<uint8_t> packet = sim::loratap_v0_header(a);
  packet.insert(packet.end(), a.phy.begin(), a.phy.end());
  return sim::pcapng_packet(start_epoch_us + static_cast<int64_t>(a.t_us), packet, sim::capture_comment(a));
}

// ---- duty cycle ----------------------------------------------------------------

const std::vector<DutyCycleBand>& eu868_duty_cycle_bands() {
  // ETSI EN 300 220-2 V3.2.1, Annex B (the bands LoRaWAN's EU868 uses).
  static const std::vector<DutyCycleBand> b = {
      {863000000, 865000000, 0.001}, {865000000, 868000000, 0.01}, {868000000, 868600000, 0.01},
      {868700000, 869200000, 0.001}, {869400000, 869650000, 0.10}, {869700000, 870000000, 0.01}};
  return b;
}

namespace {
// The sub-band of a carrier, or -1 outside every one.
int duty_band(uint32_t f) {
  const auto& b = eu868_duty_cycle_bands();
  for (size_t i = 0; i < b.size(); ++i)
    if (f >= b[i].from_hz && f < b[i].to_hz) return static_cast<int>(i);
  return -1;
}
}  // namespace

sim::usec DutyCycle::used(uint32_t freq_hz, sim::usec t) const {
  int b = duty_band(freq_hz);
  if (b < 0) return 0;
  auto it = m_sent.find(static_cast<size_t>(b));
  if (it == m_sent.end()) return 0;
  const sim::usec from = t > 3600 * kSecond ? t - 3600 * kSecond : 0;
  sim::usec sum = 0;
  for (const auto& [s, a] : it->second) {
    sim::usec e = s + a;
    if (e <= from || s >= t) continue;
    sum += std::min(e, t) - std::max(s, from);
  }
  return sum;
}

bool DutyCycle::allows(uint32_t freq_hz, sim::usec start, sim::usec airtime) const {
  if (!m_limited) return true;
  int b = duty_band(freq_hz);
  if (b < 0) return false;
  const double budget = eu868_duty_cycle_bands()[static_cast<size_t>(b)].share * 3600.0 * kSecond;
  return static_cast<double>(used(freq_hz, start + airtime) + airtime) <= budget;
}

void DutyCycle::add(uint32_t freq_hz, sim::usec start, sim::usec airtime) {
  int b = duty_band(freq_hz);
  if (b < 0) return;
  auto& v = m_sent[static_cast<size_t>(b)];
  v.emplace_back(start, airtime);
  // An hour and more ago: no longer counted.
  while (v.size() > 1 && v.front().first + v.front().second + 3600 * kSecond < start) v.erase(v.begin());
}

// ---- the fleet ---------------------------------------------------------------

struct Fleet::Pending {
  size_t node = 0;
  HeardFrame heard;
  sim::Emission e;
  bool done = false;
  GatewayAnswer answer;
  std::condition_variable cv;  // its node's thread waits on it
};

struct Fleet::Impl {
  enum class State { Sleeping, Running, Blocked, Done };
  struct Node {
    uint64_t dev_eui = 0;
    State state = State::Sleeping;
    NextPowerUp next;
    sim::usec horizon = 0;
    uint64_t n = 0;  // power-ups of this run
    uint32_t seq = 0;
    std::optional<sim::usec> last_start;
  };
  struct Air {
    sim::Emission e;
    size_t node = 0;   // uplinks
    int power_dbm = 0;
  };
  using Key = std::tuple<sim::usec, size_t, uint32_t>;  // end, node, seq

  std::mutex m;
  std::condition_variable cv;       // the scheduler's: a frame reported, a power-up ended
  std::condition_variable work_cv;  // the workers': a power-up to run
  std::vector<Node> nodes;
  std::set<std::pair<sim::usec, size_t>> horizons;  // of every node that can still report a frame
  std::set<std::pair<sim::usec, size_t>> sleeping;  // next wake, node: those that will wake before until
  std::map<Key, Pending*> pending;
  std::deque<Air> ups;    // uplinks reported, by start
  std::deque<Air> downs;  // downlinks sent, by start
  std::vector<std::vector<std::pair<sim::usec, sim::usec>>> gw_tx;
  std::vector<DutyCycle> duty;
  std::vector<std::vector<GatewayChannel>> channels;
  const netserver::Band* band = nullptr;
  sim::usec decided = 0;
  uint64_t down_seq = 0;
  unsigned active = 0, outstanding = 0, idle = 0;
  std::deque<size_t> todo;
  std::vector<std::thread> threads;
  // The node hosts, one per job computing at once; a slot's jobs go to
  // the host of its number modulo theirs.
  std::vector<std::unique_ptr<NodeHost>> hosts;
  std::vector<double> losses;  // dB, by gateway and node; NaN: not yet computed
  std::string nodes_dir;
  std::string temp_dir;  // the nodes' folder of a fleet without a state folder
  bool quit = false;
  bool stopping = false;  // asked to stop: no power-up starts any more
  std::string failure;
  FleetProgress progress;
  // The decision under way (the server's recorder reads it).
  size_t cur_node = 0;
  std::string cur_gateway, cur_verdict;
  // What the decisions of one transaction give out once it is committed.
  std::vector<std::pair<netserver::Event, std::string>> out_events;
  std::vector<FleetFrame> out_frames;
};

Fleet::~Fleet() {
  if (m_impl) {
    {
      std::lock_guard<std::mutex> lk(m_impl->m);
      m_impl->quit = true;
    }
    m_impl->work_cv.notify_all();
    for (auto& t : m_impl->threads)
      if (t.joinable()) t.join();
    m_impl->hosts.clear();
    if (!m_impl->temp_dir.empty()) {
      std::string ignored;
      clear_node_folders(m_impl->temp_dir, {}, &ignored);
      rmdir(m_impl->temp_dir.c_str());
    }
  }
  m_server.reset();
  if (m_lock_fd >= 0) {
    if (ftruncate(m_lock_fd, 0) != 0) {
    }
    close(m_lock_fd);
  }
}

FleetProgress Fleet::progress() const {
  std::lock_guard<std::mutex> lk(m_impl->m);
  return m_impl->progress;
}

std::unique_ptr<Fleet> Fleet::open(FleetConfig config, std::string* error) {
  std::unique_ptr<Fleet> f(new Fleet());
  f->m_config = std::move(config);
  FleetConfig& c = f->m_config;
  if (c.nodes.empty()) {
    *error = "the fleet has no nodes";
    return nullptr;
  }
  if (c.gateways.empty()) {
    *error = "the fleet has no gateways";
    return nullptr;
  }
  f->m_impl = std::make_unique<Impl>();
  Impl& im = *f->m_impl;
  const bool files = !c.state_dir.empty();
  std::set<std::string> folders;
  for (const FleetNode& n : c.nodes) {
    if (n.world.devices.size() != 1) {
      *error = "a fleet's node has exactly one device";
      return nullptr;
    }
    if (!folders.insert(hex_eui(n.world.devices[0].dev_eui)).second) {
      *error = "DevEUI " + hex_eui(n.world.devices[0].dev_eui) + " is given to two nodes";
      return nullptr;
    }
  }
  im.band = netserver::band_by_id(c.nodes[0].world.devices[0].region);
  if (!im.band) {
    *error = "the first node's region is no band";
    return nullptr;
  }
  for (const FleetNode& n : c.nodes)
    if (n.world.devices[0].region != im.band->id) {
      *error = "node " + hex_eui(n.world.devices[0].dev_eui) + ": every node of a fleet is on one band (" +
               im.band->name + ")";
      return nullptr;
    }
  const std::string nodes_dir = c.state_dir + "/nodes";
  // Another rank's process: rank 0 prepares the folder.
  if (files && c.rank == 0) {
    if (!make_dir(c.state_dir, error)) return nullptr;
    f->m_lock_fd = lock_state_folder(c.state_dir, error);
    if (f->m_lock_fd < 0) return nullptr;
    if (c.reset && !remove_state(c.state_dir, error)) return nullptr;
    if (!make_dir(nodes_dir, error)) return nullptr;
    if (c.reset && !clear_node_folders(nodes_dir, {}, error)) return nullptr;
  }
  if (files) {
    im.nodes_dir = nodes_dir;
  } else {
    // Without a state folder the nodes' files live in a temporary one.
    char tmpl[] = "/tmp/zarvik-fleet-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = std::string("cannot create a temporary folder for the nodes: ") + strerror(errno);
      return nullptr;
    }
    im.nodes_dir = im.temp_dir = tmpl;
  }
  // The node hosts, forked while this process is small: before the
  // network's state is read.
  for (unsigned k = 0; k < std::max(1u, c.jobs); ++k) im.hosts.push_back(f->new_host());
  im.nodes.resize(c.nodes.size());
  for (size_t i = 0; i < c.nodes.size(); ++i) im.nodes[i].dev_eui = c.nodes[i].world.devices[0].dev_eui;
  if (c.rank != 0) return f;
  // Reports are the database's, not the fleet's memory.
  c.network.reports_kept = 0;
  f->m_server = std::make_unique<netserver::Server>(c.network, files ? c.state_dir + "/network.db" : "");
  if (!f->m_server->load(error)) return nullptr;
  // The folder's network knows exactly the fleet's devices, or none yet.
  const auto& known = f->m_server->devices();
  if (!known.empty()) {
    std::map<uint64_t, const netserver::DeviceConfig*> want;
    for (const FleetNode& n : c.nodes) want[n.world.devices[0].dev_eui] = &n.world.devices[0];
    for (const auto& [eui, d] : known) {
      auto it = want.find(eui);
      if (it == want.end() || it->second->join_eui != d.config.join_eui || it->second->region != d.config.region) {
        *error = "state folder " + c.state_dir + " holds the device " + hex_eui(eui) +
                 (it == want.end() ? ", which is not in the fleet" : " with another JoinEUI or region") +
                 ": give --reset to start the folder anew, or another --state folder";
        return nullptr;
      }
    }
    for (const auto& [eui, d] : want)
      if (!known.count(eui)) {
        *error = "state folder " + c.state_dir + " does not hold the fleet's device " + hex_eui(eui) +
                 ": give --reset to start the folder anew, or another --state folder";
        return nullptr;
      }
  }
  if (files && !clear_node_folders(nodes_dir, folders, error)) return nullptr;
  for (const FleetNode& n : c.nodes) f->m_server->register_device(n.world.devices[0]);
  if (!f->m_server->save(error)) return nullptr;

  f->m_node_stats.resize(c.nodes.size());
  for (FleetNodeStats& s : f->m_node_stats)
    for (sim::Cause k : sim::kLossCauses) s.lost[sim::cause_name(k)] = 0;
  f->m_gateway_stats.resize(c.gateways.size());
  for (FleetGatewayStats& s : f->m_gateway_stats)
    for (sim::Cause k : sim::kLossCauses) s.lost[sim::cause_name(k)] = 0;
  const bool eu868 = std::string(im.band->name) == "EU868";
  for (const FleetGateway& g : c.gateways) {
    im.channels.push_back(g.channels.empty() ? default_gateway_channels(*im.band, c.network.gateway.sub_band)
                                             : g.channels);
    im.duty.emplace_back(eu868);
  }
  im.gw_tx.resize(c.gateways.size());

  Fleet* self = f.get();
  // Each decision's outcome as the network makes it; the events go out
  // once their decisions' transaction is committed (decide_ready).
  f->m_server->add_recorder([self](const netserver::Event& e) {
    Impl& im = *self->m_impl;
    if (!e.decision()) return;
    FleetNodeStats& s = self->m_node_stats[im.cur_node];
    if (e.name == "uplink_accepted") {
      ++s.accepted;
      im.cur_verdict = "accepted";
      ++im.progress.accepted;
    } else if (e.name == "join_accepted") {
      ++s.joins_accepted;
      im.cur_verdict = "joined";
    } else if (e.name == "uplink_dropped" || e.name == "join_refused") {
      ++s.network_drops;
      im.cur_verdict = e.reason.empty() ? e.name : e.reason;
    }
    im.out_events.emplace_back(e, im.cur_gateway);
  });
  return f;
}

// ---- the scheduler -------------------------------------------------------------

namespace {

// A node host's job, and what it hands back (plain data across the pipe).
struct JobRequest {
  uint8_t power_up = 0;  // 0: only the plan of the next power-up
  uint8_t first = 0;     // no power-up of this run yet
  uint8_t reason = 0;
  uint32_t node = 0;
  sim::usec at = 0;
  uint64_t token = 0;
};

}  // namespace

struct JobResult {
  // The power-up, when the job ran one.
  uint8_t ran = 0, end = 0, seen = 0;
  uint32_t downlinks = 0;
  sim::usec start_us = 0, awake_us = 0;
  double charge_mC = 0;
  // The next one: none, or at `at` for `reason`; the battery there.
  uint8_t any = 0, reason = 0, has_soc = 0;
  sim::usec at = 0;
  double soc_pct = 0;
};

namespace {

template <typename T>
std::string pod(const T& t) {
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

template <typename T>
bool unpod(const std::string& s, T* t, std::string* rest = nullptr) {
  if (s.size() < sizeof(T)) return false;
  memcpy(t, s.data(), sizeof(T));
  if (rest) *rest = s.substr(sizeof(T));
  return true;
}

}  // namespace

Config Fleet::node_config(size_t i) const {
  Config wc = m_config.nodes[i].world;
  if (m_config.nodes[i].living) wc.living = *m_config.nodes[i].living;
  wc.state_dir = m_impl->nodes_dir + "/" + hex_eui(wc.devices[0].dev_eui);
  wc.reset = false;
  wc.fleet_member = true;
  wc.network = m_config.network;
  wc.start_epoch_us = m_config.start_epoch_us;
  wc.fork_server = false;
  wc.frames_log.clear();
  wc.capture.clear();
  wc.udp.reset();
  return wc;
}

// In a node host's child: the node's world built from its files, the
// power-up run (its uplinks' verdicts asked of the fleet), the next one
// planned with the crystal's drift and the battery; none before until_us.
void Fleet::job(const std::string& request) const { node_link::finish(job_result(request)); }

// The job's result; its world (and the emulated chip's process) gone by
// the time it is handed back.
std::string Fleet::job_result(const std::string& request) const {
  JobRequest q;
  JobResult r;
  if (!unpod(request, &q) || q.node >= m_config.nodes.size()) return pod(r) + "a damaged job";
  const FleetNode& fn = m_config.nodes[q.node];
  std::string error;
  Config wc = node_config(q.node);
  // As the power goes, in the power-up's process: the horizon, before the
  // power-up's process has wound up.
  World* built = nullptr;
  wc.child_setup = [&built, then = wc.child_setup] {
    if (then) then();
    World& w = *built;
    w.board().on_power_loss([&w](sim::PowerEnd how) {
      sim::usec t = w.board().now();
      if (how == sim::PowerEnd::PowerOff && !w.chips().pmu.next_power_on_once_off(&t)) t = kNever;
      sim::host::post(kMsgHorizon, pod(t));
    });
  };
  std::unique_ptr<World> w = World::open(wc, &error);
  if (!w) return pod(r) + "node " + hex_eui(fn.world.devices[0].dev_eui) + ": " + error;
  built = w.get();
  std::unique_ptr<Rp2040Host> chip;
  if (fn.rp2040) {
    chip = std::make_unique<Rp2040Host>(w->forked_host(), *fn.rp2040);
    w->set_driver(chip.get());
  }
  w->chips().rtc.set_crystal(fn.drift_ppm, fn.clock_phase_us);
  // The horizon the power-up's process said as its power went.
  sim::usec said = 0;
  w->forked_host().runner().on_message(
      kMsgGatewayUplink, [](const std::string& payload) { return node_link::ask(kMsgGatewayUplink, payload); });
  w->forked_host().runner().on_message(kMsgHorizon, [&said](const std::string& payload) {
    unpod(payload, &said);
    return node_link::ask(kMsgHorizon, payload);
  });
  if (q.power_up) {
    PowerUpRecord rec = w->run(NextPowerUp{q.at, static_cast<sim::WakeReason>(q.reason)}, q.token);
    // Off: it sends nothing before its next wake (the battery can only put
    // that later), which the fleet takes as its horizon at once (when the
    // power-up's process could not say so itself).
    NextPowerUp off;
    const sim::usec horizon = w->next_power_up(&off) ? off.at : kNever;
    // Past the next power-up, it would have let frames be decided before
    // this node's next ones: the run cannot be trusted.
    if (said > horizon)
      return pod(r) + "node " + hex_eui(fn.world.devices[0].dev_eui) + ": its power-up said it would sleep until " +
             std::to_string(said) + " µs, but its next power-up is at " + std::to_string(horizon) + " µs";
    node_link::ask(kMsgHorizon, pod(horizon));
    if (w->living()) w->pass_power_up(rec);
    r.ran = 1;
    r.end = static_cast<uint8_t>(rec.end);
    r.start_us = rec.start_us;
    r.awake_us = rec.awake_us;
    if (rec.seen) {
      r.seen = 1;
      r.downlinks = static_cast<uint32_t>(rec.seen->downlinks.size());
      r.charge_mC = rec.seen->energy.charge_mC;
    }
  }
  NextPowerUp next;
  bool any = w->next_power_up(&next);
  if (any && next.reason == sim::WakeReason::FirstPower && q.first && !q.power_up && next.at < fn.start_us)
    next.at = fn.start_us;
  if (any && next.at < m_config.until_us && w->living()) {
    // Browned out on the way: the board off until the cell recovers.
    if (w->pass_off(next.at)) any = w->recover(m_config.until_us) && w->next_power_up(&next);
    r.has_soc = 1;
    r.soc_pct = w->living()->soc_pct(w->battery().charge_mAh);
  }
  r.any = any;
  r.at = next.at;
  r.reason = static_cast<uint8_t>(next.reason);
  // The board's files, mapped, are written through for whoever runs next.
  return pod(r);
}

// Runs a job of node i on `host`; false with *error when it failed.
bool Fleet::run_job(int slot, size_t i, bool power_up, JobResult* r, std::string* error) {
  Impl& im = *m_impl;
  Impl::Node& n = im.nodes[i];
  JobRequest q;
  q.power_up = power_up;
  q.first = !n.last_start;
  q.node = static_cast<uint32_t>(i);
  q.at = n.next.at;
  q.reason = static_cast<uint8_t>(n.next.reason);
  q.token = n.n;
  std::string out, why, rest;
  auto answer = [this, i](uint8_t type, const std::string& payload) {
    sim::usec horizon = 0;
    if (type == kMsgHorizon && unpod(payload, &horizon)) {
      std::lock_guard<std::mutex> lk(m_impl->m);
      set_horizon(i, std::max(m_impl->nodes[i].horizon, horizon));
      m_impl->cv.notify_one();
      return std::string();
    }
    HeardFrame h;
    if (type != kMsgGatewayUplink || !decode_heard(payload, &h)) return encode_answer(GatewayAnswer{});
    return encode_answer(report(i, h));
  };
  const int owner = m_ranks ? static_cast<int>(i % static_cast<size_t>(m_ranks->size())) : 0;
  const bool ran = owner == 0 ? host(slot).run(pod(q), answer, &out, &why)
                              : m_ranks->run(owner, slot, pod(q), answer, &out, &why);
  if (!ran) {
    *error = "node " + hex_eui(n.dev_eui) + ": " + why;
    return false;
  }
  if (!unpod(out, r, &rest)) {
    *error = "node " + hex_eui(n.dev_eui) + ": its result is damaged";
    return false;
  }
  if (!rest.empty()) {
    *error = rest;
    return false;
  }
  return true;
}

// The plan a job handed back: node i sleeps until it, or is done.
void Fleet::take_plan(size_t i, const JobResult& r) {
  Impl::Node& n = m_impl->nodes[i];
  if (r.has_soc) {
    auto& low = m_node_stats[i].lowest_soc_pct;
    if (!low || r.soc_pct < *low) low = r.soc_pct;
  }
  n.next.at = r.at;
  n.next.reason = static_cast<sim::WakeReason>(r.reason);
  n.state = r.any && r.at < m_config.until_us ? Impl::State::Sleeping : Impl::State::Done;
}

NodeHost& Fleet::host(int slot) {
  Impl& im = *m_impl;
  return *im.hosts[static_cast<size_t>(slot) % im.hosts.size()];
}

// Every node's next power-up, on as many hosts as jobs.
bool Fleet::plan(std::string* error) {
  Impl& im = *m_impl;
  m_planned = true;
  const size_t hosts = std::max<size_t>(1, std::min<size_t>(m_config.jobs, im.nodes.size()));
  std::atomic<size_t> next{0};
  std::vector<std::string> failed(hosts);
  std::vector<std::thread> t;
  for (size_t h = 0; h < hosts; ++h)
    t.emplace_back([&, h] {
      for (size_t i; (i = next++) < im.nodes.size() && failed[h].empty();) {
        JobResult r;
        if (run_job(static_cast<int>(h), i, false, &r, &failed[h])) take_plan(i, r);
      }
    });
  for (auto& x : t) x.join();
  for (const std::string& f : failed)
    if (!f.empty()) {
      *error = f;
      return false;
    }
  return true;
}

std::unique_ptr<NodeHost> Fleet::new_host() {
  return std::make_unique<NodeHost>([this](const std::string& request) { job(request); });
}

void Fleet::set_horizon(size_t i, sim::usec h) {
  Impl& im = *m_impl;
  Impl::Node& n = im.nodes[i];
  im.horizons.erase({n.horizon, i});
  n.horizon = h;
  if (n.state != Impl::State::Done) im.horizons.insert({h, i});
}

void Fleet::run_node(size_t i, int slot) {
  Impl& im = *m_impl;
  Impl::Node& n = im.nodes[i];
  ++n.n;
  JobResult r;
  std::string error;
  const bool ok = run_job(slot, i, true, &r, &error);
  std::lock_guard<std::mutex> lk(im.m);
  if (!ok) {
    if (im.failure.empty()) im.failure = error;
    n.state = Impl::State::Done;
  } else {
    FleetNodeStats& s = m_node_stats[i];
    ++s.power_ups;
    ++im.progress.power_ups;
    m_awake_by_hour[static_cast<int64_t>(r.start_us / (3600 * kSecond))] += r.awake_us;
    const auto end = static_cast<sim::PowerEnd>(r.end);
    if (end == sim::PowerEnd::Crash || end == sim::PowerEnd::Limit) ++s.crashes;
    if (r.seen) {
      s.downlinks += r.downlinks;
      s.charge_mC += r.charge_mC;
    }
    if (n.last_start) {
      const double interval = m_config.nodes[i].interval_min * 60.0 * kSecond;
      const double gaps = static_cast<double>(r.start_us - *n.last_start) / interval;
      if (gaps > 1.5) s.missed_wakes += static_cast<unsigned>(gaps - 0.5);
    } else {
      s.first_us = r.start_us;
    }
    n.last_start = r.start_us;
    s.last_us = r.start_us;
    take_plan(i, r);
  }
  if (im.stopping && n.state == Impl::State::Sleeping) {
    n.state = Impl::State::Done;
    m_interrupted = true;
  }
  if (n.state == Impl::State::Sleeping) im.sleeping.insert({n.next.at, i});
  set_horizon(i, n.state == Impl::State::Sleeping ? n.next.at : kNever);
  --im.active;
  --im.outstanding;
  im.cv.notify_one();
}

GatewayAnswer Fleet::report(size_t i, const HeardFrame& h) {
  Impl& im = *m_impl;
  std::unique_lock<std::mutex> lk(im.m);
  Impl::Node& n = im.nodes[i];
  Pending p;
  p.node = i;
  p.heard = h;
  sim::Emission& e = p.e;
  e.id = (static_cast<uint64_t>(i) + 1) << 32 | ++n.seq;
  e.sf = h.sf;
  e.bw_hz = h.bw_hz;
  e.freq_hz = h.freq_hz;
  e.airtime_us = sim::lora_airtime_us(h.sf, h.bw_hz, h.cr, 8, h.phy.size(), true, false,
                                      sim::lora_ldro_required(h.sf, h.bw_hz));
  e.start_us = h.end_us > e.airtime_us ? h.end_us - e.airtime_us : 0;
  if (e.start_us < im.decided && im.failure.empty())
    im.failure = "node " + hex_eui(n.dev_eui) + " reported a frame that began before frames already decided";
  Impl::Air a{e, i, h.power_dbm};
  auto pos = std::upper_bound(im.ups.begin(), im.ups.end(), e, [](const sim::Emission& x, const Impl::Air& y) {
    return x.start_us != y.e.start_us ? x.start_us < y.e.start_us : x.id < y.e.id;
  });
  im.ups.insert(pos, a);
  FleetNodeStats& s = m_node_stats[i];
  uint8_t mt = mtype(h.phy);
  if (mt == 0) ++s.joins;
  if (mt == 2 || mt == 4) {
    ++s.uplinks;
    s.last_sf = h.sf;
    ++im.progress.uplinks;
  }
  const Impl::Key key{h.end_us, i, n.seq};
  im.pending[key] = &p;
  n.state = Impl::State::Blocked;
  set_horizon(i, std::max(n.horizon, h.end_us + (mt == 0 ? kJoinFirstWindowUs : kFirstWindowUs)));
  --im.active;
  im.cv.notify_one();
  p.cv.wait(lk, [&] { return p.done || im.quit; });
  n.state = Impl::State::Running;
  ++im.active;
  return p.answer;
}

bool Fleet::run(std::string* error) {
  Impl& im = *m_impl;
  if (!m_planned && !plan(error)) return false;
  std::unique_lock<std::mutex> lk(im.m);
  for (size_t i = 0; i < im.nodes.size(); ++i) {
    if (im.nodes[i].state == Impl::State::Sleeping) im.sleeping.insert({im.nodes[i].next.at, i});
    im.nodes[i].horizon = kNever;
    set_horizon(i, im.nodes[i].state == Impl::State::Sleeping ? im.nodes[i].next.at : kNever);
  }
  const unsigned jobs = std::max(1u, m_config.jobs);
  const unsigned cap = power_ups_at_once(jobs);
  int64_t last_progress = wall_us();
  for (;;) {
    if (!im.stopping && m_stop && m_stop->load()) {
      // Those asleep are done for this run; those awake end as they would,
      // and every uplink before them is still decided.
      im.stopping = true;
      m_interrupted = m_interrupted || !im.sleeping.empty();
      for (const auto& [at, i] : im.sleeping) {
        im.nodes[i].state = Impl::State::Done;
        set_horizon(i, kNever);
      }
      im.sleeping.clear();
    }
    decide_ready(lk);
    if (!im.failure.empty()) break;
    while (im.active < jobs && !im.sleeping.empty()) {
      auto [at, i] = *im.sleeping.begin();
      // Beyond the cap only the node that holds the least horizon starts,
      // and only while an uplink waits for it.
      if (im.outstanding >= cap &&
          (im.pending.empty() || at >= std::get<0>(im.pending.begin()->first) || at > im.horizons.begin()->first))
        break;
      im.sleeping.erase(im.sleeping.begin());
      im.nodes[i].state = Impl::State::Running;
      ++im.active;
      ++im.outstanding;
      im.todo.push_back(i);
      // A worker, with its host, for every power-up waiting to start.
      if (im.idle < im.todo.size()) {
        ++im.idle;
        const int slot = static_cast<int>(im.threads.size());
        im.threads.emplace_back([this, slot] { worker(slot); });
      }
      im.work_cv.notify_one();
    }
    if (im.outstanding == 0 && im.sleeping.empty() && im.todo.empty()) break;
    im.progress.awake = im.outstanding;
    im.progress.world_us = im.decided;
    if (m_on_progress && wall_us() - last_progress > 500000) {
      last_progress = wall_us();
      FleetProgress p = im.progress;
      m_on_progress(p);
    }
    im.cv.wait_for(lk, std::chrono::milliseconds(200));
  }
  im.quit = true;
  im.work_cv.notify_all();
  for (auto& [k, p] : im.pending) p->cv.notify_one();
  lk.unlock();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  im.threads.clear();
  if (!im.failure.empty()) {
    *error = im.failure;
    return false;
  }
  if (!sync_nodes(error)) return false;
  return m_server->save(error);
}

// The files of this rank's nodes (those of the others where this process
// sees them too) flushed to the disk.
bool Fleet::sync_nodes(std::string* error) {
  Impl& im = *m_impl;
  if (!im.temp_dir.empty()) return true;
  for (size_t i = 0; i < im.nodes.size(); ++i)
    if (!sync_node_files(im.nodes_dir + "/" + hex_eui(im.nodes[i].dev_eui), error)) return false;
  return true;
}

bool Fleet::serve(std::string* error) {
  if (m_ranks)
    m_ranks->serve([this](int slot, const std::string& request, const FleetRanks::Answer& answer,
                          std::string* result, std::string* why) {
      ++m_served;
      return host(slot).run(request, answer, result, why);
    });
  return sync_nodes(error);
}

size_t Fleet::own_nodes() const {
  if (!m_ranks) return m_config.nodes.size();
  const size_t k = static_cast<size_t>(m_ranks->size()), r = static_cast<size_t>(m_ranks->rank());
  return m_config.nodes.size() / k + (r < m_config.nodes.size() % k ? 1 : 0);
}

void Fleet::worker(int slot) {
  Impl& im = *m_impl;
  std::unique_lock<std::mutex> lk(im.m);
  --im.idle;
  for (;;) {
    ++im.idle;
    im.work_cv.wait(lk, [&] { return !im.todo.empty() || im.quit; });
    --im.idle;
    if (im.todo.empty()) return;
    size_t i = im.todo.front();
    im.todo.pop_front();
    lk.unlock();
    run_node(i, slot);
    lk.lock();
  }
}

// ---- the air and the network ---------------------------------------------------

// Every uplink whose end the least horizon has passed, decided in order;
// their network changes committed in one transaction (without the lock,
// so that nodes report meanwhile), their events and frames put out once
// it is. An answer that puts nothing on the air goes at once (the node's
// state does not depend on the network's having kept the decision); one
// with a downlink only once the decision is committed.
void Fleet::decide_ready(std::unique_lock<std::mutex>& lk) {
  Impl& im = *m_impl;
  bool held = false;
  std::vector<Pending*> batch;  // answers that wait for the commit
  while (!im.pending.empty() && im.failure.empty()) {
    auto it = im.pending.begin();
    const sim::usec end = std::get<0>(it->first);
    const sim::usec safe = im.horizons.empty() ? kNever : im.horizons.begin()->first;
    if (end > safe) break;
    Pending* p = it->second;
    im.pending.erase(it);
    if (!held) m_server->hold();
    held = true;
    decide(*p);
    im.decided = std::max(im.decided, end);
    bool first_window = false;
    for (const GatewayTx& d : p->answer.downlinks) first_window = first_window || d.tx.window == 1;
    const sim::usec second = mtype(p->heard.phy) == 0 ? kJoinSecondWindowUs : kSecondWindowUs;
    if (!first_window) set_horizon(p->node, std::max(im.nodes[p->node].horizon, end + second));
    if (p->answer.downlinks.empty()) {
      // Its node's thread may take it and go on at once: p is not read again.
      p->done = true;
      p->cv.notify_one();
    } else {
      batch.push_back(p);
    }
  }
  if (held) {
    std::vector<std::pair<netserver::Event, std::string>> events;
    std::vector<FleetFrame> frames;
    events.swap(im.out_events);
    frames.swap(im.out_frames);
    lk.unlock();
    const bool saved = m_server->release();
    if (saved && m_on_event)
      for (const auto& [e, gateway] : events) m_on_event(e, gateway);
    if (m_on_frame)
      for (const FleetFrame& f : frames) m_on_frame(f);
    lk.lock();
    for (Pending* p : batch) {
      if (!saved) p->answer.downlinks.clear();
      p->done = true;
      p->cv.notify_one();
    }
    if (!saved && im.failure.empty()) im.failure = m_server->store_error();
  }
  // What can no longer overlap a frame to be decided.
  const sim::usec keep = im.decided > 2 * kLongestFrameUs ? im.decided - 2 * kLongestFrameUs : 0;
  while (!im.ups.empty() && im.ups.front().e.end_us() < keep) im.ups.pop_front();
  while (!im.downs.empty() && im.downs.front().e.end_us() < keep) im.downs.pop_front();
  for (auto& v : im.gw_tx)
    while (!v.empty() && v.front().second < keep) v.erase(v.begin());
}

namespace {

bool listens(const std::vector<GatewayChannel>& chans, const sim::Emission& e) {
  if (e.sf < 7 || e.sf > 12) return false;
  for (const GatewayChannel& c : chans)
    if (c.bw_hz == e.bw_hz && sim::same_channel(c.freq_hz, e.freq_hz, e.bw_hz)) return true;
  return false;
}

uint64_t gw_key(size_t g) { return (1ull << 62) | g; }
uint64_t node_key(size_t n) { return n; }

}  // namespace

// Fixed per link for a run, and asked for every frame that overlaps
// another: computed once.
double Fleet::link_loss(size_t gateway, size_t node) const {
  std::vector<double>& cache = m_impl->losses;
  if (cache.empty()) cache.assign(m_config.gateways.size() * m_config.nodes.size(), std::nan(""));
  double& l = cache[gateway * m_config.nodes.size() + node];
  if (std::isnan(l))
    l = m_config.propagation.loss_db(m_config.gateways[gateway].position, m_config.nodes[node].position,
                                     gw_key(gateway), node_key(node));
  return l;
}

void Fleet::decide(Pending& p) {
  Impl& im = *m_impl;
  const sim::Emission& e = p.e;
  const FleetNode& node = m_config.nodes[p.node];
  FleetFrame ff;
  ff.emission = e;
  ff.uplink = true;
  ff.node = p.node;
  ff.power_dbm = p.heard.power_dbm;
  ff.phy = p.heard.phy;
  struct Heard {
    size_t g;
    sim::Reception r;
  };
  std::vector<Heard> took;
  std::optional<Heard> strongest_loss;
  for (size_t g = 0; g < m_config.gateways.size(); ++g) {
    if (!listens(im.channels[g], e)) continue;
    const FleetGateway& gw = m_config.gateways[g];
    auto rssi = [&](const Impl::Air& a) { return a.power_dbm + m_config.nodes[a.node].gain_dbi + gw.gain_dbi - link_loss(g, a.node); };
    sim::Receiver rx;
    rx.gateway = true;
    rx.concentrator = gw.concentrator;
    rx.capture = m_config.capture;
    for (const auto& t : im.gw_tx[g])
      if (t.second > e.start_us && t.first < e.end_us()) rx.transmitting.push_back(t);
    const double power = p.heard.power_dbm + node.gain_dbi + gw.gain_dbi - link_loss(g, p.node);
    // What else is on the air matters only to a frame above the gateway's
    // sensitivity (a far gateway of a large fleet hears none of it).
    std::vector<sim::Signal> others;
    if (power >= rx.sensitivity_dbm(e.sf, e.bw_hz))
      for (const Impl::Air& a : im.ups) {
        if (a.e.id == e.id) continue;
        if (a.e.start_us >= e.end_us()) break;
        if (a.e.end_us() + kLongestFrameUs < e.start_us) continue;
        others.push_back(sim::Signal{a.e, rssi(a)});
      }
    sim::Reception r = sim::receive(sim::Signal{e, power}, others, rx);
    ff.receptions.push_back(FleetReception{g, r});
    FleetGatewayStats& gs = m_gateway_stats[g];
    if (r.cause == sim::Cause::Received) {
      ++gs.heard;
      took.push_back(Heard{g, r});
    } else {
      ++gs.lost[sim::cause_name(r.cause)];
      if (!strongest_loss || r.rssi_dbm > strongest_loss->r.rssi_dbm) strongest_loss = Heard{g, r};
    }
  }
  FleetNodeStats& ns = m_node_stats[p.node];
  if (took.empty()) {
    ff.network = "lost";
    ++ns.lost[sim::cause_name(strongest_loss ? strongest_loss->r.cause : sim::Cause::BelowSensitivity)];
    im.out_frames.push_back(std::move(ff));
    return;
  }
  std::sort(took.begin(), took.end(), [](const Heard& a, const Heard& b) {
    if (a.r.snr_db != b.r.snr_db) return a.r.snr_db > b.r.snr_db;
    return a.g < b.g;
  });
  const Heard& best = took.front();
  netserver::Uplink up;
  up.phy = p.heard.phy;
  up.end_us = e.end_us();
  up.freq_hz = e.freq_hz;
  up.sf = e.sf;
  up.bw_hz = e.bw_hz;
  up.rssi = best.r.rssi_dbm;
  up.snr = best.r.snr_db;
  im.cur_node = p.node;
  im.cur_gateway = m_config.gateways[best.g].id;
  im.cur_verdict = "dropped";
  ff.taken_by = best.g;
  p.answer.heard = true;
  std::optional<FleetFrame> down;
  if (std::optional<netserver::Transmission> t = m_server->handle_uplink(up)) {
    std::vector<size_t> by;
    for (const Heard& h : took) by.push_back(h.g);
    down = place_downlink(p, *t, by);
  }
  ff.network = im.cur_verdict;
  for (size_t k = 1; k < took.size(); ++k) {
    ++m_gateway_stats[took[k].g].duplicates;
    if (!m_on_event) continue;
    netserver::Event d;
    d.time_us = up.end_us;
    d.dev_eui = hex_eui(im.nodes[p.node].dev_eui);
    d.kind = "uplink-dropped";
    d.name = "uplink_dropped";
    d.reason = "duplicate";
    char buf[200];
    snprintf(buf, sizeof buf, "heard by %s too (RSSI %.1f dBm, SNR %.1f dB); taken through %s",
             m_config.gateways[took[k].g].id.c_str(), took[k].r.rssi_dbm, took[k].r.snr_db,
             m_config.gateways[best.g].id.c_str());
    d.text = buf;
    im.out_events.emplace_back(d, m_config.gateways[took[k].g].id);
  }
  im.out_frames.push_back(std::move(ff));
  if (down) im.out_frames.push_back(std::move(*down));
}

// The RX2 form of a downlink the network placed in RX1, for its device.
std::optional<netserver::Transmission> Fleet::rx2_of(size_t node, const netserver::Transmission& t,
                                                     bool join) const {
  const netserver::DeviceState* d = m_server->device(m_impl->nodes[node].dev_eui);
  if (!d) return std::nullopt;
  const std::optional<netserver::Session>& s = join ? d->pending : d->session;
  if (!s) return std::nullopt;
  const netserver::Band& b = d->band();
  netserver::Transmission r = t;
  r.window = 2;
  r.start_us = t.start_us + kSecond;
  r.freq_hz = s->rx2_freq_hz ? s->rx2_freq_hz : b.rx2_freq_hz;
  r.dr = s->rx2_dr;
  if (r.dr >= 16 || !b.dr[r.dr].lora()) return std::nullopt;
  r.sf = b.dr[r.dr].sf;
  r.bw_hz = b.dr[r.dr].bw_hz;
  // MHDR and MIC around the largest MACPayload of the rate.
  if (t.phy.size() > static_cast<size_t>(b.max_mac_payload[r.dr]) + 5) return std::nullopt;
  return r;
}

std::optional<FleetFrame> Fleet::place_downlink(Pending& p, const netserver::Transmission& t,
                                                const std::vector<size_t>& by) {
  Impl& im = *m_impl;
  std::vector<netserver::Transmission> options{t};
  if (t.window == 1)
    if (auto r2 = rx2_of(p.node, t, mtype(p.heard.phy) == 0)) options.push_back(*r2);
  bool duty_refused = false;
  for (const netserver::Transmission& o : options) {
    const sim::usec air = sim::lora_airtime_us(o.sf, o.bw_hz, o.cr, o.preamble, o.phy.size(), o.crc,
                                               !o.explicit_header, sim::lora_ldro_required(o.sf, o.bw_hz));
    for (size_t g : by) {
      bool busy = false;
      for (const auto& x : im.gw_tx[g])
        if (x.first < o.start_us + air && o.start_us < x.second) busy = true;
      if (busy) {
        ++m_gateway_stats[g].refused_busy;
        continue;
      }
      if (!im.duty[g].allows(o.freq_hz, o.start_us, air)) {
        ++m_gateway_stats[g].refused_duty_cycle;
        duty_refused = true;
        continue;
      }
      const FleetGateway& gw = m_config.gateways[g];
      netserver::Transmission sent = o;
      if (gw.power_dbm >= 0) sent.power_dbm = gw.power_dbm;
      im.duty[g].add(o.freq_hz, o.start_us, air);
      im.gw_tx[g].push_back({o.start_us, o.start_us + air});
      FleetGatewayStats& gs = m_gateway_stats[g];
      ++gs.downlinks_sent;
      gs.transmit_us += air;
      sim::Emission e;
      e.id = (1ull << 63) | ++im.down_seq;
      e.start_us = o.start_us;
      e.airtime_us = air;
      e.freq_hz = o.freq_hz;
      e.bw_hz = o.bw_hz;
      e.sf = o.sf;
      e.iq_inverted = o.iq_inverted;
      e.preamble = o.preamble;
      // At its node, against the downlinks of the other gateways.
      const FleetNode& node = m_config.nodes[p.node];
      const double power = sent.power_dbm + gw.gain_dbi + node.gain_dbi - link_loss(g, p.node);
      std::vector<sim::Signal> others;
      for (const Impl::Air& a : im.downs)
        if (a.e.overlaps(e.start_us - kLongestFrameUs, e.end_us()))
          others.push_back(sim::Signal{a.e, a.power_dbm + m_config.gateways[a.node].gain_dbi + node.gain_dbi -
                                                link_loss(a.node, p.node)});
      sim::Receiver rx;
      rx.gateway = false;
      rx.capture = m_config.capture;
      sim::Reception r = sim::receive(sim::Signal{e, power}, others, rx);
      im.downs.push_back(Impl::Air{e, g, sent.power_dbm});
      std::sort(im.downs.begin(), im.downs.end(),
                [](const Impl::Air& a, const Impl::Air& b) { return a.e.start_us < b.e.start_us; });
      char buf[200];
      snprintf(buf, sizeof buf, "RX%u at %.6f s on %.4f MHz, %zu bytes, through %s", o.window, o.start_us / 1e6,
               o.freq_hz / 1e6, o.phy.size(), gw.id.c_str());
      const std::string keep = im.cur_gateway;
      im.cur_gateway = gw.id;
      m_server->note_downlink(true, buf, p.heard.end_us);
      im.cur_gateway = keep;
      if (r.cause == sim::Cause::Received) p.answer.downlinks.push_back(GatewayTx{sent, r.rssi_dbm, r.snr_db});
      FleetFrame ff;
      ff.emission = e;
      ff.uplink = false;
      ff.node = p.node;
      ff.gateway = g;
      ff.power_dbm = sent.power_dbm;
      ff.window = o.window;
      ff.phy = o.phy;
      ff.receptions.push_back(FleetReception{p.node, r});
      return ff;
    }
  }
  char buf[160];
  snprintf(buf, sizeof buf, "downlink for RX%u not sent: %s", t.window,
           duty_refused ? "no gateway that heard the uplink has duty-cycle budget left"
                        : "every gateway that heard the uplink is transmitting");
  m_server->note_downlink(false, buf, p.heard.end_us, duty_refused ? "duty_cycle" : "gateway_busy");
  return std::nullopt;
}

}  // namespace world
