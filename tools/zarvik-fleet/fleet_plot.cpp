#include "fleet_plot.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zfleet {

namespace {

bool ends_with(const std::string& s, const char* ext) {
  const size_t n = strlen(ext);
  return s.size() > n && s.compare(s.size() - n, n, ext) == 0;
}

// A file of the plot's data, removed when the plot is drawn.
struct DataFile {
  std::string path;
  std::FILE* f = nullptr;
  explicit DataFile(std::string p) : path(std::move(p)), f(fopen(path.c_str(), "w")) {}
  ~DataFile() {
    if (f) fclose(f);
    unlink(path.c_str());
  }
};

// Gnuplot's script: the map above (nodes by their delivery ratio, red to
// green, grey for those that sent nothing; the gateways named), the hours
// below (the delivery ratio of the data uplinks, the mean nodes awake).
void write_script(std::FILE* g, const std::string& out, bool png, const std::string& nodes, const std::string& gws,
                  const std::string& hours, bool any_hour) {
  fprintf(g,
          "set terminal %s size 1100,1400 font 'DejaVu Sans,11'%s\n"
          "set output '%s'\n"
          "set multiplot title 'Zarvik fleet: delivery ratio of each node, and of the fleet hour by hour'\n"
          "set origin 0,0.36\nset size 1,0.62\n"
          "set size ratio -1\nset xlabel 'x (m)'\nset ylabel 'y (m)'\nset grid\n"
          "set palette defined (0 '#d62728', 0.5 '#ff7f0e', 0.8 '#f1c40f', 1 '#2ca02c')\n"
          "set cbrange [0:1]\nset cblabel 'delivery ratio'\nset key outside bottom center horizontal\n"
          "plot '%s' using 1:2:($3 < 0 ? 1/0 : $3) with points pt 7 ps 0.7 lc palette title 'node', \\\n"
          "  '' using 1:($3 < 0 ? $2 : 1/0) with points pt 6 ps 0.7 lc rgb '#999999' title 'node, sent nothing', \\\n"
          "  '%s' using 1:2 with points pt 9 ps 2.5 lc rgb 'black' title 'gateway', \\\n"
          "  '' using 1:2:3 with labels offset 0,1.4 notitle\n"
          "unset colorbox\nset size noratio\nset origin 0,0\nset size 1,0.34\n"
          "set xlabel 'world time (hours from the fleet''s start)'\nset ylabel 'delivery ratio'\n"
          "set yrange [0:1.05]\nset ytics nomirror\nset y2label 'nodes awake (mean)'\nset y2tics\nset y2range [0:*]\n"
          "set key inside bottom right\n",
          png ? "pngcairo" : "svg", png ? "" : " dynamic background rgb 'white'", out.c_str(), nodes.c_str(),
          gws.c_str());
  if (any_hour)
    fprintf(g,
            "plot '%s' using 1:($2 > 0 ? $3 / $2 : 1/0) with lines lw 1.5 lc rgb '#1f6fb4' title 'delivery ratio', \\\n"
            "  '' using 1:4 axes x1y2 with lines lw 1 lc rgb '#888888' title 'nodes awake'\n",
            hours.c_str());
  else
    fprintf(g, "set xrange [0:1]\nplot 1/0 notitle\n");
  fprintf(g, "unset multiplot\n");
}

}  // namespace

bool plot_path_ok(const std::string& path, std::string* error) {
  if (ends_with(path, ".svg") || ends_with(path, ".png")) return true;
  *error = "--plot " + path + ": the plot is drawn as SVG or PNG: give a name ending in .svg or .png";
  return false;
}

bool write_plot(const std::string& path, const PlotInput& in, std::string* error) {
  DataFile nodes(path + ".nodes.dat"), gws(path + ".gateways.dat"), hours(path + ".hours.dat"),
      script(path + ".gp");
  for (const DataFile* d : {&nodes, &gws, &hours, &script})
    if (!d->f) {
      *error = d->path + ": cannot be written: " + strerror(errno);
      return false;
    }
  for (const PlotInput::Node& n : in.nodes) fprintf(nodes.f, "%.2f %.2f %.4f\n", n.pos.x, n.pos.y, n.ratio);
  for (const PlotInput::Gateway& g : in.gateways) {
    std::string id = g.id;  // as a quoted label
    for (char& c : id)
      if (c == '"' || c == '\\' || c < ' ') c = '\'';
    fprintf(gws.f, "%.2f %.2f \"%s\"\n", g.pos.x, g.pos.y, id.c_str());
  }
  for (const PlotInput::Hour& h : in.hourly)
    fprintf(hours.f, "%lld %u %u %.3f\n", static_cast<long long>(h.hour), h.uplinks, h.taken, h.awake);
  write_script(script.f, path, ends_with(path, ".png"), nodes.path, gws.path, hours.path, !in.hourly.empty());
  for (DataFile* d : {&nodes, &gws, &hours, &script}) {
    fclose(d->f);
    d->f = nullptr;
  }
  std::string cmd = "gnuplot '" + script.path + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string said;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) said += buf;
  const int status = p ? pclose(p) : -1;
  if (status != 0) {
    for (char& c : said)
      if (c == '\n') c = ' ';
    *error = "--plot: gnuplot failed (scripts/install-deps installs it): " + said;
    return false;
  }
  return true;
}

}  // namespace zfleet
