// The application side of the network: what becomes of an uplink's
// application payload (ports 1 to 223) once the network server has taken
// its frame. The server decrypts the payload and hands it over; the
// application says what it was, for the server's event log, and what to keep
// of it, if anything, with the device's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "netserver/crypto.h"

namespace netserver {

struct ApplicationUplink {
  uint64_t dev_eui = 0;
  uint8_t port = 0;
  Bytes payload;  // decrypted
};

struct ApplicationResult {
  std::string kind;  // of the server's event ("report", "data")
  std::string text;
  std::optional<nlohmann::json> record;  // kept with the device's state (its latest reports)
};

class Application {
 public:
  virtual ~Application() = default;
  virtual ApplicationResult on_uplink(const ApplicationUplink& up) = 0;
};

// This node's application: its 48-byte report on port 10 (netserver/report.h)
// decoded and kept; any other port's payload noted as hex.
std::unique_ptr<Application> report_application();

}  // namespace netserver
