// The node's 48-byte report on port 10, decoded into named values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "contract/downlink.h"
#include "netserver/crypto.h"

namespace netserver {

constexpr uint8_t kReportPort = contract::downlink::kPortReport;
constexpr size_t kReportSize = contract::downlink::kReportBytes;

struct Report {
  float busVoltageSolar, current_mASolar, loadVoltageSolar;
  float busVoltageBattery, current_mABattery, loadVoltageBattery;
  float busVoltageOutput, current_mAOutput, loadVoltageOutput;
  float temperature, humidity;
  bool pir, fall;
  uint8_t batteryPercent;  // byte 46: a charge percentage, whatever its field is called on the node
};

// Nullopt unless exactly 48 bytes.
std::optional<Report> decode_report(const Bytes& payload);
nlohmann::json to_json(const Report& r);

}  // namespace netserver
