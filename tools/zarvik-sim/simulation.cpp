#include "simulation.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "console_view.h"
#include "image.h"
#include "netserver/frame.h"
#include "netserver/region.h"
#include "netserver/server.h"
#include "sim/air.h"
#include "sim/board.h"
#include "sim/chips/chips.h"
#include "sim/console/pty.h"
#include "sim/console/technician.h"
#include "sim/eeprom.h"
#include "sim/energy.h"
#include "sim/gateway.h"
#include "sim/network_host.h"
#include "sim/powerup.h"
#include "sim/sx1276.h"

int zarvik_firmware_main();

namespace zsim {

namespace {

constexpr uint8_t kMsgPowerUpReport = 49;  // the child's last look at the board
constexpr uint8_t kMsgConsoleFlush = 34;   // no content: brings the console text along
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

std::vector<uint8_t> be_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

// The child's report at the end of a power-up, in a few bytes: the output
// line, the join and data frames sent, the countdown armed, and the
// downlinks the node's radio took (length-prefixed).
struct EndReport {
  bool output_line = false;
  int joins = 0, uplinks = 0;
  int armed = -1;                          // last value written to the clock's timer, -1: none
  std::vector<std::vector<uint8_t>> down;  // downlink frames the node's radio took
};

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

unsigned get16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<unsigned>(static_cast<uint8_t>(s[at + 1])) << 8;
}

std::string encode(const EndReport& r) {
  std::string s;
  s.push_back(r.output_line ? 1 : 0);
  put16(s, static_cast<unsigned>(r.joins));
  put16(s, static_cast<unsigned>(r.uplinks));
  put16(s, static_cast<unsigned>(r.armed + 1));
  for (const auto& f : r.down) {
    put16(s, static_cast<unsigned>(f.size()));
    s.append(f.begin(), f.end());
  }
  return s;
}

EndReport decode(const std::string& s) {
  EndReport r;
  if (s.size() < 7) return r;
  r.output_line = s[0] != 0;
  r.joins = static_cast<int>(get16(s, 1));
  r.uplinks = static_cast<int>(get16(s, 3));
  r.armed = static_cast<int>(get16(s, 5)) - 1;
  for (size_t at = 7; at + 2 <= s.size();) {
    size_t n = get16(s, at);
    at += 2;
    if (at + n > s.size()) break;
    r.down.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return r;
}

// The application payload of a downlink, decrypted with the network's keys.
std::optional<std::pair<int, std::string>> downlink_payload(const netserver::Server& server, uint64_t dev_eui,
                                                            const std::vector<uint8_t>& phy) {
  const netserver::DeviceState* d = server.device(dev_eui);
  if (!d || !d->session) return std::nullopt;
  std::string why;
  auto f = netserver::parse_data_frame(phy, &why);
  if (!f || f->uplink() || !f->fport || *f->fport == 0 || f->frm_payload.empty()) return std::nullopt;
  // The 32-bit counter: the network's next one, brought back to this frame's low bits.
  uint32_t next = d->session->nfcnt_down;
  uint32_t fcnt32 = ((next - 1) & 0xFFFF0000u) | f->fcnt16;
  if (fcnt32 >= next) fcnt32 -= 0x10000u;
  netserver::Bytes plain =
      netserver::crypt_payload(d->session->keys.app_s_key, f->dev_addr, fcnt32, true, f->frm_payload);
  return std::make_pair(static_cast<int>(*f->fport), netserver::to_hex(plain));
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
  return cb.value("devEUI", "") == netserver::eui_to_string(d.devEUI) &&
         cb.value("joinEUI", "") == netserver::eui_to_string(d.joinEUI) &&
         cb.value("appKey", "") == netserver::to_hex(d.appKey.data(), d.appKey.size());
}

void script_provisioning(sim::Technician& tech, const Device& d) {
  tech.add_command(sim::ServiceCommand::write(2, be_bytes(d.joinEUI)));
  tech.add_command(sim::ServiceCommand::write(3, be_bytes(d.devEUI)));
  tech.add_command(sim::ServiceCommand::write(4, std::vector<uint8_t>(d.appKey.begin(), d.appKey.end())));
  if (d.nwkKey)
    tech.add_command(sim::ServiceCommand::write(5, std::vector<uint8_t>(d.nwkKey->begin(), d.nwkKey->end())));
  if (d.serial)
    tech.add_command(sim::ServiceCommand::write(6, std::vector<uint8_t>(d.serial->begin(), d.serial->end())));
  tech.add_command(sim::ServiceCommand::write(7, {d.region}));
  tech.add_command(sim::ServiceCommand::write(8, {d.subBand}));
  tech.add_command(sim::ServiceCommand::write(1, {d.sleepMinutes}));
}

std::string duration(int64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.3f s", static_cast<double>(us) / 1e6);
  return b;
}

std::string table_header() {
  char b[160];
  snprintf(b, sizeof b, "%4s  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5s  %7s  %10s  %s", "n", "reason", "start (UTC)",
           "awake", "end", "armed", "out", "joins", "uplinks", "charge", "downlink");
  return b;
}

std::string table_line(const PowerUpRow& r, int64_t epoch_us) {
  std::string armed = r.armed_minutes ? std::to_string(*r.armed_minutes) : "-";
  std::string dl = r.downlink ? "port " + std::to_string(r.downlink->first) + " " + r.downlink->second : "-";
  char charge[32] = "-";
  if (r.charge_mC) snprintf(charge, sizeof charge, "%.1f mC", *r.charge_mC);
  char b[224];
  snprintf(b, sizeof b, "%4d  %-14s  %-20s  %12s  %-9s  %5s  %3s  %5d  %7d  %10s  ", r.n, r.reason.c_str(),
           format_iso8601_utc(epoch_us + r.start_us).c_str(), duration(r.awake_us).c_str(), r.end.c_str(),
           armed.c_str(), r.output_line ? "on" : "off", r.joins, r.uplinks, charge);
  return b + dl;
}

// Written once, between power-ups, by the parent; read by the signal handler
// and, through shared memory, by the power-up's child.
struct StopControl {
  volatile sig_atomic_t stop;       // a stop was requested
  volatile sig_atomic_t child_pid;  // the power-up under way, 0: none
};
StopControl g_local_stop{};
StopControl* volatile g_stop = &g_local_stop;

// The rows as they come: the summary file (an array, one object a line,
// completed at the end), the table (all its rows in a temporary file, or
// only the last ones), and the caller's vector.
class RowSink {
 public:
  RowSink(const Options& o, std::vector<PowerUpRow>* rows) : m_o(o), m_rows(rows) {}
  ~RowSink() {
    if (m_table) fclose(m_table);
    if (m_summary) {
      fclose(m_summary);
      unlink(m_summary_tmp.c_str());
    }
  }

  bool open(std::string* error) {
    if (!m_o.summary.empty()) {
      m_summary_tmp = m_o.summary + ".tmp";
      m_summary = fopen(m_summary_tmp.c_str(), "w");
      if (!m_summary) {
        *error = m_o.summary + ": cannot be written: " + strerror(errno);
        return false;
      }
      fputs("[", m_summary);
    }
    if (m_o.tail < 0) m_table = tmpfile();
    return true;
  }

  void add(const PowerUpRow& r, int64_t epoch_us) {
    if (m_rows) m_rows->push_back(r);
    if (m_summary) fprintf(m_summary, "%s\n  %s", m_count ? "," : "", r.to_json().dump().c_str());
    std::string line = table_line(r, epoch_us);
    if (m_table) {
      fputs(line.c_str(), m_table);
      fputc('\n', m_table);
    } else if (m_o.tail > 0) {
      m_tail.push_back(line);
      if (m_tail.size() > static_cast<size_t>(m_o.tail)) m_tail.pop_front();
    }
    ++m_count;
  }

  void print_table(std::FILE* out) {
    fprintf(out, "\n%s\n", table_header().c_str());
    if (m_table) {
      rewind(m_table);
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, m_table)) > 0) fwrite(buf, 1, n, out);
    } else {
      if (m_count > m_tail.size())
        fprintf(out, "(%llu earlier rows not shown)\n", static_cast<unsigned long long>(m_count - m_tail.size()));
      for (const std::string& l : m_tail) fprintf(out, "%s\n", l.c_str());
    }
  }

  bool finish_summary() {
    if (!m_summary) return true;
    fputs(m_count ? "\n]\n" : "]\n", m_summary);
    bool ok = fflush(m_summary) == 0 && !ferror(m_summary);
    ok = fclose(m_summary) == 0 && ok;
    m_summary = nullptr;
    ok = ok && rename(m_summary_tmp.c_str(), m_o.summary.c_str()) == 0;
    if (!ok) unlink(m_summary_tmp.c_str());
    return ok;
  }

 private:
  const Options& m_o;
  std::vector<PowerUpRow>* m_rows;
  std::FILE* m_summary = nullptr;
  std::string m_summary_tmp;
  std::FILE* m_table = nullptr;
  std::deque<std::string> m_tail;
  size_t m_count = 0;
};

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// In a power-up's child in real time: the console text goes to the parent
// as it comes (a few times a second), not only with the next message.
void send_console_live(sim::Board& board) {
  static bool pending = false;
  static int64_t last = 0;
  board.uart(0).add_sink([](sim::usec, uint8_t) { pending = true; });
  board.add_realtime_poller([] {
    if (!pending) return;
    int64_t now = wall_us();
    if (now - last < 20000) return;
    last = now;
    pending = false;
    sim::host::post(kMsgConsoleFlush, std::string());
  });
}

// One run: the board and its world built in this (the parent) process, then
// power-up after power-up, each in a child.
class Run {
 public:
  Run(const Options& o, const Scenario& scenario, std::FILE* out, std::vector<PowerUpRow>* rows)
      : m_o(o), m_scenario(scenario), m_out(out), m_sink(o, rows) {}
  ~Run() {
    g_stop = &g_local_stop;
    g_local_stop.stop = m_control ? m_control->stop : g_local_stop.stop;
    if (m_uart_log) fclose(m_uart_log);
    if (m_console && m_console != m_out) fclose(m_console);
  }

  int execute() {
    std::string error;
    if (!open(&error)) {
      fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
      return 2;
    }
    int status = 0;
    for (int n = 1;; ++n) {
      if (stopping()) break;
      sim::WakeReason reason;
      if (!next_power_up(n, &reason)) break;
      PowerUpRow row = power_up(n, reason);
      record(row);
      if (stopping()) break;
      if (row.end == "limit" || row.end == "crash") {
        fprintf(m_console, "Power-up %d ended with '%s': the run stops.\n", n, row.end.c_str());
        status = 3;
        break;
      }
      if (n % kCheckpointEvery == 0) checkpoint();
    }
    if (stopping()) {
      // Cut like the battery's wire: the next run's first power-up comes
      // back with the power.
      m_st->has_run = 1;
      m_st->last_end = static_cast<uint8_t>(sim::PowerEnd::PowerCut);
      status = 130;
    }
    return finish(status);
  }

 private:
  // The network's state is written whole this often (power-ups), at the end
  // and when a run is interrupted.
  static constexpr int kCheckpointEvery = 1000;

  bool stopping() const { return m_control->stop != 0; }

  bool open(std::string* error) {
    // No fast bins: a power-up's first larger allocation would otherwise
    // consolidate every small free block left in the parent's heap, writing
    // (and so copying) pages all over it.
    mallopt(M_MXFAST, 0);
    // The terminal first: without one, nothing is touched.
    if (m_o.uart_pty && !m_pty.open(error)) return false;
    mkdir(m_o.state_dir.c_str(), 0700);
    m_control_region = sim::SharedRegion::anonymous(sizeof(StopControl));
    m_control = reinterpret_cast<StopControl*>(m_control_region.data());
    m_control->stop = g_local_stop.stop;
    g_stop = m_control;

    m_persist = std::make_unique<sim::Persistent>(path_in(m_o.state_dir, "board.bin"));
    if (!m_persist->valid()) return fail(m_persist->error(), error);
    m_st = &m_persist->get<SimState>("zarvik-sim");
    if (m_st->magic != kSimStateMagic) *m_st = SimState{kSimStateMagic, 0, 0, m_scenario.startEpochUs};
    m_board = std::make_unique<sim::Board>(*m_persist);
    m_chips = std::make_unique<sim::Chips>(*m_board);
    m_eep = std::make_unique<sim::Eeprom24xx256>(*m_board, path_in(m_o.state_dir, "eeprom.bin"));
    if (!m_eep->valid()) return fail(m_eep->error(), error);
    m_air = std::make_unique<sim::Air>(*m_board);
    m_radio = std::make_unique<sim::Sx1276>(*m_board, *m_air);
    if (!m_o.frames.empty() && !m_air->open_log(m_o.frames, error)) return false;

    m_server = std::make_unique<netserver::Server>(m_scenario.network, path_in(m_o.state_dir, "network.json"));
    if (!m_server->load(error)) return false;
    m_server->set_autosave(false);
    register_device();
    const netserver::Band* band = netserver::band_by_id(m_scenario.device.region);
    sim::GatewayConfig gw_config = sim::gateway_config(m_server->settings(), *band);
    m_gateway = std::make_unique<sim::Gateway>(*m_air, gw_config);

    m_runner = std::make_unique<sim::PowerUpRunner>(*m_board);
    m_runner->set_max_awake(m_o.max_awake);
    m_host = std::make_unique<sim::NetworkHost>(*m_server, gw_config);
    m_host->install(*m_runner);
    m_tech = std::make_unique<sim::Technician>(*m_board);
    m_tech->listen(*m_runner);
    m_meter = std::make_unique<sim::energy::Meter>(*m_board, *m_radio, *m_chips, *m_eep);
    sim::energy::Meter::listen(*m_runner, [this](const sim::energy::Report& e) { m_energy = e; });

    if (!m_sink.open(error)) return false;
    if (!m_o.uart_log.empty() && !(m_uart_log = fopen(m_o.uart_log.c_str(), "wb")))
      return fail(m_o.uart_log + ": cannot be written: " + strerror(errno), error);
    m_console = m_out;
    if (!m_o.console.empty() && !(m_console = fopen(m_o.console.c_str(), "w")))
      return fail(m_o.console + ": cannot be written: " + strerror(errno), error);
    m_console_tty = isatty(fileno(m_console)) != 0;
    if (!set_span(error)) return false;
    m_live = m_o.uart_pty || m_o.realtime;
    if (m_live) open_live();
    wire();
    m_run_start_wall = wall_us();
    m_run_start_world = m_board->now();
    return true;
  }

  static bool fail(const std::string& what, std::string* error) {
    *error = what;
    return false;
  }

  void register_device() {
    netserver::DeviceConfig dev;
    const Device& d = m_scenario.device;
    dev.dev_eui = d.devEUI;
    dev.join_eui = d.joinEUI;
    std::copy(d.appKey.begin(), d.appKey.end(), dev.app_key.begin());
    if (d.nwkKey) {
      netserver::Key k{};
      std::copy(d.nwkKey->begin(), d.nwkKey->end(), k.begin());
      dev.nwk_key = k;
    }
    dev.region = d.region;
    dev.sub_band = d.subBand;
    m_server->register_device(dev);
  }

  // The end of the span (world time), for --days and --until.
  bool set_span(std::string* error) {
    if (m_o.days > 0) {
      m_span_end = m_board->now() + static_cast<sim::usec>(m_o.days * 86400.0 * 1e6);
      m_span = true;
    } else if (!m_o.until.empty()) {
      int64_t epoch = 0;
      if (!parse_iso8601_utc(m_o.until, &epoch))
        return fail("--until: '" + m_o.until + "' is not an ISO 8601 UTC time", error);
      int64_t rel = epoch - m_st->start_epoch_us;
      m_span_end = rel > 0 ? static_cast<sim::usec>(rel) : 0;
      m_span = true;
    }
    return true;
  }

  // Real time, and UART0 on a pseudo-terminal whose path is shown at once.
  void open_live() {
    if (m_o.uart_pty) {
      m_pty.attach(*m_board, 0);
      fprintf(stderr, "zarvik-sim: UART0 is on %s\n", m_pty.path().c_str());
      fflush(stderr);
    }
    m_board->set_realtime(true);
  }

  void wire() {
    m_view = std::make_unique<ConsoleView>([this](const std::string& line) {
      if (m_console_tty) clear_progress();
      fputs(line.c_str(), m_console);
      fputc('\n', m_console);
      if (m_live) fflush(m_console);  // a live console is read as it comes
    });
    m_runner->on_uart([this](unsigned u, const std::string& bytes) {
      if (u != 0) return;
      if (m_uart_log) fwrite(bytes.data(), 1, bytes.size(), m_uart_log);
      m_view->feed(bytes);
    });
    m_runner->on_message(kMsgPowerUpReport, [this](const std::string& p) {
      m_report = decode(p);
      return std::string();
    });
    // In the child, as the power goes: what the power-up left behind.
    sim::Air& air = *m_air;
    sim::Board& board = *m_board;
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
          r.down.push_back(f.phy);
        }
      }
      for (const sim::I2cBus::Transfer& t : board.i2c(0).transfers())
        if (t.addr == 0x51 && !t.read && t.acked && t.bytes.size() >= 2 && t.bytes[0] == 0x0F) r.armed = t.bytes[1];
      sim::host::post(kMsgPowerUpReport, encode(r));
    });
  }

  // When and why the next power-up comes; false when the run ends here.
  bool next_power_up(int n, sim::WakeReason* reason) {
    if (!m_span && n > m_o.wakes) return false;
    *reason = sim::WakeReason::FirstPower;
    sim::usec t = m_board->now();
    if (m_st->has_run) {
      switch (static_cast<sim::PowerEnd>(m_st->last_end)) {
        case sim::PowerEnd::PowerOff:
          if (!m_board->next_wake(&t)) {
            fprintf(m_console, "The board will not be switched on again: nothing wakes it.\n");
            return false;
          }
          *reason = sim::WakeReason::Clock;
          break;
        case sim::PowerEnd::Watchdog:
          *reason = sim::WakeReason::Watchdog;
          break;
        default:
          *reason = sim::WakeReason::PowerRestored;
          break;
      }
    }
    if (m_span && t >= m_span_end) return false;
    m_board->set_world_time(t);
    return true;
  }

  // Sets the world up for power-up n: the plan's environment and faults, the
  // technician's script.
  void prepare(int n, const PowerUpPlan& plan) {
    apply_plan(plan, *m_chips, *m_eep, *m_radio, *m_board);
    m_tech->clear();
    bool provision = n == 1 && m_scenario.provision && !provisioned(*m_eep, m_scenario.device);
    if (provision) script_provisioning(*m_tech, m_scenario.device);
    if (plan.config)
      for (const ConsoleCommand& c : plan.console) {
        sim::ServiceCommand sc;
        sc.rw = c.rw;
        sc.code = c.command;
        sc.data = c.data;
        m_tech->add_command(sc);
      }
    if (provision || plan.config) m_tech->arm();
    m_report = EndReport{};
    m_energy.reset();
  }

  PowerUpRow power_up(int n, sim::WakeReason reason) {
    PowerUpPlan plan = m_scenario.plan(n);
    prepare(n, plan);
    if (m_o.uart_pty) m_pty.discard_input();  // typed while the board was off
    fprintf(m_console, "=== power-up %d · %s · %s ===\n", n,
            format_iso8601_utc(m_st->start_epoch_us + static_cast<int64_t>(m_board->now())).c_str(),
            sim::to_string(reason));
    int pir_ms = plan.pirHighMs;
    bool config_high = m_o.config_at == n;
    sim::Board& board = *m_board;
    StopControl* control = m_control;
    bool live = m_live;
    // A child that the interrupt ends leaves its pipe closed: the reply to
    // it fails instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
    sim::PowerUpResult r = m_runner->run(reason, zarvik_firmware_main, [&board, pir_ms, config_high, control, live] {
      // In the child: an interrupt is the parent's to handle.
      signal(SIGINT, SIG_DFL);
      control->child_pid = getpid();
      if (control->stop) _exit(1);
      if (pir_ms > 0) {
        board.gpio().drive(kPinPresence, sim::Drive::High);
        board.after(static_cast<sim::usec>(pir_ms) * 1000,
                    [&board] { board.gpio().drive(kPinPresence, sim::Drive::Low); });
      }
      if (config_high) board.gpio().drive(sim::Technician::kConfigPin, sim::Drive::High);
      if (live) send_console_live(board);
    });
    m_control->child_pid = 0;
    signal(SIGPIPE, SIG_DFL);
    m_view->flush();
    m_st->has_run = 1;
    m_st->last_end = static_cast<uint8_t>(r.end);

    PowerUpRow row;
    row.n = n;
    row.reason = sim::to_string(reason);
    // A power-up whose process the interrupt ended lost its power.
    row.end = sim::to_string(r.end == sim::PowerEnd::Crash && stopping() ? sim::PowerEnd::PowerCut : r.end);
    row.start_us = static_cast<int64_t>(r.start_us);
    row.awake_us = static_cast<int64_t>(r.awake_us);
    bool timer_on = (m_chips->rtc.read(0x0E) & 0x80) != 0;
    if (timer_on && m_report.armed >= 0) row.armed_minutes = m_report.armed;
    row.output_line = m_report.output_line;
    row.joins = m_report.joins;
    row.uplinks = m_report.uplinks;
    for (const std::vector<uint8_t>& f : m_report.down)
      if (auto p = downlink_payload(*m_server, m_scenario.device.devEUI, f)) row.downlink = p;
    if (m_energy) {
      auto mC = [](double v) { return std::round(v * 1000.0) / 1000.0; };
      row.charge_mC = mC(m_energy->charge_mC);
      row.charge_breakdown = nlohmann::json::object();
      for (size_t p = 0; p < m_energy->phase_mC.size(); ++p)
        row.charge_breakdown[sim::energy::to_string(static_cast<sim::energy::Phase>(p))] = mC(m_energy->phase_mC[p]);
      row.awake_floor_us = static_cast<int64_t>(m_energy->floor_us);
    }
    return row;
  }

  void record(const PowerUpRow& row) {
    m_sink.add(row, m_st->start_epoch_us);
    if (row.charge_mC)
      m_tally.add(static_cast<sim::usec>(row.start_us), static_cast<sim::usec>(row.awake_us), *row.charge_mC);
    ++m_done;
    show_progress(false);
  }

  void checkpoint() {
    std::string error;
    if (!m_server->save(&error)) fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
  }

  // "2026-03-01T10:15:00Z  1234 power-ups  812/s  (40 %)", at most a few
  // times a second, on a terminal only.
  void show_progress(bool force) {
    if (!m_o.progress) return;
    int64_t now = wall_us();
    if (!force && now - m_progress_wall < 250000) return;
    m_progress_wall = now;
    double secs = static_cast<double>(now - m_run_start_wall) / 1e6;
    double rate = secs > 0 ? static_cast<double>(m_done) / secs : 0;
    std::string share;
    if (m_span && m_span_end > m_run_start_world) {
      double f =
          static_cast<double>(m_board->now() - m_run_start_world) / static_cast<double>(m_span_end - m_run_start_world);
      char b[32];
      snprintf(b, sizeof b, "  (%.0f %%)", 100.0 * (f > 1 ? 1 : f));
      share = b;
    }
    fflush(m_console);
    fprintf(stderr, "\r%s  %llu power-ups  %.0f/s%s\033[K",
            format_iso8601_utc(m_st->start_epoch_us + static_cast<int64_t>(m_board->now())).c_str(),
            static_cast<unsigned long long>(m_done), rate, share.c_str());
    fflush(stderr);
    m_progress_shown = true;
  }

  void clear_progress() {
    if (!m_progress_shown) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    m_progress_shown = false;
  }

  int finish(int status) {
    clear_progress();
    fflush(m_console);
    if (m_uart_log) fflush(m_uart_log);
    m_persist->sync();
    m_eep->sync();
    checkpoint();
    m_sink.print_table(m_out);
    print_energy();
    fflush(m_out);
    if (!m_sink.finish_summary()) fprintf(stderr, "zarvik-sim: %s: cannot be written\n", m_o.summary.c_str());
    if (status == 130)
      fprintf(stderr, "zarvik-sim: interrupted: stopped as a power cut; the next run goes on from here\n");
    return status;
  }

  // The run's charge per day, the board off between power-ups included, and
  // the battery life it implies.
  void print_energy() {
    if (m_tally.empty()) return;
    sim::usec end = 0;
    if (!m_board->next_wake(&end)) end = 0;
    double capacity = m_scenario.batteryCapacitymAh.value_or(0);
    sim::energy::RunEnergy e = m_tally.result(end, capacity);
    fprintf(m_out, "Energy: %.1f mC over %.0f s (board off: %.1f uA), %.1f C per day", e.total_mC, e.span_s,
            sim::energy::off_mA() * 1000.0, e.mC_per_day / 1000.0);
    if (e.battery_days > 0) fprintf(m_out, "; a %.0f mAh battery lasts %.0f days", capacity, e.battery_days);
    fprintf(m_out, ".\n");
  }

  const Options& m_o;
  const Scenario& m_scenario;
  std::FILE* m_out;
  RowSink m_sink;
  sim::SharedRegion m_control_region;
  StopControl* m_control = nullptr;
  std::unique_ptr<sim::Persistent> m_persist;
  SimState* m_st = nullptr;
  std::unique_ptr<sim::Board> m_board;
  std::unique_ptr<sim::Chips> m_chips;
  std::unique_ptr<sim::Eeprom24xx256> m_eep;
  std::unique_ptr<sim::Air> m_air;
  std::unique_ptr<sim::Sx1276> m_radio;
  std::unique_ptr<netserver::Server> m_server;
  std::unique_ptr<sim::Gateway> m_gateway;
  std::unique_ptr<sim::PowerUpRunner> m_runner;
  std::unique_ptr<sim::NetworkHost> m_host;
  std::unique_ptr<sim::Technician> m_tech;
  std::unique_ptr<ConsoleView> m_view;
  sim::UartPty m_pty;
  std::FILE* m_uart_log = nullptr;
  std::FILE* m_console = nullptr;
  bool m_console_tty = false;
  bool m_live = false;
  EndReport m_report;
  std::unique_ptr<sim::energy::Meter> m_meter;  // after the models: goes first
  std::optional<sim::energy::Report> m_energy;
  sim::energy::RunTally m_tally;
  bool m_span = false;
  sim::usec m_span_end = 0;
  uint64_t m_done = 0;
  int64_t m_run_start_wall = 0, m_progress_wall = 0;
  sim::usec m_run_start_world = 0;
  bool m_progress_shown = false;
};

}  // namespace

nlohmann::json PowerUpRow::to_json() const {
  nlohmann::json j = {{"n", n},     {"reason", reason},           {"start_us", start_us}, {"awake_us", awake_us},
                      {"end", end}, {"output_line", output_line}, {"joins", joins},       {"uplinks", uplinks}};
  j["armed_minutes"] = armed_minutes ? nlohmann::json(*armed_minutes) : nlohmann::json(nullptr);
  j["downlink"] =
      downlink ? nlohmann::json{{"port", downlink->first}, {"hex", downlink->second}} : nlohmann::json(nullptr);
  j["charge_mC"] = charge_mC ? nlohmann::json(*charge_mC) : nlohmann::json(nullptr);
  j["charge_breakdown"] = charge_breakdown;
  j["awake_floor_us"] = awake_floor_us ? nlohmann::json(*awake_floor_us) : nlohmann::json(nullptr);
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
  if (o.days < 0 || (o.days > 0 && o.days * 86400.0 * 1e6 > 9e18)) {
    *error = "--days: must be a positive number of days";
    return false;
  }
  int64_t until = 0;
  if (!o.until.empty() && !parse_iso8601_utc(o.until, &until)) {
    *error = "--until: '" + o.until + "' is not an ISO 8601 UTC time such as 2026-02-01T00:00:00Z";
    return false;
  }
  if (o.days > 0 && !o.until.empty()) {
    *error = "--days and --until: give one of them";
    return false;
  }
  if (o.tail < -1) {
    *error = "--tail: must be 0 or more";
    return false;
  }
  if (o.config_at < 0) {
    *error = "--config-at: must be a power-up number from 1";
    return false;
  }
  if (o.scenario_path.empty()) {
    if (!Scenario::parse(Scenario::demo(), scenario, error)) return false;
  } else if (!Scenario::load(o.scenario_path, scenario, error)) {
    return false;
  }
  struct stat st {};
  if (stat(o.state_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *error = o.state_dir + ": is not a folder";
      return false;
    }
    std::string img = path_in(o.state_dir, "eeprom.bin");
    struct stat is {};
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
  for (const std::string* p : {&o.uart_log, &o.frames, &o.summary, &o.console})
    if (!writable(*p, error)) return false;
  return true;
}

int run(const Options& o, const Scenario& scenario, std::FILE* out, std::vector<PowerUpRow>* rows) {
  Run r(o, scenario, out, rows);
  return r.execute();
}

void request_stop() {
  StopControl* c = g_stop;
  c->stop = 1;
  pid_t child = c->child_pid;
  if (child > 0) kill(child, SIGKILL);
}

bool stop_requested() { return g_stop->stop != 0; }

void clear_stop() {
  g_local_stop.stop = 0;
  g_stop->stop = 0;
}

}  // namespace zsim
