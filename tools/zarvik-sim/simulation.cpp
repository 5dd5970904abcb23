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
#include <iterator>
#include <memory>

#include "board_network.h"
#include "console_view.h"
#include "events_file.h"
#include "living_run.h"
#include "outputs.h"
#include "support/write_file.h"
#include "translation.h"
#include "world/console_pty.h"
#include "world/forked_host.h"
#include "world/rp2040_host.h"
#include "world/world.h"

int zarvik_firmware_main();

namespace zsim {

namespace {

std::string path_in(const std::string& dir, const char* name) { return dir + "/" + name; }


// Written once, between power-ups, by the parent; read by the signal handler
// and, through shared memory, by the power-up's child.
struct StopControl {
  volatile sig_atomic_t stop;       // a stop was requested
  volatile sig_atomic_t child_pid;  // the power-up under way, 0: none
};
StopControl g_local_stop{};
StopControl* volatile g_stop = &g_local_stop;

// "20s", "15m", "24h": the way --max-awake is typed.
std::string duration_text(sim::usec us) {
  uint64_t s = us / 1000000;
  if (us % 1000000 != 0) {
    char b[32];
    snprintf(b, sizeof b, "%.6gs", static_cast<double>(us) / 1e6);
    return b;
  }
  if (s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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
    // The tool's own outputs before the world: one that cannot be opened
    // leaves the state folder as it was.
    if (!m_sink.open(&error)) {
      fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
      return 2;
    }
    if (until_before_new_world()) return nothing_to_run();
    struct stat st {};
    const bool folder_existed = stat(m_o.state_dir.c_str(), &st) == 0;
    if (!open(&error)) {
      if (!folder_existed) forget_new_folder();
      fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
      return 2;
    }
    if (m_span && m_span_end <= m_world->now()) {
      fprintf(stderr, "zarvik-sim: --until %s: nothing to run (the node's world is at %s)\n", m_o.until.c_str(),
              format_iso8601_utc(m_world->start_epoch_us() + static_cast<int64_t>(m_world->now())).c_str());
      return nothing_to_run();
    }
    if (m_resumed) say_resumed();
    int status = 0;
    for (int n = 1;; ++n) {
      if (stopping()) break;
      world::NextPowerUp next;
      if (!next_power_up(n, &next)) break;
      if (m_track && !pass_off(&next)) break;
      PowerUpRow row = power_up(n, next);
      record(row);
      if (stopping()) break;
      if (lost_state()) {
        status = 4;
        break;
      }
      if (row.end == "limit" || row.end == "crash") {
        fprintf(m_console, "Power-up %d ended with '%s': the run stops.\n", n, row.end.c_str());
        m_stopped_at = n;
        m_stopped_why = row.end;
        status = 3;
        break;
      }
    }
    if (stopping()) {
      // Cut like the battery's wire: the next run's first power-up comes
      // back with the power. Before the first power-up nothing was cut.
      if (m_done > 0) m_world->cut_power();
      status = 130;
    }
    return finish(status);
  }

 private:
  bool stopping() const { return m_control->stop != 0; }

  // A span with no power-up in it: the summary is an empty array, and no
  // table is printed.
  int nothing_to_run() {
    if (!m_o.summary.empty() && !m_sink.finish_summary()) {
      fprintf(stderr, "zarvik-sim: %s: cannot be written\n", m_o.summary.c_str());
      return 2;
    }
    return 0;
  }

  // An --until at or before the start of a folder that holds no world yet:
  // said, and nothing is created.
  bool until_before_new_world() const {
    int64_t until = 0;
    struct stat st {};
    if (m_o.until.empty() || !parse_iso8601_utc(m_o.until, &until)) return false;
    if (stat(path_in(m_o.state_dir, "board.bin").c_str(), &st) == 0 || until > m_scenario.startEpochUs) return false;
    fprintf(stderr, "zarvik-sim: --until %s: nothing to run (the scenario starts at %s)\n", m_o.until.c_str(),
            format_iso8601_utc(m_scenario.startEpochUs).c_str());
    return true;
  }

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

    // A live console's pseudo-terminal and pacing are set up on this
    // process's board: its power-ups are forked from here.
    m_live = m_o.uart_pty || m_o.realtime;
    world::Config c;
    if (!world_config(&c, error)) return false;
    m_world = world::World::open(c, error);
    if (!m_world) return false;
    m_resumed = m_world->board().power_ups() > 0;
    if (m_o.cpu == "rp2040") {
      m_rp2040 = std::make_unique<world::Rp2040Host>(m_world->forked_host(), rp2040_setup(m_o));
      m_world->set_driver(m_rp2040.get());
    }

    if (!open_outputs(error)) return false;
    if (!set_span(error)) return false;
    if (m_live) open_live();
    wire();
    m_run_start_wall = wall_us();
    m_run_start_world = m_world->now();
    return true;
  }

  // The world's configuration: the state folder, the scenario's network and
  // device, the outputs the world writes, how power-ups start.
  bool world_config(world::Config* c, std::string* error) {
    c->state_dir = m_o.state_dir;
    c->reset = m_o.reset;
    c->network = m_scenario.network;
    c->devices = {device_config(m_scenario.device)};
    c->start_epoch_us = m_scenario.startEpochUs;
    c->frames_log = m_o.frames;
    c->capture = m_o.pcap;
    c->max_awake = m_o.max_awake;
    c->firmware = [] { zarvik_firmware_main(); };
    c->prepare = [this](world::World& w, uint64_t n) {
      return prepare_power_up(w, m_scenario, static_cast<int>(n), m_o.config_at);
    };
    // The emulated chip's power-ups run the chip's link in the child, not
    // the host-built firmware a fork server was given.
    c->fork_server = !m_live && m_o.cpu != "rp2040";
    StopControl* control = m_control;
    void (*in_child)() = m_o.in_child;
    c->living = m_scenario.living;
    if (!gateway_udp_config(m_o.gateway_udp, &c->udp, error)) return false;
    c->child_setup = [control, in_child] {
      if (in_child) in_child();
      // In the child: an interrupt is the parent's to handle.
      signal(SIGINT, SIG_DFL);
      control->child_pid = getpid();
      if (control->stop) _exit(1);
    };
    // With an external network server the node's session is that server's.
    if (!c->udp)
      c->agree = [this](const std::vector<netserver::DeviceState>& known, std::string* why) {
        return board_agrees(m_o.state_dir, known, m_o.new_network, why);
      };
    return true;
  }

  // The run's own outputs: the time series, the network's events, the UART
  // log and the console.
  bool open_outputs(std::string* error) {
    if (m_scenario.living) {
      m_track = std::make_unique<LivingTrack>(m_o, m_world->start_epoch_us());
      if (!m_track->open(m_resumed, error)) return false;
    }
    if (!m_o.events.empty()) {
      if (!m_events.open(m_o.events, error)) return false;
      const int64_t epoch = m_world->start_epoch_us();
      m_world->server().add_observer([this, epoch](const netserver::Event& e) {
        if (e.decision()) m_events.write(e, epoch);
      });
    }
    if (!m_o.uart_log.empty() && !(m_uart_log = fopen(m_o.uart_log.c_str(), "wb")))
      return fail(m_o.uart_log + ": cannot be written: " + strerror(errno), error);
    m_console = m_out;
    if (!m_o.console.empty() && !(m_console = fopen(m_o.console.c_str(), "w")))
      return fail(m_o.console + ": cannot be written: " + strerror(errno), error);
    // Buffered whole between power-ups, so that a failed write is seen at
    // the flush, with its reason.
    for (std::FILE* f : {m_uart_log, m_console})
      if (f != nullptr && f != m_out) setvbuf(f, nullptr, _IOFBF, 1 << 20);
    m_console_tty = isatty(fileno(m_console)) != 0;
    return true;
  }

  // The run's own stdio outputs (UART log, console file) are flushed after
  // every power-up: the first write that did not reach its file is kept with
  // the system's reason, and the run stops as for any lost output.
  void flush_output(std::FILE* f, const std::string& path) {
    if (f == nullptr || f == m_out || !m_output_error.empty()) return;
    errno = 0;
    if (fflush(f) != 0 || ferror(f)) m_output_error = path + ": cannot be written: " + strerror(errno != 0 ? errno : EIO);
  }

  bool close_output(std::FILE** f, const std::string& path) {
    if (*f == nullptr || *f == m_out) return true;
    flush_output(*f, path);
    if (fclose(*f) != 0 && m_output_error.empty()) m_output_error = path + ": cannot be written: " + strerror(errno);
    *f = nullptr;
    return m_output_error.empty();
  }

  // A state folder made by a run that then failed to start goes again, with
  // the files the world made in it: the run leaves nothing behind.
  void forget_new_folder() {
    m_rp2040.reset();
    m_world.reset();
    std::string ignored;
    world::remove_state(m_o.state_dir, &ignored);
    unlink(path_in(m_o.state_dir, world::kLockFile).c_str());
    rmdir(m_o.state_dir.c_str());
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
      m_pty.attach(*m_world);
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
  }

  // A folder that an earlier run left: where its world stands and what this
  // run adds to it.
  void say_resumed() {
    const int64_t epoch = m_world->start_epoch_us();
    std::string what;
    if (m_o.days > 0) {
      char d[32];
      snprintf(d, sizeof d, "%g", m_o.days);
      what = std::string("; --days ") + d + " runs " + d + " more days, to " +
             format_iso8601_utc(epoch + static_cast<int64_t>(m_span_end));
    } else if (m_o.until.empty()) {
      what = "; " + std::to_string(m_o.wakes) + " more power-ups";
    }
    if (m_track && m_track->appending()) what += "; the time series goes on in " + m_o.timeseries;
    fprintf(m_console, "Resuming the node of %s at %s%s.\n", m_o.state_dir.c_str(),
            format_iso8601_utc(epoch + static_cast<int64_t>(m_world->now())).c_str(), what.c_str());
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
    if (m_o.uart_pty) m_pty.discard_input();  // typed while the board was off
    fprintf(m_console, "=== power-up %d · %s · %s ===\n", n,
            format_iso8601_utc(m_world->start_epoch_us() + static_cast<int64_t>(next.at)).c_str(),
            sim::to_string(next.reason));
    // A child that the interrupt ends leaves its pipe closed: the reply to
    // it fails instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
    world::PowerUpRecord r = m_world->run(next, static_cast<uint64_t>(n));
    if (m_o.after_power_up) m_o.after_power_up(n, r, *m_world);
    m_control->child_pid = 0;
    signal(SIGPIPE, SIG_DFL);
    m_view->flush();
    PowerUpRow row = make_row(n, r, stopping());
    if (m_track) m_track->after(*m_world, r, row);
    if (row.end == "brown-out")
      fprintf(m_console, "=== brown-out · %s · the battery ran empty while the board was on ===\n",
              format_iso8601_utc(m_world->start_epoch_us() + static_cast<int64_t>(r.start_us + r.awake_us)).c_str());
    return row;
  }

  // The board off until the next power-up, in changing surroundings: a
  // battery that runs empty costs the wake (its row) and brings a
  // power-restored power-up once the sun has charged it. False when the
  // run ends first.
  bool pass_off(world::NextPowerUp* next) {
    constexpr sim::usec kNoRecoveryAfter = 366ull * 86400 * 1000000;
    sim::usec limit = m_span ? m_span_end : m_world->now() + kNoRecoveryAfter;
    PowerUpRow missed;
    LivingTrack::Off off = m_track->pass_off(*m_world, next, limit, &missed);
    if (off == LivingTrack::Off::Ready) return true;
    if (!missed.end.empty()) {
      fprintf(m_console, "=== missed wake · %s · the battery is empty ===\n",
              format_iso8601_utc(m_world->start_epoch_us() + missed.start_us).c_str());
      m_sink.add(missed, m_world->start_epoch_us());
    }
    if (off == LivingTrack::Off::Ended) {
      if (!m_span) fprintf(m_console, "The battery does not recover: the run stops.\n");
      return false;
    }
    return !(m_span && next->at >= m_span_end);
  }

  void record(const PowerUpRow& row) {
    m_sink.add(row, m_world->start_epoch_us());
    if (row.charge_mC)
      m_tally.add(static_cast<sim::usec>(row.start_us), static_cast<sim::usec>(row.awake_us), *row.charge_mC);
    ++m_done;
    show_progress(false);
  }

  // The network's database or the events file could not be written: said
  // once, and the run stops (going on would lose more).
  bool lost_state() {
    const std::string& net = m_world->server().store_error();
    const std::string& ev = m_events.error();
    const bool others = support::failed_writes() != m_failed_writes;  // said where they failed
    flush_output(m_uart_log, m_o.uart_log);
    flush_output(m_console, m_o.console);
    const std::string& out = m_output_error;
    if (net.empty() && ev.empty() && out.empty() && !others) return false;
    if (!m_lost_said) {
      clear_progress();
      if (!net.empty()) fprintf(stderr, "zarvik-sim: %s\n", net.c_str());
      if (!ev.empty()) fprintf(stderr, "zarvik-sim: %s\n", ev.c_str());
      if (!out.empty()) fprintf(stderr, "zarvik-sim: %s\n", out.c_str());
      fprintf(m_console, "The state or an output could not be written: the run stops.\n");
      m_lost_said = true;
    }
    return true;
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
    if (lost_state()) {
      status = 4;
    } else if (!m_world->save(&error)) {
      fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
      status = 4;
    }
    m_sink.print_table(m_out);
    print_energy();
    if (m_track) {
      const world::World& w = *m_world;
      const double now_soc = w.living()->soc_pct(w.battery().charge_mAh);
      fprintf(m_out, "Battery: %.1f %% at the start, %.1f %% at the end (%.3f V open-circuit); missed wakes: %d.\n",
              m_track->start_soc() < 0 ? now_soc : m_track->start_soc(), now_soc,
              w.living()->ocv(w.living()->soc_pct(w.battery().charge_mAh)), m_track->missed());
      fputs(m_track->report(w).c_str(), m_out);
      if (!m_track->finish(w, &error)) {
        fprintf(stderr, "zarvik-sim: %s\n", error.c_str());
        if (status == 0) status = 4;
      }
    }
    fflush(m_out);
    if (!m_sink.finish_summary()) {
      fprintf(stderr, "zarvik-sim: %s: cannot be written: %s\n", m_o.summary.c_str(), strerror(errno));
      if (status == 0 || status == 130) status = 4;
    }
    if (fflush(m_out) != 0 || ferror(m_out)) {
      fprintf(stderr, "zarvik-sim: the table could not be written: %s\n", strerror(errno));
      if (status == 0) status = 4;
    }
    const bool said = !m_output_error.empty();
    if ((!close_output(&m_uart_log, m_o.uart_log) || !close_output(&m_console, m_o.console)) && !said) {
      fprintf(stderr, "zarvik-sim: %s\n", m_output_error.c_str());
      if (status == 0) status = 4;
    }
    if (status == 130)
      fprintf(stderr, "zarvik-sim: interrupted: stopped as a power cut; the next run goes on from here\n");
    if (status == 3)
      fprintf(stderr, "zarvik-sim: power-up %d %s: the run stopped there\n", m_stopped_at,
              m_stopped_why == "limit" ? ("was still awake after --max-awake " + duration_text(m_o.max_awake)).c_str()
                                       : "crashed (its process died)");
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
    // A figure of the load alone: no sun, no charger, a full cell.
    if (e.battery_days > 0)
      fprintf(m_out, "; a full %.0f mAh battery lasts %.0f days at this rate without charging", capacity,
              e.battery_days);
    fprintf(m_out, ".\n");
  }

  const Options& m_o;
  const Scenario& m_scenario;
  std::FILE* m_out;
  RowSink m_sink;
  sim::SharedRegion m_control_region;
  StopControl* m_control = nullptr;
  std::unique_ptr<world::World> m_world;
  std::unique_ptr<world::Rp2040Host> m_rp2040;
  std::unique_ptr<ConsoleView> m_view;
  std::unique_ptr<LivingTrack> m_track;
  world::ConsolePty m_pty;
  std::FILE* m_uart_log = nullptr;
  std::string m_output_error;  // the first write to the UART log or console file that failed
  std::FILE* m_console = nullptr;
  bool m_console_tty = false;
  bool m_live = false;
  sim::energy::RunTally m_tally;
  EventsFile m_events;
  unsigned m_failed_writes = support::failed_writes();  // before this run
  bool m_lost_said = false;
  bool m_span = false;
  bool m_resumed = false;  // the state folder goes on from an earlier run
  sim::usec m_span_end = 0;
  uint64_t m_done = 0;
  int64_t m_run_start_wall = 0, m_progress_wall = 0;
  sim::usec m_run_start_world = 0;
  bool m_progress_shown = false;
  int m_stopped_at = 0;  // the power-up that ended with limit or crash
  std::string m_stopped_why;
};

}  // namespace

nlohmann::json PowerUpRow::to_json() const {
  nlohmann::json j = {{"n", n > 0 ? nlohmann::json(n) : nlohmann::json(nullptr)},     {"reason", reason},           {"start_us", start_us}, {"awake_us", awake_us},
                      {"end", end}, {"output_line", output_line}, {"joins", joins},       {"uplinks", uplinks}};
  j["network"] = network;
  j["armed_minutes"] = armed_minutes ? nlohmann::json(*armed_minutes) : nlohmann::json(nullptr);
  j["downlink"] =
      downlink ? nlohmann::json{{"port", downlink->first}, {"hex", downlink->second}} : nlohmann::json(nullptr);
  j["charge_mC"] = charge_mC ? nlohmann::json(*charge_mC) : nlohmann::json(nullptr);
  j["charge_breakdown"] = charge_breakdown;
  j["charge_parts"] = charge_parts;
  j["awake_floor_us"] = awake_floor_us ? nlohmann::json(*awake_floor_us) : nlohmann::json(nullptr);
  return j;
}

std::string built_rp2040_image() { return ZARVIK_RP2040_IMAGE; }
std::string built_rp2040_harness() { return ZARVIK_RP2040_HARNESS; }

world::Rp2040Setup rp2040_setup(const Options& o) {
  world::Rp2040Setup s;
  s.harness = built_rp2040_harness();
  s.image = o.image.empty() ? built_rp2040_image() : o.image;
  s.gdb_port = o.gdb_port;
  return s;
}

int export_network(const Options& o, const std::string& file) {
  netserver::Server server(netserver::Settings{}, path_in(o.state_dir, "network.db"));
  std::string error;
  if (!server.load(&error, true) || !server.export_json(file, &error)) {
    fprintf(stderr, "zarvik-sim: --export-network: %s\n", error.c_str());
    return 2;
  }
  return 0;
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

}  // namespace zsim
