// The node's whole world, assembled once: the state that outlives the board's
// power-offs, the board and its chips, the EEPROM, the air and the
// transceiver, the gateway, the network server and its host side, the
// scripted technician and the energy meter, and what runs the firmware for
// each power-up.
//
// The seam: the board's models and world time live here and answer the
// buses (I2C, SPI, GPIO levels, UART bytes) of whoever drives them; a
// PowerUpDriver runs the firmware for one power-up against them (today the
// host-built firmware in a forked child, ForkedHost) and hands back how the
// power-up ended. What the power-up did is read off the models as the power
// goes (observe_end(), in whichever process the board ran), so any driver
// gives the same PowerUpRecord.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netserver/server.h"
#include "sim/board.h"
#include "sim/energy.h"
#include "world/living.h"
#include "world/network_host.h"
#include "world/udp_gateway.h"

namespace sim {
class Air;
class Chips;
class Eeprom24xx256;
class Persistent;
class PowerUpRunner;
class Sx1276;
}  // namespace sim

namespace world {

class FirmwareWaits;
class ForkedHost;
class Gateway;
class Technician;
class World;

// The files of a state folder: the board's, the EEPROM's, the network's
// (with an older format's), and the lock that one run at a time holds.
inline constexpr const char* kStateFiles[] = {"board.bin",      "eeprom.bin",   "network.db",
                                              "network.db-wal", "network.db-shm", "network.json",
                                              "network.json.imported"};
inline constexpr const char* kLockFile = "lock";

// Removes a state folder's files (not the folder, not its lock): a new
// board and network.
bool remove_state(const std::string& dir, std::string* error);

// Takes the lock of a state folder that exists (its file `lock`, holding
// this process's PID): the descriptor, or -1 with *error naming the process
// that holds it. Closing the descriptor lets it go.
int lock_state_folder(const std::string& dir, std::string* error);

// The world's inputs to one power-up beside the models' configurations.
struct Inputs {
  sim::usec presence_high_us = 0;  // the presence input held high from power-on for this long
  bool config_request = false;     // the configuration input held high from power-on
  // With the changing surroundings: the air's values for this power-up
  // instead of the weather's.
  std::optional<double> temperatureC, humidityPct;
};

struct Config {
  // The folder of board.bin, eeprom.bin and network.db (created if
  // missing); empty: everything in memory. One world at a time holds it
  // (a lock on its file `lock`); a network.json of the older format found
  // there is imported once into network.db and renamed
  // network.json.imported.
  std::string state_dir;
  // The folder's files removed first: a new board and network.
  bool reset = false;
  // One node of a fleet (world/fleet.h): its folder holds the board's files
  // only; the fleet holds the lock of its own folder and the network, and
  // this world's network stays in memory, unused.
  bool fleet_member = false;
  netserver::Settings network;
  // Registered with the network; the first one's band sets the gateway's
  // channels (EU868 without one).
  std::vector<netserver::DeviceConfig> devices;
  int64_t start_epoch_us = 0;            // a new world's start (µs since 1970, UTC)
  std::string frames_log;                // the air's frames, one JSON object a line; empty: none
  std::string capture;                   // the same frames as pcapng (LoRaTap); empty: none
  std::optional<GatewayConfig> gateway;  // instead of the one the settings give
  // The gateway forwards to an external network server over the Semtech UDP
  // protocol instead of the embedded one (which then sees no uplink).
  std::optional<UdpGatewayConfig> udp;
  sim::usec max_awake = 24ull * 3600 * 1000000;
  // The firmware's entry point, for the forked host (none: no power-up runs
  // through it; a test drives the board in its own process).
  std::function<void()> firmware;
  // Sets the world up for a power-up in the process that runs the board
  // (the models' configurations, the technician's script) and gives the
  // inputs; `token` is what World::run was given.
  std::function<Inputs(World& world, uint64_t token)> prepare;
  // The forked host: every power-up's child comes from one small process
  // forked as the world is built, before the network (see
  // sim::PowerUpRunner::start_server); `child_setup` runs in each child
  // before power-on. Without it, each child is forked from this process.
  bool fork_server = false;
  std::function<void()> child_setup;
  // With a state folder: asked, once its network database has been
  // checked and before any other file of the folder is opened, whether the
  // board's files agree with the devices that database holds (none: no
  // database, or one without a network); false with *error refuses the
  // folder, which is then left as it was.
  std::function<bool(const std::vector<netserver::DeviceState>& known, std::string* error)> agree;
  // The surroundings that change with time (sun, weather, battery); none:
  // the models read what their configurations hold.
  std::optional<LivingConfig> living;
};

// A power-up to come.
struct NextPowerUp {
  sim::usec at = 0;  // world time
  sim::WakeReason reason = sim::WakeReason::FirstPower;
};

// A point of the battery's course through a power-up, as the board's
// process integrated it: at power-on, at every whole hour of world time, and
// where the cell ran empty.
struct BatteryPoint {
  enum Kind : uint8_t { PowerOn, Hour, BrownOut };
  sim::usec t = 0;  // world time
  Moment m;
  Kind kind = PowerOn;
};

// What the world's observers saw as a power-up's power went.
struct EndObservation {
  bool output_line = false;                     // the switched output on
  int joins = 0, uplinks = 0;                   // join requests and data frames the node sent
  int armed_minutes = -1;                       // the clock's countdown set this power-up and running; -1: none
  std::vector<std::vector<uint8_t>> downlinks;  // frames the node's radio took
  sim::energy::Report energy;
  sim::usec awake_floor_us = 0;
  // With the changing surroundings: the battery's course, and whether the
  // cell ran empty and so cut the power.
  std::vector<BatteryPoint> battery;
  bool browned_out = false;
  std::string encode() const;
  static bool decode(const std::string& s, EndObservation* out);
};

// What one power-up did.
struct PowerUpRecord {
  sim::WakeReason reason = sim::WakeReason::FirstPower;
  sim::PowerEnd end = sim::PowerEnd::Crash;
  sim::usec start_us = 0;  // world time at power-on
  sim::usec awake_us = 0;
  std::string console;                 // UART0's bytes
  std::optional<EndObservation> seen;  // none: the power-up left no record (it crashed)
  // What the network made of each frame of this power-up, in order, as the
  // node experienced it: "accepted", "duplicate", "replay", "unknown
  // device", "bad MIC", "lost" (on the air), "dropped" (another reason); for
  // a join request "joined" (the node took the accept), "accept sent, not
  // heard", "accept sent" (the power-up left no record of what it heard),
  // "accept lost" (on its way to the air), "no accept sent" (the network
  // was set to send none, or could not commit the join), "join refused".
  std::vector<std::string> network;
  // Join requests and data frames that reached the gateway (the row's
  // counts when the power-up left no record of its own).
  int gateway_joins = 0, gateway_uplinks = 0;
  // The last downlink the node took that carried an application payload:
  // its port and the payload, decrypted with the network's keys.
  std::optional<std::pair<int, netserver::Bytes>> application_downlink;
};

// What runs the firmware for one power-up.
class PowerUpDriver {
 public:
  struct Ran {
    sim::PowerEnd end = sim::PowerEnd::Crash;
    sim::usec awake_us = 0;
    std::string console;                 // UART0's bytes
    std::optional<EndObservation> seen;  // World::observe_end() of the board's process
  };
  virtual ~PowerUpDriver() = default;
  // Powers the world's board on for `why` at the world's time, runs the
  // firmware until the power goes, and returns how it went. The world is
  // prepared for it (World::prepare with `token`) in the process that runs
  // the board.
  virtual Ran run(World& world, sim::WakeReason why, uint64_t token) = 0;
};

class World {
 public:
  // Builds the world; on failure null with *error naming what is wrong.
  static std::unique_ptr<World> open(const Config& config, std::string* error);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // --- the board's models and world time ---------------------------------
  sim::Board& board() { return *m_board; }
  sim::Chips& chips() { return *m_chips; }
  sim::Eeprom24xx256& eeprom() { return *m_eeprom; }
  sim::Air& air() { return *m_air; }
  sim::Sx1276& radio() { return *m_radio; }
  Technician& technician() { return *m_technician; }
  sim::usec now() const { return m_board->now(); }
  int64_t start_epoch_us() const;  // of world time 0

  // --- the network ---------------------------------------------------------
  netserver::Server& server() { return *m_server; }
  NetworkHost& network() { return *m_host; }
  Gateway& gateway() { return *m_gateway; }
  // With Config::udp: the gateway's link to the external server.
  UdpGateway* udp_gateway() { return m_udp.get(); }

  // --- power-ups -----------------------------------------------------------
  // The next power-up; false when nothing will switch the board on again.
  bool next_power_up(NextPowerUp* next) const;
  // Runs it through the driver, prepared with `token`, and records how it
  // ended for the next one.
  PowerUpRecord run(const NextPowerUp& next, uint64_t token = 0);
  // Sets the world up for a power-up (Config::prepare), in the process that
  // runs the board.
  void prepare(uint64_t token);
  // The board loses its supply between power-ups (the battery's wire cut):
  // the next power-up comes back with the power.
  void cut_power();
  // The forked host (the driver unless another is set) and its runner.
  ForkedHost& forked_host() { return *m_forked; }
  void set_driver(PowerUpDriver* driver) { m_driver = driver; }

  // In the board's process, as its power goes: what the models saw.
  EndObservation observe_end(sim::PowerEnd how);

  // Writes the board's state to its files; false with *error when they or
  // the network's database could not be written (what was lost, and why).
  bool save(std::string* error);

  // --- the surroundings that change (only with Config::living) --------------
  const Living* living() const { return m_living.get(); }
  const BatteryState& battery() const { return *m_battery; }
  // The charger as the PMU's registers hold it now.
  ChargerSetting charger() const;
  // The world at world time t, the board drawing load_mA.
  Moment moment(sim::usec t, double load_mA) const;
  // The board off until world time t (the battery's time on to t); true
  // when the battery ran empty on the way (then at the moment it did, and
  // browned out: see brown_out()).
  bool pass_off(sim::usec t);
  // What an empty battery costs: the clock loses its time (VL set, the
  // countdown stopped), the PMU's and the motion sensor's registers go
  // (they come back as after a battery insertion); the EEPROM keeps its
  // bytes. The board stays off until the battery recovers.
  void brown_out();
  // The cell back above the PMU's power-on voltage, by `limit`: the board's
  // time set there for a power-restored power-up; false when not by then.
  bool recover(sim::usec limit);
  // The battery through a power-up that ran: the board's process carried it
  // (see battery_step()); what that did not reach (a process that died) at
  // the power-up's average current.
  void pass_power_up(const PowerUpRecord& r);

 private:
  World() = default;
  bool build(const Config& config, std::string* error);
  bool import_network_json(const Config& config, std::string* error);
  bool check_identity(const Config& config, const std::map<uint64_t, netserver::DeviceConfig>& known,
                      std::string* error);
  void on_power_on();
  void note_answer(const HeardFrame& h, const GatewayAnswer& a);
  void wire_living(const LivingConfig& c, int64_t start_epoch_us);
  // In the board's process, while it is on: the battery on to now at the
  // meter's current since the last step (every whole minute of world time,
  // and when the cell would run empty); true when it ran empty.
  void start_battery_course();
  bool battery_step(double* load_mA = nullptr);
  void schedule_battery_step(double load_mA);

  struct Record;
  std::unique_ptr<sim::Persistent> m_persist;
  Record* m_record = nullptr;
  std::unique_ptr<sim::Board> m_board;
  std::unique_ptr<sim::Chips> m_chips;
  std::unique_ptr<sim::Eeprom24xx256> m_eeprom;
  std::unique_ptr<sim::Air> m_air;
  std::unique_ptr<sim::Sx1276> m_radio;
  std::unique_ptr<netserver::Server> m_server;
  std::unique_ptr<NetworkHost> m_host;
  std::unique_ptr<Gateway> m_gateway;
  std::unique_ptr<UdpGateway> m_udp;
  std::unique_ptr<Technician> m_technician;
  // After the models, so that they go first.
  std::unique_ptr<sim::energy::Meter> m_meter;
  std::unique_ptr<FirmwareWaits> m_waits;
  std::unique_ptr<ForkedHost> m_forked;
  std::unique_ptr<Living> m_living;
  BatteryState* m_battery = nullptr;
  // The power-up under way, in the board's process: the meter's charge at
  // the battery's last step, the battery's course, its state at power-on.
  double m_step_mC = 0;
  std::vector<BatteryPoint> m_course;
  bool m_browned_out = false;
  double m_on_charge_mAh = 0;
  bool m_on_done = false;
  PowerUpDriver* m_driver = nullptr;
  std::vector<uint64_t> m_devices;  // DevEUIs of the configured devices
  int m_lock_fd = -1;               // the state folder's lock, held while the world is open
  bool m_checked = false;           // the folder's database checked before the board's files
  std::vector<std::string> m_verdicts;  // of the power-up under way
  // Of the power-up under way: the join accepts sent (by their verdict's
  // index), the verdicts already answered, the frames the gateway heard.
  std::vector<std::pair<size_t, netserver::Bytes>> m_accepts;
  size_t m_answered = 0;
  int m_gateway_joins = 0, m_gateway_uplinks = 0;
  unsigned m_lost_down = 0;
  std::function<Inputs(World&, uint64_t)> m_prepare;
  Inputs m_inputs;
  size_t m_first_frame = 0;  // of this power-up in the air's list
};

}  // namespace world
