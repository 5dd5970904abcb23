#include "fleet_plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zfleet {

bool plot_path_ok(const std::string& path, std::string* error) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0) return true;
  *error = "--plot " + path + ": the plot is drawn as SVG: give a name ending in .svg";
  return false;
}

namespace {

// Red (0) through yellow to green (1).
std::string colour(double r) {
  if (r < 0) return "#999999";
  r = std::clamp(r, 0.0, 1.0);
  int red = r < 0.5 ? 220 : static_cast<int>(220 * (1 - r) * 2);
  int green = r < 0.5 ? static_cast<int>(200 * r * 2) : 200;
  char b[16];
  snprintf(b, sizeof b, "#%02x%02x30", red, green);
  return b;
}

}  // namespace

bool write_plot(const std::string& path, const PlotInput& in, std::string* error) {
  std::string s;
  char b[512];
  const double W = 800, mapH = 600, chartH = 260, pad = 50;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  snprintf(b, sizeof b,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" "
           "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
           W, mapH + chartH + 2 * pad);
  s += b;
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  auto grow = [&](const sim::Point& p) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  };
  for (const auto& n : in.nodes) grow(n.pos);
  for (const auto& g : in.gateways) grow(g.pos);
  double span = std::max({x1 - x0, y1 - y0, 1.0});
  double scale = (std::min(W, mapH) - 2 * pad) / span;
  auto X = [&](double x) { return pad + (x - x0) * scale; };
  auto Y = [&](double y) { return mapH - pad - (y - y0) * scale; };
  snprintf(b, sizeof b, "<text x=\"%.0f\" y=\"20\" font-size=\"14\">Nodes by delivery ratio (red 0, green 1; grey: sent nothing), gateways as triangles; %.0f m across</text>\n", pad, span);
  s += b;
  for (const auto& n : in.nodes) {
    snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n", X(n.pos.x), Y(n.pos.y),
             colour(n.ratio).c_str());
    s += b;
  }
  for (const auto& g : in.gateways) {
    double x = X(g.pos.x), y = Y(g.pos.y);
    snprintf(b, sizeof b,
             "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"black\"/><text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
             x, y - 8, x - 7, y + 5, x + 7, y + 5, x + 9, y - 6, g.id.c_str());
    s += b;
  }
  // The chart: delivery ratio (green, 0..1) and mean nodes awake (blue, to its peak).
  const double top = mapH + pad, h = chartH - pad;
  snprintf(b, sizeof b,
           "<text x=\"%.0f\" y=\"%.0f\" font-size=\"14\">Per hour of world time: delivery ratio (green, 0 to 1) and "
           "mean nodes awake (blue, 0 to its peak)</text>\n<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" "
           "fill=\"none\" stroke=\"#888\"/>\n",
           pad, top - 10, pad, top, W - 2 * pad, h);
  s += b;
  if (!in.hourly.empty()) {
    int64_t h0 = in.hourly.front().hour, h1 = std::max(in.hourly.back().hour, h0 + 1);
    double peak = 0;
    for (const auto& r : in.hourly) peak = std::max(peak, r.awake);
    auto HX = [&](int64_t hr) { return pad + static_cast<double>(hr - h0) / static_cast<double>(h1 - h0) * (W - 2 * pad); };
    std::string ratio, awake;
    for (const auto& r : in.hourly) {
      if (r.uplinks) {
        snprintf(b, sizeof b, "%.1f,%.1f ", HX(r.hour), top + h - h * r.taken / r.uplinks);
        ratio += b;
      }
      snprintf(b, sizeof b, "%.1f,%.1f ", HX(r.hour), top + h - (peak > 0 ? h * r.awake / peak : 0));
      awake += b;
    }
    s += "<polyline fill=\"none\" stroke=\"#2a2\" stroke-width=\"1.5\" points=\"" + ratio + "\"/>\n";
    s += "<polyline fill=\"none\" stroke=\"#36c\" stroke-width=\"1\" points=\"" + awake + "\"/>\n";
    snprintf(b, sizeof b,
             "<text x=\"%.0f\" y=\"%.0f\">hour %lld</text><text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">hour %lld</text>"
             "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" fill=\"#36c\">peak %.2f awake</text>\n",
             pad, top + h + 15, static_cast<long long>(h0), W - pad, top + h + 15, static_cast<long long>(h1), W - pad,
             top - 10, peak);
    s += b;
  }
  s += "</svg>\n";
  std::FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(s.data(), 1, s.size(), f) != s.size() || fclose(f) != 0) {
    *error = path + ": cannot be written: " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace zfleet
