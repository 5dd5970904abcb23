#include "netserver/report.h"

#include <cmath>
#include <cstring>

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

}  // namespace netserver
