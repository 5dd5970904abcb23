#include "simulation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "console_view.h"
#include "image.h"
#include "netserver/frame.h"
#include "netserver/region.h"
#include "netserver/server.h"
#include "sim/board.h"
#include "sim/chips/chips.h"
#include "sim/console/technician.h"
#include "sim/eeprom.h"
#include "sim/gateway.h"
#include "sim/network_host.h"
#include "sim/powerup.h"
#include "sim/air.h"
#include "sim/sx1276.h"

int zarvik_firmware_main();

namespace zsim {

namespace {

constexpr uint8_t kMsgPowerUpReport = 49;  // the child's last look at the board
constexpr unsigned kPinPresence = 22;
constexpr unsigned kPinOutputLine = 23;
constexpr uint32_t kSimStateMagic = 0x5A53494D;  // "ZSIM"

// What the simulator keeps between runs, beside the chips' own state.
struct SimState {
  uint32_t magic;
  uint8_t last_end;  // sim::PowerEnd of the last power-up
  uint8_t has_run;
  int64_t start_epoch_us;  // the world's start
};

std::string path_in(const std::string& dir, const char* name) { return dir + "/" + name; }

bool writable(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) != 0) {
      *error = path + ": cannot be written: " + strerror(errno);
      return false;
    }
    return true;
  }
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (access(dir.c_str(), W_OK) != 0) {
    *error = path + ": cannot be written: " + strerror(errno);
    return false;
  }
  return true;
}

std::string hex_upper(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> be_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

// The child's report at the end of a power-up.
struct EndReport {
  bool output_line = false;
  int joins = 0, uplinks = 0;
  int armed = -1;                 // last value written to the clock's timer, -1: none
  std::vector<std::string> down;  // downlink frames the node's radio took, hex
};

std::string encode(const EndReport& r) {
  nlohmann::json j = {{"out", r.output_line}, {"joins", r.joins}, {"ups", r.uplinks}, {"armed", r.armed},
                      {"down", r.down}};
  return j.dump();
}

EndReport decode(const std::string& s) {
  EndReport r;
  nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) return r;
  r.output_line = j.value("out", false);
  r.joins = j.value("joins", 0);
  r.uplinks = j.value("ups", 0);
  r.armed = j.value("armed", -1);
  r.down = j.value("down", std::vector<std::string>{});
  return r;
}

// The application payload of a downlink, decrypted with the network's keys.
std::optional<std::pair<int, std::string>> downlink_payload(const netserver::Server& server, uint64_t dev_eui,
                                                            const std::string& hex) {
  auto phy = netserver::from_hex(hex);
  const netserver::DeviceState* d = server.device(dev_eui);
  if (!phy || !d || !d->session) return std::nullopt;
  std::string why;
  auto f = netserver::parse_data_frame(*phy, &why);
  if (!f || f->uplink() || !f->fport || *f->fport == 0 || f->frm_payload.empty()) return std::nullopt;
  // The 32-bit counter: the network's next one, brought back to this frame's low bits.
  uint32_t next = d->session->nfcnt_down;
  uint32_t fcnt32 = ((next - 1) & 0xFFFF0000u) | f->fcnt16;
  if (fcnt32 >= next) fcnt32 -= 0x10000u;
  netserver::Bytes plain =
      netserver::crypt_payload(d->session->keys.app_s_key, f->dev_addr, fcnt32, true, f->frm_payload);
  return std::make_pair(static_cast<int>(*f->fport), hex_upper(plain.data(), plain.size()));
}

void apply_plan(const PowerUpPlan& p, sim::Chips& chips, sim::Eeprom24xx256& eep, sim::Sx1276& radio,
                sim::Board& board) {
  const Environment& e = p.environment;
  chips.aht10.config().temperatureC = e.temperatureC;
  chips.aht10.config().humidityPct = e.humidityPct;
  chips.pmu.config().batteryPercent = e.batteryPercent;
  chips.pmu.config().batteryPresent = e.batteryPresent;
  chips.pmu.config().vbus = e.vbus;
  chips.ina3221.config().channel[0] = {e.solar.busV, e.solar.shuntmV};
  chips.ina3221.config().channel[1] = {e.battery.busV, e.battery.shuntmV};
  chips.ina3221.config().channel[2] = {e.output.busV, e.output.shuntmV};
  const Faults& f = p.faults;
  auto chip = [](const ChipFaults& c) { return sim::ChipFaults{c.absent, c.noAckFirst}; };
  chips.pmu.config().faults = chip(f.pmu);
  chips.pmu.config().ignorePowerOff = f.pmuIgnorePowerOff;
  chips.rtc.config().faults = chip(f.rtc);
  chips.aht10.config().faults = chip(f.aht10);
  chips.ina3221.config().faults = chip(f.ina3221);
  chips.lsm6dso.config().faults = chip(f.lsm6dso);
  chips.lsm6dso.config().fallBeforePowerUp = p.fall;
  eep.faults().nack_first = f.eeprom.noAckFirst;
  eep.faults().cut_at_write = f.eepromPowerCutAfterWrites;
  board.i2c(0).faults(eep.address()).absent = f.eeprom.absent;
  radio.set_absent(f.radio.absent);
}

// Whether the EEPROM already holds this identity (then no provisioning).
bool provisioned(const sim::Eeprom24xx256& eep, const Device& d) {
  nlohmann::json j = zarvik_eeprom::decode(eep.bytes(), zarvik_eeprom::Options{true, false});
  if (!j.value("formatted", false) || !j["controlBlock"].is_object()) return false;
  const nlohmann::json& cb = j["controlBlock"];
  return cb.value("devEUI", "") == hex_upper(be_bytes(d.devEUI).data(), 8) &&
         cb.value("joinEUI", "") == hex_upper(be_bytes(d.joinEUI).data(), 8) &&
         cb.value("appKey", "") == hex_upper(d.appKey.data(), 16);
}

void script_provisioning(sim::Technician& tech, const Device& d) {
  tech.add_command(sim::ServiceCommand::write(2, be_bytes(d.joinEUI)));
  tech.add_command(sim::ServiceCommand::write(3, be_bytes(d.devEUI)));
  tech.add_command(sim::ServiceCommand::write(4, std::vector<uint8_t>(d.appKey.begin(), d.appKey.end())));
  if (d.nwkKey) tech.add_command(sim::ServiceCommand::write(5, std::vector<uint8_t>(d.nwkKey->begin(), d.nwkKey->end())));
  if (d.serial) tech.add_command(sim::ServiceCommand::write(6, std::vector<uint8_t>(d.serial->begin(), d.serial->end())));
  tech.add_command(sim::ServiceCommand::write(7, {d.region}));
  tech.add_command(sim::ServiceCommand::write(8, {d.subBand}));
  tech.add_command(sim::ServiceCommand::write(1, {d.sleepMinutes}));
}

std::string duration(int64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.3f s", static_cast<double>(us) / 1e6);
  return b;
}

void print_table(std::FILE* out, const std::vector<PowerUpRow>& rows, int64_t epoch_us) {
  fprintf(out, "\n%4s  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5s  %7s  %s\n", "n", "reason", "start (UTC)", "awake",
          "end", "armed", "out", "joins", "uplinks", "downlink");
  for (const PowerUpRow& r : rows) {
    std::string armed = r.armed_minutes ? std::to_string(*r.armed_minutes) : "-";
    std::string dl = r.downlink ? "port " + std::to_string(r.downlink->first) + " " + r.downlink->second : "-";
    fprintf(out, "%4d  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5d  %7d  %s\n", r.n, r.reason.c_str(),
            format_iso8601_utc(epoch_us + r.start_us).c_str(), duration(r.awake_us).c_str(), r.end.c_str(),
            armed.c_str(), r.output_line ? "on" : "off", r.joins, r.uplinks, dl.c_str());
  }
}

bool write_summary(const std::string& path, const std::vector<PowerUpRow>& rows) {
  if (path.empty()) return true;
  nlohmann::json a = nlohmann::json::array();
  for (const PowerUpRow& r : rows) a.push_back(r.to_json());
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << a.dump(2) << "\n";
    if (!f) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

nlohmann::json PowerUpRow::to_json() const {
  nlohmann::json j = {{"n", n},         {"reason", reason},   {"start_us", start_us},
                      {"awake_us", awake_us}, {"end", end},   {"output_line", output_line},
                      {"joins", joins}, {"uplinks", uplinks}};
  j["armed_minutes"] = armed_minutes ? nlohmann::json(*armed_minutes) : nlohmann::json(nullptr);
  j["downlink"] = downlink ? nlohmann::json{{"port", downlink->first}, {"hex", downlink->second}}
                           : nlohmann::json(nullptr);
  return j;
}

bool parse_duration(const std::string& s, sim::usec* out) {
  if (s.empty()) return false;
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  std::string unit = s.substr(used);
  double scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : -1;
  if (scale < 0 || !(v > 0)) return false;
  *out = static_cast<sim::usec>(v * scale * 1e6);
  return true;
}

bool check_inputs(const Options& o, Scenario* scenario, std::string* error) {
  if (o.wakes < 1) {
    *error = "--wakes: must be at least 1";
    return false;
  }
  if (o.scenario_path.empty()) {
    if (!Scenario::parse(Scenario::demo(), scenario, error)) return false;
  } else if (!Scenario::load(o.scenario_path, scenario, error)) {
    return false;
  }
  struct stat st{};
  if (stat(o.state_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *error = o.state_dir + ": is not a folder";
      return false;
    }
    std::string img = path_in(o.state_dir, "eeprom.bin");
    struct stat is{};
    if (stat(img.c_str(), &is) == 0 && is.st_size != 32768) {
      *error = img + ": is " + std::to_string(is.st_size) + " bytes; an EEPROM image is exactly 32768";
      return false;
    }
    if (access(o.state_dir.c_str(), W_OK) != 0) {
      *error = o.state_dir + ": cannot be written";
      return false;
    }
  } else if (!writable(o.state_dir, error)) {
    return false;
  }
  for (const std::string* p : {&o.uart_log, &o.frames, &o.summary})
    if (!writable(*p, error)) return false;
  return true;
}

int run(const Options& o, const Scenario& scenario, std::FILE* out, std::vector<PowerUpRow>* rows) {
  mkdir(o.state_dir.c_str(), 0700);
  sim::Persistent persist(path_in(o.state_dir, "board.bin"));
  if (!persist.valid()) {
    fprintf(stderr, "zarvik-sim: %s\n", persist.error().c_str());
    return 2;
  }
  SimState& st = persist.get<SimState>("zarvik-sim");
  if (st.magic != kSimStateMagic) {
    st = SimState{kSimStateMagic, 0, 0, scenario.startEpochUs};
  }
  sim::Board board(persist);
  sim::Chips chips(board);
  sim::Eeprom24xx256 eep(board, path_in(o.state_dir, "eeprom.bin"));
  if (!eep.valid()) {
    fprintf(stderr, "zarvik-sim: %s\n", eep.error().c_str());
    return 2;
  }
  sim::Air air(board);
  sim::Sx1276 radio(board, air);
  std::string error;
  if (!o.frames.empty() && !air.open_log(o.frames, &error)) {
    fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
    return 2;
  }

  netserver::Server server(scenario.network, path_in(o.state_dir, "network.json"));
  if (!server.load(&error)) {
    fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
    return 2;
  }
  netserver::DeviceConfig dev;
  dev.dev_eui = scenario.device.devEUI;
  dev.join_eui = scenario.device.joinEUI;
  std::copy(scenario.device.appKey.begin(), scenario.device.appKey.end(), dev.app_key.begin());
  if (scenario.device.nwkKey) {
    netserver::Key k{};
    std::copy(scenario.device.nwkKey->begin(), scenario.device.nwkKey->end(), k.begin());
    dev.nwk_key = k;
  }
  dev.region = scenario.device.region;
  dev.sub_band = scenario.device.subBand;
  server.register_device(dev);
  const netserver::Band* band = netserver::band_by_id(dev.region);
  sim::GatewayConfig gw_config = sim::gateway_config(server.settings(), *band);
  sim::Gateway gateway(air, gw_config);

  sim::PowerUpRunner runner(board);
  runner.set_max_awake(o.max_awake);
  sim::NetworkHost host(server, gw_config);
  host.install(runner);
  sim::Technician tech(board);
  tech.listen(runner);

  std::FILE* uart_log = o.uart_log.empty() ? nullptr : fopen(o.uart_log.c_str(), "wb");
  ConsoleView view([out](const std::string& line) { fprintf(out, "%s\n", line.c_str()); });
  runner.on_uart([&](unsigned u, const std::string& bytes) {
    if (u != 0) return;
    if (uart_log) fwrite(bytes.data(), 1, bytes.size(), uart_log);
    view.feed(bytes);
  });
  EndReport report;
  runner.on_message(kMsgPowerUpReport, [&](const std::string& p) {
    report = decode(p);
    return std::string();
  });
  // In the child, as the power goes: what the power-up left behind.
  board.on_power_loss([&air, &board](sim::PowerEnd) {
    EndReport r;
    sim::Gpio& g = board.gpio();
    r.output_line = g.function(kPinOutputLine) == sim::PinFunction::Sio && g.output_enable(kPinOutputLine) &&
                    g.level(kPinOutputLine);
    for (const sim::AirFrame& f : air.frames()) {
      if (f.dir == sim::AirDir::Up && !f.phy.empty()) {
        uint8_t mtype = f.phy[0] >> 5;
        if (mtype == 0) ++r.joins;
        if (mtype == 2 || mtype == 4) ++r.uplinks;
      } else if (f.dir == sim::AirDir::Down && f.heard) {
        r.down.push_back(hex_upper(f.phy.data(), f.phy.size()));
      }
    }
    for (const sim::I2cBus::Transfer& t : board.i2c(0).transfers())
      if (t.addr == 0x51 && !t.read && t.acked && t.bytes.size() >= 2 && t.bytes[0] == 0x0F) r.armed = t.bytes[1];
    sim::host::post(kMsgPowerUpReport, encode(r));
  });

  int status = 0;
  for (int n = 1; n <= o.wakes; ++n) {
    sim::WakeReason reason = sim::WakeReason::FirstPower;
    if (st.has_run) {
      switch (static_cast<sim::PowerEnd>(st.last_end)) {
        case sim::PowerEnd::PowerOff: {
          sim::usec t = 0;
          if (!board.next_wake(&t)) {
            fprintf(out, "The board will not be switched on again: nothing wakes it.\n");
            n = o.wakes + 1;
            continue;
          }
          board.set_world_time(t);
          reason = sim::WakeReason::Clock;
          break;
        }
        case sim::PowerEnd::Watchdog: reason = sim::WakeReason::Watchdog; break;
        default: reason = sim::WakeReason::PowerRestored; break;
      }
    }
    PowerUpPlan plan = scenario.plan(n);
    apply_plan(plan, chips, eep, radio, board);
    tech.clear();
    bool provision = n == 1 && scenario.provision && !provisioned(eep, scenario.device);
    if (provision) script_provisioning(tech, scenario.device);
    if (plan.config)
      for (const ConsoleCommand& c : plan.console) {
        sim::ServiceCommand sc;
        sc.rw = c.rw;
        sc.code = c.command;
        sc.data = c.data;
        tech.add_command(sc);
      }
    if (provision || plan.config) tech.arm();
    report = EndReport{};

    fprintf(out, "=== power-up %d · %s · %s ===\n", n, format_iso8601_utc(st.start_epoch_us + board.now()).c_str(),
            sim::to_string(reason));
    int pir_ms = plan.pirHighMs;
    sim::PowerUpResult r = runner.run(reason, zarvik_firmware_main, [&board, pir_ms] {
      if (pir_ms > 0) {
        board.gpio().drive(kPinPresence, sim::Drive::High);
        board.after(static_cast<sim::usec>(pir_ms) * 1000, [&board] { board.gpio().drive(kPinPresence, sim::Drive::Low); });
      }
    });
    view.flush();
    fflush(out);
    st.has_run = 1;
    st.last_end = static_cast<uint8_t>(r.end);

    PowerUpRow row;
    row.n = n;
    row.reason = sim::to_string(reason);
    row.end = sim::to_string(r.end);
    row.start_us = static_cast<int64_t>(r.start_us);
    row.awake_us = static_cast<int64_t>(r.awake_us);
    bool timer_on = (chips.rtc.read(0x0E) & 0x80) != 0;
    if (timer_on && report.armed >= 0) row.armed_minutes = report.armed;
    row.output_line = report.output_line;
    row.joins = report.joins;
    row.uplinks = report.uplinks;
    for (const std::string& h : report.down)
      if (auto p = downlink_payload(server, scenario.device.devEUI, h)) row.downlink = p;
    rows->push_back(row);
    write_summary(o.summary, *rows);
    if (r.end == sim::PowerEnd::Limit || r.end == sim::PowerEnd::Crash) {
      fprintf(out, "Power-up %d ended with '%s': the run stops.\n", n, row.end.c_str());
      status = 3;
      break;
    }
  }
  if (uart_log) fclose(uart_log);
  persist.sync();
  eep.sync();
  std::string save_error;
  if (!server.save(&save_error)) fprintf(stderr, "zarvik-sim: %s\n", save_error.c_str());
  print_table(out, *rows, st.start_epoch_us);
  if (!write_summary(o.summary, *rows)) fprintf(stderr, "zarvik-sim: %s: cannot be written\n", o.summary.c_str());
  return status;
}

}  // namespace zsim
