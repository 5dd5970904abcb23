// The checks of a run's options, its scenario, its state folder and its
// output files, before anything is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "living_run.h"
#include "simulation.h"
#include "world/rp2040_host.h"

namespace zsim {

namespace {

std::string path_in(const std::string& dir, const char* name) { return dir + "/" + name; }

// An output file that can be opened for writing: a file that can be
// written, or a new one in a folder that exists and can be written.
bool writable(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": cannot be written: it is a folder";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *error = path + ": cannot be written: " + strerror(errno);
      return false;
    }
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    *error = path + ": cannot be written: " + strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0) {
    *error = path + ": cannot be written: its folder " + dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + ": cannot be written: " + dir + " is not a folder";
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = path + ": cannot be written: its folder " + dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Two names of one file: the same text, or the same file on the disk.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Each output its own file, none of them a file of the state folder.
bool distinct_outputs(const Options& o, std::string* error) {
  const std::pair<const char*, const std::string*> outs[] = {
      {"--uart-log", &o.uart_log}, {"--frames", &o.frames},         {"--pcap", &o.pcap}, {"--summary", &o.summary},
      {"--console", &o.console},   {"--timeseries", &o.timeseries}, {"--plot", &o.plot},
      {"--events", &o.events}};
  for (size_t i = 0; i < std::size(outs); ++i) {
    const std::string& p = *outs[i].second;
    if (p.empty() || p == "/dev/null") continue;
    for (const char* name : world::kStateFiles)
      if (same_file(p, path_in(o.state_dir, name))) {
        *error = std::string(outs[i].first) + ": " + p + " is the state folder's " + name;
        return false;
      }
    for (size_t k = 0; k < i; ++k)
      if (!outs[k].second->empty() && same_file(p, *outs[k].second)) {
        *error = std::string(outs[i].first) + ": " + p + " is already the file of " + outs[k].first;
        return false;
      }
  }
  return true;
}

// A file of the state folder that must be a file of exactly `size` bytes
// when it is there.
bool state_file(const std::string& path, off_t size, const char* what, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = path + ": cannot be read: " + strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder; " + what + " is a file of exactly " + std::to_string(size) + " bytes";
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    *error = path + ": is " + (S_ISREG(st.st_mode) ? std::to_string(st.st_size) + " bytes" : "not a regular file") +
             "; " + what + " is exactly " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The run's length and the power-up the configuration input is held at.
bool check_span(const Options& o, std::string* error) {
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
  if (o.config_at > o.wakes && o.days <= 0 && o.until.empty()) {
    *error = "--config-at: power-up " + std::to_string(o.config_at) + " never comes: the run has " +
             std::to_string(o.wakes) + " (--wakes)";
    return false;
  }
  return true;
}

// The CPU that runs the firmware, and the debugger's port on the emulated one.
bool check_cpu(const Options& o, std::string* error) {
  if (o.cpu != "host" && o.cpu != "rp2040") {
    *error = "--cpu: '" + o.cpu + "' is not a CPU of the board: host or rp2040";
    return false;
  }
  if (o.gdb_port != 0 && o.cpu != "rp2040") {
    *error = "--gdb: needs --cpu rp2040 (a debugger attaches to the emulated chip)";
    return false;
  }
  if (o.gdb_port < 0 || o.gdb_port > 65535) {
    *error = "--gdb: '" + std::to_string(o.gdb_port) + "' is not a TCP port";
    return false;
  }
  if (o.cpu == "rp2040") {
    std::string missing = world::Rp2040Host::missing(rp2040_setup(o));
    if (!missing.empty()) {
      *error = "--cpu rp2040 cannot run: " + missing;
      return false;
    }
  }
  return true;
}

// The state folder: a folder that can be written, its files (when there)
// of their sizes; or one that can be made.
bool check_state_folder(const Options& o, std::string* error) {
  if (o.state_dir.empty()) {
    *error = "--state: an empty path: give the state folder";
    return false;
  }
  struct stat st {};
  if (stat(o.state_dir.c_str(), &st) != 0) return writable(o.state_dir, error);
  if (!S_ISDIR(st.st_mode)) {
    *error = o.state_dir + ": is not a folder";
    return false;
  }
  if (!state_file(path_in(o.state_dir, "eeprom.bin"), 32768, "an EEPROM image", error)) return false;
  if (!state_file(path_in(o.state_dir, "board.bin"), sim::Persistent::kDefaultSize, "the board's state", error))
    return false;
  if (access(o.state_dir.c_str(), W_OK) != 0) {
    *error = o.state_dir + ": cannot be written: " + strerror(errno);
    return false;
  }
  return true;
}

// The output files: each one writable and its own, the time series and the
// plot only of a scenario with a site.
bool check_outputs(const Options& o, const Scenario& scenario, std::string* error) {
  if ((!o.timeseries.empty() || !o.plot.empty()) && !scenario.living) {
    *error = std::string(o.timeseries.empty() ? "--plot" : "--timeseries") +
             ": needs a scenario with a site (the built-in demo has one)";
    return false;
  }
  if (!o.plot.empty() && plot_format(o.plot) == PlotFormat::Unknown) {
    *error = "--plot: " + o.plot + ": the picture is drawn as .svg or .png; name the file so";
    return false;
  }
  for (const std::string* p :
       {&o.uart_log, &o.frames, &o.pcap, &o.summary, &o.console, &o.timeseries, &o.plot, &o.events})
    if (!writable(*p, error)) return false;
  return distinct_outputs(o, error);
}

}  // namespace

bool check_inputs(const Options& o, Scenario* scenario, std::string* error) {
  if (!check_span(o, error) || !check_cpu(o, error)) return false;
  std::optional<world::UdpGatewayConfig> udp;
  if (!gateway_udp_config(o.gateway_udp, &udp, error)) return false;
  if (o.scenario_path.empty()) {
    if (!Scenario::parse(Scenario::demo(), scenario, error)) return false;
  } else if (!Scenario::load(o.scenario_path, scenario, error)) {
    return false;
  }
  return check_state_folder(o, error) && check_outputs(o, *scenario, error);
}

}  // namespace zsim
