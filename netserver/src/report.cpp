#include "netserver/report.h"

#include <cmath>
#include <cstring>

#include "netserver/application.h"
#include "netserver/frame.h"
#include "server_parts.h"

namespace netserver {
namespace {

float f32(const Bytes& b, size_t off) {
  uint32_t u = static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
               static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

std::optional<Report> decode_report(const Bytes& p) {
  if (p.size() != kReportSize) return std::nullopt;
  Report r{};
  float* fields[] = {&r.busVoltageSolar,   &r.current_mASolar,    &r.loadVoltageSolar, &r.busVoltageBattery,
                     &r.current_mABattery, &r.loadVoltageBattery, &r.busVoltageOutput, &r.current_mAOutput,
                     &r.loadVoltageOutput, &r.temperature,        &r.humidity};
  for (size_t i = 0; i < 11; ++i) *fields[i] = f32(p, 4 * i);
  r.pir = p[44] != 0;
  r.fall = p[45] != 0;
  r.batteryPercent = p[46];
  return r;
}

nlohmann::json to_json(const Report& r) {
  // Floats that are not numbers (a sensor fault) cannot be JSON numbers.
  auto num = [](float f) -> nlohmann::json {
    if (std::isfinite(f)) return static_cast<double>(f);
    return nullptr;
  };
  return nlohmann::json{{"busVoltageSolar", num(r.busVoltageSolar)},
                        {"current_mASolar", num(r.current_mASolar)},
                        {"loadVoltageSolar", num(r.loadVoltageSolar)},
                        {"busVoltageBattery", num(r.busVoltageBattery)},
                        {"current_mABattery", num(r.current_mABattery)},
                        {"loadVoltageBattery", num(r.loadVoltageBattery)},
                        {"busVoltageOutput", num(r.busVoltageOutput)},
                        {"current_mAOutput", num(r.current_mAOutput)},
                        {"loadVoltageOutput", num(r.loadVoltageOutput)},
                        {"temperature", num(r.temperature)},
                        {"humidity", num(r.humidity)},
                        {"pir", r.pir},
                        {"fall", r.fall},
                        {"batteryPercent", r.batteryPercent}};
}

namespace {

using detail::fmt;

class ReportApplication : public Application {
 public:
  ApplicationResult on_uplink(const ApplicationUplink& up) override {
    const Bytes& clear = up.payload;
    if (up.port != kReportPort) return {"data", fmt("port %u: %s", up.port, to_hex(clear).c_str()), std::nullopt};
    std::optional<Report> r = decode_report(clear);
    if (!r)
      return {"report", fmt("a port 10 report of %zu bytes, not 48: %s", clear.size(), to_hex(clear).c_str()),
              std::nullopt};
    return {"report",
            fmt("solar %.3f V %.1f mA, battery %.3f V %.1f mA, output %.3f V %.1f mA, %.2f C, %.1f %%RH, "
                "presence %d, fall %d, battery %u %%",
                r->busVoltageSolar, r->current_mASolar, r->busVoltageBattery, r->current_mABattery, r->busVoltageOutput,
                r->current_mAOutput, r->temperature, r->humidity, r->pir ? 1 : 0, r->fall ? 1 : 0, r->batteryPercent),
            to_json(*r)};
  }
};

}  // namespace

std::unique_ptr<Application> report_application() { return std::make_unique<ReportApplication>(); }

}  // namespace netserver
