#include "living_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "scenario.h"

namespace zsim {

namespace {

constexpr sim::usec kHour = 3600 * sim::kSecond;

// An SVG holds every point it draws: a series longer than kSvgRows is drawn
// through kSvgBuckets buckets' extremes instead (see decimate()).
constexpr size_t kSvgRows = 4000, kSvgBuckets = 1000;

sim::usec next_hour(sim::usec t) { return (t / kHour + 1) * kHour; }

}  // namespace

LivingTrack::~LivingTrack() {
  if (m_csv) fclose(m_csv);
  if (m_csv_temporary && !m_csv_path.empty()) unlink(m_csv_path.c_str());
}

namespace {
constexpr const char* kSeriesHeader =
    "time,soc_pct,battery_v,solar_w,charge_ma,load_ma,temperature_c,humidity_pct,outcome,sun_elevation_deg,event";
}  // namespace

// A resumed folder's series goes on in its file: the rows already there are
// read for the plot's span and count, and the new ones appended.
bool LivingTrack::resume_series(std::string* error) {
  std::ifstream in(m_csv_path);
  std::string line;
  if (!std::getline(in, line)) return true;  // empty: written anew
  if (line != kSeriesHeader) {
    *error = "--timeseries: " + m_csv_path +
             " is not a time series of zarvik-sim (its first line is not the header), so it is not appended to; "
             "name another file, or remove it";
    return false;
  }
  std::string first, last;
  for (std::string row; std::getline(in, row);) {
    if (row.empty()) continue;
    if (first.empty()) first = row;
    last = row;
    ++m_rows;
  }
  auto time_of = [this](const std::string& row, int64_t* t) {
    int64_t epoch = 0;
    if (!parse_iso8601_utc(row.substr(0, row.find(',')), &epoch)) return false;
    *t = epoch - m_epoch;
    return true;
  };
  if (!first.empty() && (!time_of(first, &m_first_t) || !time_of(last, &m_last_t))) {
    *error = "--timeseries: " + m_csv_path + ": a row's time is not an ISO 8601 UTC time, so it is not appended to";
    return false;
  }
  m_appending = true;
  return true;
}

bool LivingTrack::open(bool resumed, std::string* error) {
  m_csv_path = m_o.timeseries;
  if (m_csv_path.empty() && !m_o.plot.empty()) {
    char tmpl[] = "/tmp/zarvik-series-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      *error = std::string("--plot: no temporary file for the series: ") + strerror(errno);
      return false;
    }
    close(fd);
    m_csv_path = tmpl;
    m_csv_temporary = true;
  }
  if (m_csv_path.empty()) return true;
  if (resumed && !m_csv_temporary && access(m_csv_path.c_str(), F_OK) == 0 && !resume_series(error)) return false;
  m_csv = fopen(m_csv_path.c_str(), m_appending ? "a" : "w");
  if (!m_csv) {
    *error = m_csv_path + ": cannot be written: " + strerror(errno);
    return false;
  }
  if (!m_appending) fprintf(m_csv, "%s\n", kSeriesHeader);
  return true;
}

void LivingTrack::write(const world::World& w, sim::usec t, double load_mA, const char* outcome, const char* event) {
  write(t, w.moment(t, load_mA), outcome, event);
}

// Every row, written or not (no --timeseries), counts for the run's report:
// its lowest charge and the span of days it rates.
void LivingTrack::write(sim::usec t, const world::Moment& m, const char* outcome, const char* event) {
  const double soc = m.socPct;
  if (m_start_soc < 0) m_start_soc = soc;
  if (m_low_soc < 0 || soc < m_low_soc) m_low_soc = soc, m_low_t = static_cast<int64_t>(t);
  if (m_span_first < 0) m_span_first = static_cast<int64_t>(t);
  m_span_last = std::max(m_span_last, static_cast<int64_t>(t));
  if (!m_csv) return;
  if (m_first_t < 0) m_first_t = static_cast<int64_t>(t);
  m_last_t = std::max(m_last_t, static_cast<int64_t>(t));
  ++m_rows;
  fprintf(m_csv, "%s,%.2f,%.3f,%.3f,%.1f,%.3f,%.2f,%.1f,%s,%.1f,%s\n",
          format_iso8601_utc(m_epoch + static_cast<int64_t>(t)).c_str(), m.socPct, m.batteryV, m.solarW, m.chargemA,
          m.loadmA, m.temperatureC, m.humidityPct, outcome, m.elevationDeg, event);
}

LivingTrack::Off LivingTrack::pass_off(world::World& w, world::NextPowerUp* next, sim::usec limit,
                                       PowerUpRow* missed) {
  if (m_start_soc < 0) m_start_soc = w.living()->soc_pct(w.battery().charge_mAh);
  // A cell that ran out during the last power-up browns out at once; one
  // that cut the power itself costs no wake (the power-up was its row).
  const bool cut = m_cut_by_brown_out;
  m_cut_by_brown_out = false;
  bool empty = w.battery().empty != 0 && w.pass_off(next->at);
  while (!empty && static_cast<sim::usec>(w.battery().at_us) < next->at) {
    sim::usec to = std::min(next_hour(static_cast<sim::usec>(w.battery().at_us)), next->at);
    if (w.pass_off(to)) {
      empty = true;
      break;
    }
    if (to < next->at) write(w, to, -1, "", "");
  }
  if (!empty) return Off::Ready;
  // Browned out: the board off and drawing nothing until the cell recovers.
  if (!cut) {
    write(w, static_cast<sim::usec>(w.battery().at_us), 0, "", "brown-out");
    missed->n = 0;
    missed->reason = sim::to_string(next->reason);
    missed->end = "missed";
    missed->start_us =
        static_cast<int64_t>(std::max<sim::usec>(next->at, static_cast<sim::usec>(w.battery().at_us)));
    ++m_missed;
  }
  for (;;) {
    sim::usec at = static_cast<sim::usec>(w.battery().at_us);
    sim::usec to = std::min(next_hour(at), limit);
    if (w.recover(to)) break;
    if (to >= limit) return Off::Ended;
    write(w, to, 0, "", "");
  }
  write(w, w.now(), 0, "", "restored");
  if (!w.next_power_up(next)) return Off::Ended;
  return cut ? Off::Restored : Off::Missed;
}

void LivingTrack::after(world::World& w, const world::PowerUpRecord& r, const PowerUpRow& row) {
  w.pass_power_up(r);
  m_cut_by_brown_out = r.seen && r.seen->browned_out;
  if (!r.seen || r.seen->battery.empty()) {
    double load = -1;
    if (r.seen && r.awake_us > 0) load = r.seen->energy.charge_mC / (static_cast<double>(r.awake_us) / 1e6);
    write(w, r.start_us, load, row.end.c_str(), "");
    return;
  }
  // The battery's course through the power-up: its power-on (the wake's
  // row, at the power-up's mean current), every whole hour, a brown-out.
  if (m_start_soc < 0) m_start_soc = r.seen->battery.front().m.socPct;
  for (const world::BatteryPoint& p : r.seen->battery) {
    if (p.kind == world::BatteryPoint::PowerOn)
      write(p.t, p.m, row.end.c_str(), "");
    else
      write(p.t, p.m, "", p.kind == world::BatteryPoint::BrownOut ? "brown-out" : "");
  }
}

std::vector<std::pair<int64_t, double>> LivingTrack::day_shares(const world::Living& l, sim::usec from, sim::usec to) {
  constexpr int64_t kDay = 86400ll * 1000000;
  constexpr int kSteps = 144;  // ten minutes each
  const int64_t shift = static_cast<int64_t>(l.config().site.longitudeDeg / 15.0 * 3600e6);
  // World time of local solar midnights: the first at or after `from`.
  const int64_t start = l.start_epoch_us(), first = static_cast<int64_t>(from) + start + shift;
  int64_t day = first / kDay + (first % kDay > 0 ? 1 : 0);
  std::vector<std::pair<int64_t, double>> out;
  for (;; ++day) {
    const int64_t midnight = day * kDay - shift - start;  // world time
    if (midnight < 0 || midnight + kDay > static_cast<int64_t>(to)) break;
    double got = 0, clear = 0;
    for (int i = 0; i < kSteps; ++i) {
      double g = 0, c = 0;
      l.irradiance(static_cast<sim::usec>(midnight + (2 * i + 1) * kDay / (2 * kSteps)), &g, &c);
      got += g, clear += c;
    }
    if (clear > 0) out.emplace_back(day, got / clear);  // a polar night rates nothing
  }
  return out;
}

std::string LivingTrack::report(const world::World& w) {
  if (m_low_soc < 0) return "";
  const world::Living& l = *w.living();
  std::string line;
  char b[256];
  snprintf(b, sizeof b, "Lowest charge: %.1f %% at %s", m_low_soc, format_iso8601_utc(m_epoch + m_low_t).c_str());
  line = b;
  std::vector<std::pair<int64_t, double>> shares =
      day_shares(l, static_cast<sim::usec>(m_span_first), static_cast<sim::usec>(m_span_last));
  m_spells.clear();
  m_solar_shift = static_cast<int64_t>(l.config().site.longitudeDeg / 15.0 * 3600e6);
  m_dull_share = l.config().dullShare;
  int dull = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (shares[i].second >= l.config().dullShare) continue;
    ++dull;
    if (!m_spells.empty() && i > 0 && shares[i - 1].second < l.config().dullShare &&
        shares[i - 1].first == shares[i].first - 1)
      ++m_spells.back().days;
    else
      m_spells.push_back({shares[i].first, 1});
  }
  const double pct = 100.0 * l.config().dullShare;
  if (shares.empty()) {
    line += "; no whole day to rate against the clear sky.\n";
    return line;
  }
  const Spell* longest = nullptr;
  for (const Spell& s : m_spells)
    if (!longest || s.days > longest->days) longest = &s;
  if (!longest) {
    snprintf(b, sizeof b, "; of %zu whole days none below %.0f %% of the clear sky's energy.\n", shares.size(), pct);
  } else {
    std::string from = format_iso8601_utc(longest->first_day * 86400ll * 1000000).substr(0, 10);
    snprintf(b, sizeof b, "; of %zu whole days %d below %.0f %% of the clear sky's energy, the longest spell %d day%s from %s.\n",
             shares.size(), dull, pct, longest->days, longest->days == 1 ? "" : "s", from.c_str());
  }
  return line + b;
}

bool LivingTrack::finish(const world::World& w, std::string* error) {
  (void)w;
  if (!m_csv) return true;
  errno = 0;
  bool ok = fflush(m_csv) == 0 && !ferror(m_csv);
  int why = errno;
  if (fclose(m_csv) != 0 && ok) {
    ok = false;
    why = errno;
  }
  m_csv = nullptr;
  if (!ok) {
    *error = m_csv_path + ": cannot be written: " + strerror(why != 0 ? why : EIO);
    return false;
  }
  return m_o.plot.empty() || plot(error);
}

// The series for a long run's SVG: in each of kSvgBuckets runs of rows in
// time order, the first row and the rows of the lowest and highest state of
// charge, solar power and temperature (so that every line keeps its
// envelope), and every row of a wake that ended otherwise than powering off
// or of an event (every such mark stays); in time order.
bool LivingTrack::decimate(const std::string& to, std::string* error) const {
  std::ifstream in(m_csv_path);
  std::vector<std::string> rows;
  std::string header;
  std::getline(in, header);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  // The n-th comma-separated field of a row (the series has no quoted fields).
  auto field = [](const std::string& row, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      at = row.find(',', at);
      if (at == std::string::npos) return std::string();
      ++at;
    }
    return row.substr(at, row.find(',', at) - at);
  };
  const size_t per = (rows.size() + kSvgBuckets - 1) / kSvgBuckets;
  std::set<size_t> keep;
  for (size_t b = 0; b < rows.size(); b += per) {
    keep.insert(b);
    for (int col : {1, 3, 6}) {
      size_t lo = b, hi = b;
      double vlo = 0, vhi = 0;
      for (size_t i = b; i < std::min(rows.size(), b + per); ++i) {
        double v = strtod(field(rows[i], col).c_str(), nullptr);
        if (i == b || v < vlo) lo = i, vlo = v;
        if (i == b || v > vhi) hi = i, vhi = v;
      }
      keep.insert(lo), keep.insert(hi);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string outcome = field(rows[i], 8), event = field(rows[i], 10);
    if ((!outcome.empty() && outcome != "power-off") || !event.empty()) keep.insert(i);
  }
  std::FILE* f = fopen(to.c_str(), "w");
  if (!f) {
    *error = to + ": cannot be written: " + strerror(errno);
    return false;
  }
  fprintf(f, "%s\n", header.c_str());
  for (size_t i : keep) fprintf(f, "%s\n", rows[i].c_str());
  bool ok = fclose(f) == 0;
  if (!ok) *error = to + ": cannot be written";
  return ok;
}

PlotFormat plot_format(const std::string& path) {
  auto ends = [&path](const char* ext) {
    const size_t n = strlen(ext);
    return path.size() > n && path.compare(path.size() - n, n, ext) == 0;
  };
  return ends(".png") ? PlotFormat::Png : ends(".svg") ? PlotFormat::Svg : PlotFormat::Unknown;
}

// gnuplot: three panels over the run's time, the wakes' outcomes marked on
// the battery's.
bool LivingTrack::plot(std::string* error) {
  const std::string& out = m_o.plot;
  const bool png = plot_format(out) == PlotFormat::Png;
  std::string data_path;
  if (!png && m_rows > kSvgRows) {
    data_path = out + ".data";
    if (!decimate(data_path, error)) return false;
  }
  struct Unlink {
    const std::string& path;
    ~Unlink() {
      if (!path.empty()) unlink(path.c_str());
    }
  } unlink_data{data_path};
  std::string script_path = out + ".gp";
  std::FILE* g = fopen(script_path.c_str(), "w");
  if (!g) {
    *error = script_path + ": cannot be written: " + strerror(errno);
    return false;
  }
  // A run of one row still gets an axis: an hour from it.
  const int64_t last_t = m_last_t > m_first_t ? m_last_t : m_first_t + 3600 * static_cast<int64_t>(sim::kSecond);
  std::string first = format_iso8601_utc(m_epoch + m_first_t), last = format_iso8601_utc(m_epoch + last_t);
  const char* csv = data_path.empty() ? m_csv_path.c_str() : data_path.c_str();
  fprintf(g,
          "set terminal %s size 1400,900 font 'DejaVu Sans,11'%s\n"
          "set output '%s'\n"
          "set datafile separator ','\n"
          "set xdata time\nset timefmt '%%Y-%%m-%%dT%%H:%%M:%%SZ'\n"
          "set xrange ['%s':'%s']\n"
          "set format x '%s'\nset xtics rotate by -30\n"
          "set lmargin at screen 0.07\nset rmargin at screen 0.80\n"
          "set grid\nset key outside right top vertical\n"
          "set multiplot layout 3,1 title 'Zarvik node: battery, sun and air over the run (UTC)'\n",
          png ? "pngcairo" : "svg", png ? "" : " dynamic background rgb 'white'", out.c_str(), first.c_str(),
          last.c_str(), m_last_t - m_first_t > static_cast<int64_t>(20 * 86400 * sim::kSecond) ? "%Y-%m-%d" : "%m-%d %H:%M");
  // The dull days' spells shaded on every panel, behind the lines.
  std::string dull_key;
  for (size_t i = 0; i < m_spells.size(); ++i) {
    const int64_t from = m_spells[i].first_day * 86400ll * 1000000 - m_solar_shift;
    const int64_t to = from + m_spells[i].days * 86400ll * 1000000;
    fprintf(g, "set object %zu rect from '%s', graph 0 to '%s', graph 1 behind fc rgb '#c8cce0' fs solid 0.7 noborder\n",
            i + 1, format_iso8601_utc(from).c_str(), format_iso8601_utc(to).c_str());
  }
  if (!m_spells.empty()) {
    char k[160];
    snprintf(k, sizeof k, ", \\\n  keyentry with boxes fs solid 0.7 fc rgb '#c8cce0' title 'dull days (below %.0f %% of clear sky)'",
             100.0 * m_dull_share);
    dull_key = k;
  }
  fprintf(g,
          // Below 0 and above 100 a margin, so that marks at the ends are
          // not cut by the border; the line first, the marks over it.
          "set ylabel 'state of charge (%%)'\nset yrange [-3:105]\n"
          "plot '%s' using 1:2 every ::1 with lines lw 1.5 lc rgb '#1f6fb4' title 'state of charge', \\\n"
          "  '' using 1:(strcol(9) eq 'power-off' ? $2 : 1/0) every ::1 with points pt 7 ps 0.25 "
          "lc rgb '#2ca02c' title 'wake, reported', \\\n"
          "  '' using 1:(strcol(9) ne '' && strcol(9) ne 'power-off' ? $2 : 1/0) every ::1 "
          "with points pt 9 ps 0.8 lc rgb '#ff7f0e' title 'wake, other end', \\\n"
          "  '' using 1:(strcol(11) eq 'brown-out' ? $2 : 1/0) every ::1 with points pt 11 ps 2 lc rgb '#d62728' "
          "title 'brown-out (wake missed)', \\\n"
          "  '' using 1:(strcol(11) eq 'restored' ? $2 : 1/0) every ::1 with points pt 5 ps 1.2 lc rgb '#9467bd' "
          "title 'power restored'%s\n",
          csv, dull_key.c_str());
  fprintf(g,
          "set ylabel 'solar power (W)'\nset yrange [0:*]\n"
          "plot '%s' using 1:4 every ::1 with lines lw 1 lc rgb '#e6a000' title 'panel, available'\n"
          // The air at the site (what the node's AHT10 measures when it
          // reads), the policy's marks always inside the panel.
          "set ylabel 'air temperature (°C)'\nset yrange [*<-5:50<*]\n"
          "plot '%s' using 1:7 every ::1 with lines lw 1 lc rgb '#c0392b' title 'air at the site', 0 with lines dt 2 lc rgb "
          "'#3060ff' title '0 °C: charging off', 45 with lines dt 2 lc rgb '#ff3000' title '45 °C: charging limited'\n"
          "unset multiplot\n",
          csv, csv);
  fclose(g);
  std::string cmd = "gnuplot '" + script_path + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string said;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) said += buf;
  int status = p ? pclose(p) : -1;
  unlink(script_path.c_str());
  if (status != 0) {
    for (char& c : said)
      if (c == '\n') c = ' ';
    while (!said.empty() && said.back() == ' ') said.pop_back();
    *error = "--plot: gnuplot failed (scripts/install-deps installs it): " + said;
    return false;
  }
  return true;
}

}  // namespace zsim
