// Writes the facts a network server's codec shares with the node as JSON:
// the ports, the downlink command bytes and the manual charge selectors.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "contract/downlink.h"

int main() {
  namespace dl = contract::downlink;
  nlohmann::json j;
  j["reportPort"] = dl::kPortReport;
  j["reportBytes"] = dl::kReportBytes;
  j["portOutputLine"] = dl::kPortOutputLine;
  j["portSleepInterval"] = dl::kPortSleepInterval;
  j["portChargingMode"] = dl::kPortChargingMode;
  j["outputOn"] = dl::kOutputOn;
  j["chargeAutomatic"] = dl::kChargeAutomatic;
  nlohmann::json manual = nlohmann::json::array();
  for (const contract::charging::Selector& s : contract::charging::kSelectors)
    manual.push_back({{"command", contract::charging::commandFor(s.selector)}, {"milliamps", s.milliamps}});
  j["manualCharge"] = manual;
  std::printf("%s\n", j.dump().c_str());
  return 0;
}
