#include "world/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <type_traits>

#include "netserver/frame.h"
#include "netserver/region.h"
#include "sim/air.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/persist.h"
#include "sim/sx1276.h"
#include "support/test_hooks.h"
#include "support/write_file.h"
#include "sim/wiring.h"
#include "world/firmware_waits.h"
#include "world/forked_host.h"
#include "world/gateway.h"
#include "world/technician.h"

namespace world {

namespace {

constexpr uint32_t kRecordMagic = 0x5A53494D;  // "ZSIM"

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

unsigned get16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<unsigned>(static_cast<uint8_t>(s[at + 1])) << 8;
}

std::string path_in(const std::string& dir, const char* name) { return dir + "/" + name; }

// The application payload of a downlink, decrypted with the network's keys.
std::optional<std::pair<int, netserver::Bytes>> application_payload(const netserver::Server& server,
                                                                    const std::vector<uint64_t>& devices,
                                                                    const netserver::Bytes& phy) {
  std::string why;
  auto f = netserver::parse_data_frame(phy, &why);
  if (!f || f->uplink() || !f->fport || *f->fport == 0 || f->frm_payload.empty()) return std::nullopt;
  const netserver::DeviceState* d = nullptr;
  for (uint64_t eui : devices) {
    const netserver::DeviceState* c = server.device(eui);
    if (c && c->session && c->session->dev_addr == f->dev_addr) d = c;
  }
  if (!d) return std::nullopt;
  // The 32-bit counter: the network's next one, brought back to this frame's low bits.
  uint32_t next = d->session->nfcnt_down;
  uint32_t fcnt32 = ((next - 1) & 0xFFFF0000u) | f->fcnt16;
  if (fcnt32 >= next) fcnt32 -= 0x10000u;
  netserver::Bytes plain =
      netserver::crypt_payload(d->session->keys.app_s_key, f->dev_addr, fcnt32, true, f->frm_payload);
  return std::make_pair(static_cast<int>(*f->fport), plain);
}

int lock_folder(const std::string& dir, std::string* error) { return lock_state_folder(dir, error); }

}  // namespace

// The state folder's lock: a POSIX record lock on DIR/lock, which holds the
// PID of the process that has it. Such a lock belongs to the process (a
// forked power-up does not hold it) and goes with it, however it ends.
//
// Opened without following a link, and only as a regular file: a link, a
// FIFO or a device put there is refused, and what it names is not touched.
int lock_state_folder(const std::string& dir, std::string* error) {
  const std::string path = path_in(dir, kLockFile);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file (" +
             (S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISFIFO(st.st_mode) ? "a FIFO"
                                   : S_ISDIR(st.st_mode)                    ? "a folder"
                                                                            : "a device or socket") +
             "): the folder's lock is a file of its own; remove it and run again";
    return -1;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": cannot be written: " + std::strerror(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file: the folder's lock is a file of its own; remove it and run again";
    close(fd);
    return -1;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    long pid = fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK ? static_cast<long>(who.l_pid) : 0;
    *error = "state folder " + dir + " is in use by process " + (pid > 0 ? std::to_string(pid) : "another");
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd, 0) != 0 || !support::write_all(fd, pid.data(), pid.size(), path, error)) {
    if (error->empty()) *error = path + ": cannot be written: " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string identity(const netserver::DeviceConfig& c) {
  const netserver::Band* b = netserver::band_by_id(c.region);
  return "DevEUI " + netserver::eui_to_string(c.dev_eui) + ", JoinEUI " + netserver::eui_to_string(c.join_eui) +
         ", region " + (b ? b->name : std::to_string(c.region));
}

// What the table says of a frame the network decided on.
std::string verdict(const netserver::Event& e) {
  if (e.name == "uplink_accepted") return "accepted";
  if (e.name == "join_accepted") return "joined";
  if (e.name == "join_refused") return "join refused";
  if (e.reason == "duplicate" || e.reason == "replay") return e.reason;
  if (e.reason == "unknown_devaddr") return "unknown device";
  if (e.reason == "bad_mic") return "bad MIC";
  if (e.reason == "lost_on_air") return "lost";
  return "dropped";
}

}  // namespace

// What the world keeps between runs beside the models' own state. The
// record's name is the one the simulator's state folders have always held.
struct World::Record {
  uint32_t magic;
  uint8_t last_end;  // sim::PowerEnd of the last power-up
  uint8_t has_run;
  int64_t start_epoch_us;  // of world time 0
};

// ---- the end observation's wire form -------------------------------------
// The report crosses from a power-up's child to its parent, the same program.
static_assert(std::is_trivially_copyable_v<sim::energy::Report>, "the meter's report is sent as its bytes");
static_assert(std::is_trivially_copyable_v<BatteryPoint>, "the battery's points are sent as their bytes");

std::string EndObservation::encode() const {
  std::string s;
  s.push_back(output_line ? 1 : 0);
  put16(s, static_cast<unsigned>(joins));
  put16(s, static_cast<unsigned>(uplinks));
  put16(s, static_cast<unsigned>(armed_minutes + 1));
  s.append(reinterpret_cast<const char*>(&energy), sizeof energy);
  s.append(reinterpret_cast<const char*>(&awake_floor_us), sizeof awake_floor_us);
  s.push_back(browned_out ? 1 : 0);
  const uint32_t points = static_cast<uint32_t>(battery.size());
  s.append(reinterpret_cast<const char*>(&points), sizeof points);
  if (points) s.append(reinterpret_cast<const char*>(battery.data()), points * sizeof(BatteryPoint));
  for (const auto& f : downlinks) {
    put16(s, static_cast<unsigned>(f.size()));
    s.append(f.begin(), f.end());
  }
  return s;
}

bool EndObservation::decode(const std::string& s, EndObservation* out) {
  constexpr size_t kFixed = 7 + sizeof(sim::energy::Report) + sizeof(sim::usec) + 1 + sizeof(uint32_t);
  if (s.size() < kFixed) return false;
  EndObservation r;
  r.output_line = s[0] != 0;
  r.joins = static_cast<int>(get16(s, 1));
  r.uplinks = static_cast<int>(get16(s, 3));
  r.armed_minutes = static_cast<int>(get16(s, 5)) - 1;
  memcpy(&r.energy, s.data() + 7, sizeof r.energy);
  size_t at = 7 + sizeof r.energy;
  memcpy(&r.awake_floor_us, s.data() + at, sizeof r.awake_floor_us);
  at += sizeof r.awake_floor_us;
  r.browned_out = s[at++] != 0;
  uint32_t points = 0;
  memcpy(&points, s.data() + at, sizeof points);
  at += sizeof points;
  if (points > (s.size() - at) / sizeof(BatteryPoint)) return false;
  r.battery.resize(points);
  if (points) memcpy(static_cast<void*>(r.battery.data()), s.data() + at, points * sizeof(BatteryPoint));
  at += points * sizeof(BatteryPoint);
  while (at + 2 <= s.size()) {
    size_t n = get16(s, at);
    at += 2;
    if (at + n > s.size()) return false;
    r.downlinks.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at),
                             s.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  *out = std::move(r);
  return true;
}

// ---- building --------------------------------------------------------------

std::unique_ptr<World> World::open(const Config& config, std::string* error) {
  std::unique_ptr<World> w(new World());
  if (!w->build(config, error)) return nullptr;
  return w;
}

World::~World() {
  // The network first, then the lock that kept its folder for this world.
  m_host.reset();
  m_server.reset();
  if (m_lock_fd >= 0) {
    // Empty while no process holds it.
    if (ftruncate(m_lock_fd, 0) != 0) {
    }
    close(m_lock_fd);
  }
}

bool World::build(const Config& c, std::string* error) {
  const bool files = !c.state_dir.empty();
  if (files) {
    if (mkdir(c.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = c.state_dir + ": cannot create the folder: " + strerror(errno);
      return false;
    }
    if (!c.fleet_member) {
      m_lock_fd = lock_folder(c.state_dir, error);
      if (m_lock_fd < 0) return false;
    }
    if (c.reset && !remove_state(c.state_dir, error)) return false;
    // The network's database checked before any file of the folder is
    // opened: one that is refused leaves the folder as it was. A fleet's
    // node has no database of its own: the fleet's network is checked by
    // the fleet.
    if (!c.fleet_member) {
      const std::string db = path_in(c.state_dir, "network.db");
      netserver::Server probe(c.network, db);
      std::vector<netserver::DeviceState> known;
      if (!probe.check(error, &known)) return false;
      if (c.agree && !c.agree(known, error)) return false;
      m_checked = true;
    }
  }
  m_persist = files ? std::make_unique<sim::Persistent>(path_in(c.state_dir, "board.bin"))
                    : std::make_unique<sim::Persistent>();
  if (!m_persist->valid()) {
    *error = m_persist->error();
    return false;
  }
  m_record = &m_persist->get<Record>("zarvik-sim");
  // A record the board's file has not held yet is all zeros; one that is
  // there is taken only whole.
  const Record blank{};
  const bool fresh = memcmp(m_record, &blank, sizeof blank) == 0;
  if (!fresh && (m_record->magic != kRecordMagic || m_record->has_run > 1 ||
                 m_record->last_end > static_cast<uint8_t>(sim::PowerEnd::Returned))) {
    const std::string why = m_record->magic != kRecordMagic ? "its magic number is damaged"
                            : m_record->has_run > 1         ? "has_run is " + std::to_string(m_record->has_run) + ", not 0 or 1"
                                                            : "last_end is " + std::to_string(m_record->last_end) +
                                                                  ", no way a power-up ends (0 to " +
                                                                  std::to_string(static_cast<int>(sim::PowerEnd::Returned)) + ")";
    *error = (files ? path_in(c.state_dir, "board.bin") : std::string("the board")) +
             ": the simulator's record (zarvik-sim): " + why + "; it is left as it is (--reset starts the folder anew)";
    return false;
  }
  if (fresh) *m_record = Record{kRecordMagic, 0, 0, c.start_epoch_us};
  m_board = std::make_unique<sim::Board>(*m_persist);
  m_chips = std::make_unique<sim::Chips>(*m_board);
  m_eeprom = files ? std::make_unique<sim::Eeprom24xx256>(*m_board, path_in(c.state_dir, "eeprom.bin"))
                   : std::make_unique<sim::Eeprom24xx256>(*m_board);
  if (!m_eeprom->valid()) {
    *error = m_eeprom->error();
    return false;
  }
  m_air = std::make_unique<sim::Air>(*m_board);
  m_radio = std::make_unique<sim::Sx1276>(*m_board, *m_air);
  if (!c.frames_log.empty() && !m_air->open_log(c.frames_log, error)) return false;
  if (!c.capture.empty() && !m_air->open_pcap(c.capture, m_record->start_epoch_us, error)) return false;
  m_technician = std::make_unique<Technician>(*m_board);
  m_meter = std::make_unique<sim::energy::Meter>(*m_board, *m_radio, *m_chips, *m_eeprom);
  m_waits = std::make_unique<FirmwareWaits>(*m_board, *m_eeprom, *m_air, *m_radio);
  m_board->on_power_on([this] { on_power_on(); });
  if (c.living) wire_living(*c.living, m_record->start_epoch_us);
  m_prepare = c.prepare;
  uint8_t region = c.devices.empty() ? 0 : c.devices.front().region;
  const netserver::Band* band = netserver::band_by_id(region);
  if (!band) {
    *error = "device " + netserver::eui_to_string(c.devices.front().dev_eui) + ": region " + std::to_string(region) +
             " is no band";
    return false;
  }
  GatewayConfig gw = c.gateway ? *c.gateway : gateway_config(c.network, *band);
  // In a power-up's child the gateway reaches the network over the bridge.
  m_gateway = std::make_unique<Gateway>(*m_air, gw, [this](const HeardFrame& h) {
    return sim::host::in_powerup() ? forward_to_parent(h) : m_host->uplink(h);
  });
  // Before the network: a fork server holds the board and nothing more.
  m_forked = std::make_unique<ForkedHost>(*this, c);
  m_driver = m_forked.get();

  const bool network_files = files && !c.fleet_member;
  m_server = std::make_unique<netserver::Server>(c.network, network_files ? path_in(c.state_dir, "network.db") : "");
  if (m_checked) m_server->trust_check();
  if (!m_server->load(error)) return false;
  if (network_files && !import_network_json(c, error)) return false;
  std::map<uint64_t, netserver::DeviceConfig> known;
  for (const auto& [eui, d] : m_server->devices()) known[eui] = d.config;
  if (!check_identity(c, known, error)) return false;
  m_server->add_observer([this](const netserver::Event& e) {
    if (e.name == "uplink_accepted" || e.name == "uplink_dropped" || e.name == "join_accepted" ||
        e.name == "join_refused")
      m_verdicts.push_back(verdict(e));
  });
  for (const netserver::DeviceConfig& d : c.devices) {
    m_server->register_device(d);
    m_devices.push_back(d.dev_eui);
  }
  m_host = std::make_unique<NetworkHost>(*m_server, gw);
  m_host->on_answered([this](const HeardFrame& h, const GatewayAnswer& a) { note_answer(h, a); });
  if (c.udp) {
    m_udp = UdpGateway::open(*c.udp, *band, gw, m_record->start_epoch_us, error);
    if (!m_udp) return false;
    m_host->set_upstream([this](const netserver::Uplink& u, const HeardFrame& h) { return m_udp->uplink(u, h); });
  }
  m_host->install(m_forked->runner());
  m_technician->listen(m_forked->runner());
  return true;
}

// A network.json of the older format: imported once, then renamed; a file
// of another device than the scenario's is left as it is (the folder is
// refused below, as after an import).
bool World::import_network_json(const Config& c, std::string* error) {
  const std::string json = path_in(c.state_dir, "network.json");
  if (access(json.c_str(), F_OK) != 0) return true;
  std::map<uint64_t, netserver::DeviceConfig> in_file;
  {
    std::ifstream f(json);
    nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
    // What does not parse is for import_json to name.
    if (j.is_object() && j.contains("devices") && j["devices"].is_array())
      for (const nlohmann::json& d : j["devices"]) {
        if (!d.is_object()) continue;
        auto text = [&d](const char* k) { return d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : ""; };
        std::optional<uint64_t> dev = netserver::eui_from_string(text("devEUI"));
        std::optional<uint64_t> join = netserver::eui_from_string(text("joinEUI"));
        const netserver::Band* band = netserver::band_by_name(text("region"));
        if (!dev || !join || !band) continue;
        netserver::DeviceConfig x;
        x.dev_eui = *dev;
        x.join_eui = *join;
        x.region = band->id;
        in_file[*dev] = x;
      }
  }
  if (!check_identity(c, in_file, error)) return false;
  if (!m_server->import_json(json, error)) return false;
  const std::string done = json + ".imported";
  if (rename(json.c_str(), done.c_str()) != 0) {
    *error = json + ": imported, but cannot be renamed to " + done + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A folder's devices are the scenario's: the same DevEUI, JoinEUI and region.
bool World::check_identity(const Config& c, const std::map<uint64_t, netserver::DeviceConfig>& known,
                           std::string* error) {
  if (known.empty() || c.devices.empty()) return true;
  for (const netserver::DeviceConfig& want : c.devices) {
    auto it = known.find(want.dev_eui);
    const netserver::DeviceConfig* have = it != known.end() ? &it->second : nullptr;
    if (have && have->join_eui == want.join_eui && have->region == want.region) continue;
    if (!have) have = &known.begin()->second;
    *error = "state folder " + c.state_dir + " holds the device " + identity(*have) + "; the scenario's is " +
             identity(want) + ": give --reset to start the folder anew, or another --state folder";
    return false;
  }
  return true;
}

int64_t World::start_epoch_us() const { return m_record->start_epoch_us; }

// The world's inputs, wherever the board runs.
void World::on_power_on() {
  m_first_frame = m_air->frames().size();
  if (m_living) start_battery_course();
  sim::Board& b = *m_board;
  if (m_inputs.presence_high_us > 0) {
    b.gpio().drive(sim::wiring::kPresence, sim::Drive::High);
    b.after(m_inputs.presence_high_us, [&b] { b.gpio().drive(sim::wiring::kPresence, sim::Drive::Low); });
  }
  if (m_inputs.config_request) b.gpio().drive(sim::wiring::kConfigRequest, sim::Drive::High);
}

// ---- power-ups -------------------------------------------------------------

bool World::next_power_up(NextPowerUp* next) const {
  next->reason = sim::WakeReason::FirstPower;
  next->at = m_board->now();
  if (!m_record->has_run) return true;
  switch (static_cast<sim::PowerEnd>(m_record->last_end)) {
    case sim::PowerEnd::PowerOff:
      next->reason = sim::WakeReason::Clock;
      return m_board->next_wake(&next->at);
    case sim::PowerEnd::Watchdog:
      next->reason = sim::WakeReason::Watchdog;
      return true;
    default:
      next->reason = sim::WakeReason::PowerRestored;
      return true;
  }
}

void World::prepare(uint64_t token) { m_inputs = m_prepare ? m_prepare(*this, token) : Inputs{}; }

PowerUpRecord World::run(const NextPowerUp& next, uint64_t token) {
  m_board->set_world_time(next.at);
  prepare(token);
  PowerUpRecord r;
  r.reason = next.reason;
  r.start_us = next.at;
  support::test_hooks::kill_point("powerup");
  // Until the power-up has ended, the state says it was cut: a process
  // killed meanwhile comes back with the power restored.
  m_record->has_run = 1;
  m_record->last_end = static_cast<uint8_t>(sim::PowerEnd::PowerCut);
  m_verdicts.clear();
  m_accepts.clear();
  m_answered = 0;
  m_gateway_joins = m_gateway_uplinks = 0;
  m_lost_down = m_host->lost_down();
  PowerUpDriver::Ran ran = m_driver->run(*this, next.reason, token);
  // A join accept counts as joined only when the node's radio took it.
  for (const auto& [at, accept] : m_accepts) {
    bool heard = false;
    if (ran.seen)
      for (const std::vector<uint8_t>& f : ran.seen->downlinks) heard = heard || f == accept;
    m_verdicts[at] = heard ? "joined" : ran.seen ? "accept sent, not heard" : "accept sent";
  }
  r.network = std::move(m_verdicts);
  m_verdicts.clear();
  r.gateway_joins = m_gateway_joins;
  r.gateway_uplinks = m_gateway_uplinks;
  m_inputs = Inputs{};
  m_record->has_run = 1;
  m_record->last_end = static_cast<uint8_t>(ran.end);
  r.end = ran.end;
  r.awake_us = ran.awake_us;
  r.console = std::move(ran.console);
  r.seen = std::move(ran.seen);
  if (m_udp) m_udp->service(r.start_us + r.awake_us);
  if (r.seen)
    for (const netserver::Bytes& f : r.seen->downlinks)
      if (auto p = application_payload(*m_server, m_devices, f)) r.application_downlink = p;
  return r;
}

// The answer to an uplink of the power-up under way, in the network's
// process: what became of a join accept.
void World::note_answer(const HeardFrame& h, const GatewayAnswer& a) {
  uint8_t mtype = h.phy.empty() ? 0xFF : h.phy[0] >> 5;
  if (mtype == 0) ++m_gateway_joins;
  if (mtype == 2 || mtype == 4) ++m_gateway_uplinks;
  const unsigned lost_down = m_host->lost_down();
  if (mtype == 0 && m_verdicts.size() > m_answered && m_verdicts.back() == "joined") {
    const size_t at = m_verdicts.size() - 1;
    if (!a.downlinks.empty())
      m_accepts.emplace_back(at, a.downlinks.front().tx.phy);
    else
      m_verdicts[at] = lost_down != m_lost_down ? "accept lost" : "no accept sent";
  }
  m_lost_down = lost_down;
  m_answered = m_verdicts.size();
}

void World::cut_power() {
  m_record->has_run = 1;
  m_record->last_end = static_cast<uint8_t>(sim::PowerEnd::PowerCut);
}

EndObservation World::observe_end(sim::PowerEnd how) {
  EndObservation o;
  if (m_living && m_board->powered()) {
    if (!m_browned_out) battery_step();
    // The power-on point at the power-up's mean current.
    if (!m_course.empty() && m_board->since_boot() > 0) {
      BatteryPoint& p = m_course.front();
      double mean = m_meter->report().charge_mC / (static_cast<double>(m_board->since_boot()) / 1e6);
      p.m = m_living->at(p.t, m_on_charge_mAh, charger(), mean, m_on_done);
    }
    o.battery = m_course;
    o.browned_out = m_browned_out;
  }
  const sim::Gpio& g = m_board->gpio();
  unsigned out = sim::wiring::kOutputLine;
  o.output_line = g.function(out) == sim::PinFunction::Sio && g.output_enable(out) && g.level(out);
  const std::vector<sim::AirFrame>& frames = m_air->frames();
  for (size_t i = m_first_frame; i < frames.size(); ++i) {
    const sim::AirFrame& f = frames[i];
    if (f.dir == sim::AirDir::Up && !f.phy.empty()) {
      uint8_t mtype = f.phy[0] >> 5;
      if (mtype == 0) ++o.joins;
      if (mtype == 2 || mtype == 4) ++o.uplinks;
    } else if (f.dir == sim::AirDir::Down && f.heard) {
      o.downlinks.push_back(f.phy);
    }
  }
  sim::Pcf8563& clock = m_chips->rtc;
  if ((clock.read(0x0E) & 0x80) && clock.timer_written()) o.armed_minutes = *clock.timer_written();
  o.energy = m_meter->report();
  o.awake_floor_us = o.energy.radio_us + m_waits->total(how);
  return o;
}

bool World::save(std::string* error) {
  if (!m_server->save(error)) return false;
  return m_persist->sync(error) && m_eeprom->sync(error);
}

bool remove_state(const std::string& dir, std::string* error) {
  for (const char* name : kStateFiles) {
    const std::string p = path_in(dir, name);
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      *error = p + ": cannot be removed: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace world
