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
#include "sim/chips/chips.h"
#include "sim/console/pty.h"
#include "sim/eeprom.h"
#include "sim/energy.h"
#include "sim/sx1276.h"
#include "world/forked_host.h"
#include "world/technician.h"
#include "world/world.h"

int zarvik_firmware_main();

namespace zsim {

namespace {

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
  eep.faults().cut = f.eepromPowerCutLeaves == "untouched" ? sim::Eeprom24xx256::Cut::Untouched
                     : f.eepromPowerCutLeaves == "torn"    ? sim::Eeprom24xx256::Cut::Torn
                                                           : sim::Eeprom24xx256::Cut::Complete;
  eep.faults().torn_bytes = static_cast<unsigned>(std::max(0, f.eepromPowerCutTornBytes));
  board.i2c(0).faults(eep.address()).absent = f.eeprom.absent;
  radio.set_absent(f.radio.absent);
}

// Whether the EEPROM already holds this identity and every other field the
// node needs to join (region, sub-band): then no provisioning. A session cut
// short by a power cut leaves some of them unset, and is done again.
bool provisioned(const sim::Eeprom24xx256& eep, const Device& d) {
  nlohmann::json j = zarvik_eeprom::decode(eep.bytes(), zarvik_eeprom::Options{true, false});
  if (!j.value("formatted", false) || !j["controlBlock"].is_object()) return false;
  const nlohmann::json& cb = j["controlBlock"];
  return cb.value("devEUI", "") == netserver::eui_to_string(d.devEUI) &&
         cb.value("joinEUI", "") == netserver::eui_to_string(d.joinEUI) &&
         cb.value("appKey", "") == netserver::to_hex(d.appKey.data(), d.appKey.size()) &&
         cb.value("lorawanRegionID", 0xFF) != 0xFF && cb.value("lorawanSubBand", 0xFF) != 0xFF;
}

void script_provisioning(world::Technician& tech, const Device& d) {
  tech.add_command(world::ServiceCommand::write(2, be_bytes(d.joinEUI)));
  tech.add_command(world::ServiceCommand::write(3, be_bytes(d.devEUI)));
  tech.add_command(world::ServiceCommand::write(4, std::vector<uint8_t>(d.appKey.begin(), d.appKey.end())));
  if (d.nwkKey)
    tech.add_command(world::ServiceCommand::write(5, std::vector<uint8_t>(d.nwkKey->begin(), d.nwkKey->end())));
  if (d.serial)
    tech.add_command(world::ServiceCommand::write(6, std::vector<uint8_t>(d.serial->begin(), d.serial->end())));
  tech.add_command(world::ServiceCommand::write(7, {d.region}));
  tech.add_command(world::ServiceCommand::write(8, {d.subBand}));
  tech.add_command(world::ServiceCommand::write(1, {d.sleepMinutes}));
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

// The network's view of the scenario's device.
netserver::DeviceConfig device_config(const Device& d) {
  netserver::DeviceConfig dev;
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
  return dev;
}

// The technician's script for a power-up: the provisioning of a node that is
// not (or not fully) provisioned, the plan's console commands.
void script_technician(world::World& w, const Scenario& scenario, const PowerUpPlan& plan) {
  world::Technician& tech = w.technician();
  tech.clear();
  bool provision = scenario.provision && !provisioned(w.eeprom(), scenario.device);
  if (provision) script_provisioning(tech, scenario.device);
  if (plan.config)
    for (const ConsoleCommand& c : plan.console) {
      world::ServiceCommand sc;
      sc.rw = c.rw;
      sc.code = c.command;
      sc.data = c.data;
      tech.add_command(sc);
    }
  if (provision || plan.config) tech.arm();
}

// A table row from what the power-up did.
PowerUpRow make_row(int n, const world::PowerUpRecord& r, bool stopped) {
  PowerUpRow row;
  row.n = n;
  row.reason = sim::to_string(r.reason);
  // A power-up whose process the interrupt ended lost its power.
  row.end = sim::to_string(r.end == sim::PowerEnd::Crash && stopped ? sim::PowerEnd::PowerCut : r.end);
  row.start_us = static_cast<int64_t>(r.start_us);
  row.awake_us = static_cast<int64_t>(r.awake_us);
  if (r.application_downlink)
    row.downlink = std::make_pair(r.application_downlink->first, netserver::to_hex(r.application_downlink->second));
  if (!r.seen) return row;
  const world::EndObservation& o = *r.seen;
  if (o.armed_minutes >= 0) row.armed_minutes = o.armed_minutes;
  row.output_line = o.output_line;
  row.joins = o.joins;
  row.uplinks = o.uplinks;
  auto mC = [](double v) { return std::round(v * 1000.0) / 1000.0; };
  row.charge_mC = mC(o.energy.charge_mC);
  row.charge_breakdown = nlohmann::json::object();
  for (size_t p = 0; p < o.energy.phase_mC.size(); ++p)
    row.charge_breakdown[sim::energy::to_string(static_cast<sim::energy::Phase>(p))] = mC(o.energy.phase_mC[p]);
  row.awake_floor_us = static_cast<int64_t>(o.awake_floor_us);
  return row;
}

// One run: the world built in this (the parent) process, then power-up
// after power-up, each in a child.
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
      world::NextPowerUp next;
      if (!next_power_up(n, &next)) break;
      PowerUpRow row = power_up(n, next);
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
      m_world->cut_power();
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
    m_control_region = sim::SharedRegion::anonymous(sizeof(StopControl));
    m_control = reinterpret_cast<StopControl*>(m_control_region.data());
    m_control->stop = g_local_stop.stop;
    g_stop = m_control;

    world::Config c;
    c.state_dir = m_o.state_dir;
    c.network = m_scenario.network;
    c.devices = {device_config(m_scenario.device)};
    c.start_epoch_us = m_scenario.startEpochUs;
    c.frames_log = m_o.frames;
    c.max_awake = m_o.max_awake;
    c.firmware = [] { zarvik_firmware_main(); };
    m_world = world::World::open(c, error);
    if (!m_world) return false;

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
    m_run_start_world = m_world->now();
    return true;
  }

  static bool fail(const std::string& what, std::string* error) {
    *error = what;
    return false;
  }

  // The end of the span (world time), for --days and --until.
  bool set_span(std::string* error) {
    if (m_o.days > 0) {
      m_span_end = m_world->now() + static_cast<sim::usec>(m_o.days * 86400.0 * 1e6);
      m_span = true;
    } else if (!m_o.until.empty()) {
      int64_t epoch = 0;
      if (!parse_iso8601_utc(m_o.until, &epoch))
        return fail("--until: '" + m_o.until + "' is not an ISO 8601 UTC time", error);
      int64_t rel = epoch - m_world->start_epoch_us();
      m_span_end = rel > 0 ? static_cast<sim::usec>(rel) : 0;
      m_span = true;
    }
    return true;
  }

  // Real time, and UART0 on a pseudo-terminal whose path is shown at once.
  void open_live() {
    if (m_o.uart_pty) {
      m_pty.attach(m_world->board(), 0);
      fprintf(stderr, "zarvik-sim: UART0 is on %s\n", m_pty.path().c_str());
      fflush(stderr);
    }
    m_world->board().set_realtime(true);
    m_world->forked_host().set_live(true);
  }

  void wire() {
    m_view = std::make_unique<ConsoleView>([this](const std::string& line) {
      if (m_console_tty) clear_progress();
      fputs(line.c_str(), m_console);
      fputc('\n', m_console);
      if (m_live) fflush(m_console);  // a live console is read as it comes
    });
    world::ForkedHost& host = m_world->forked_host();
    host.on_console([this](const std::string& bytes) {
      if (m_uart_log) fwrite(bytes.data(), 1, bytes.size(), m_uart_log);
      m_view->feed(bytes);
    });
    StopControl* control = m_control;
    host.set_child_setup([control] {
      // In the child: an interrupt is the parent's to handle.
      signal(SIGINT, SIG_DFL);
      control->child_pid = getpid();
      if (control->stop) _exit(1);
    });
  }

  // When and why the next power-up comes; false when the run ends here.
  bool next_power_up(int n, world::NextPowerUp* next) {
    if (!m_span && n > m_o.wakes) return false;
    if (!m_world->next_power_up(next)) {
      fprintf(m_console, "The board will not be switched on again: nothing wakes it.\n");
      return false;
    }
    return !(m_span && next->at >= m_span_end);
  }

  PowerUpRow power_up(int n, const world::NextPowerUp& next) {
    PowerUpPlan plan = m_scenario.plan(n);
    apply_plan(plan, m_world->chips(), m_world->eeprom(), m_world->radio(), m_world->board());
    script_technician(*m_world, m_scenario, plan);
    if (m_o.uart_pty) m_pty.discard_input();  // typed while the board was off
    fprintf(m_console, "=== power-up %d · %s · %s ===\n", n,
            format_iso8601_utc(m_world->start_epoch_us() + static_cast<int64_t>(next.at)).c_str(),
            sim::to_string(next.reason));
    world::Inputs inputs;
    inputs.presence_high_us = static_cast<sim::usec>(plan.pirHighMs > 0 ? plan.pirHighMs : 0) * 1000;
    inputs.config_request = m_o.config_at == n;
    // A child that the interrupt ends leaves its pipe closed: the reply to
    // it fails instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
    world::PowerUpRecord r = m_world->run(next, inputs);
    m_control->child_pid = 0;
    signal(SIGPIPE, SIG_DFL);
    m_view->flush();
    return make_row(n, r, stopping());
  }

  void record(const PowerUpRow& row) {
    m_sink.add(row, m_world->start_epoch_us());
    if (row.charge_mC)
      m_tally.add(static_cast<sim::usec>(row.start_us), static_cast<sim::usec>(row.awake_us), *row.charge_mC);
    ++m_done;
    show_progress(false);
  }

  void checkpoint() {
    std::string error;
    if (!m_world->server().save(&error)) fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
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
          static_cast<double>(m_world->now() - m_run_start_world) / static_cast<double>(m_span_end - m_run_start_world);
      char b[32];
      snprintf(b, sizeof b, "  (%.0f %%)", 100.0 * (f > 1 ? 1 : f));
      share = b;
    }
    fflush(m_console);
    fprintf(stderr, "\r%s  %llu power-ups  %.0f/s%s\033[K",
            format_iso8601_utc(m_world->start_epoch_us() + static_cast<int64_t>(m_world->now())).c_str(),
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
    std::string error;
    if (!m_world->save(&error)) fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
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
    if (!m_world->board().next_wake(&end)) end = 0;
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
  std::unique_ptr<world::World> m_world;
  std::unique_ptr<ConsoleView> m_view;
  sim::UartPty m_pty;
  std::FILE* m_uart_log = nullptr;
  std::FILE* m_console = nullptr;
  bool m_console_tty = false;
  bool m_live = false;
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
