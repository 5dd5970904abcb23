// zarvik-sim's options for the gateway's Semtech UDP link to an external
// network server (--gateway-udp, --gateway-eui, --gateway-udp-wait).
#pragma once

#include <optional>
#include <string>

#include "world/udp_gateway.h"

namespace CLI {
class App;
}

namespace zsim {

struct GatewayUdpOptions {
  std::string address;  // HOST:PORT; empty: the embedded network
  std::string eui;      // 16 hex digits; empty: world::kDefaultGatewayEui
  std::string wait_ms = "1000";  // as typed; read strictly with the rest
};

void add_gateway_udp_options(CLI::App& app, GatewayUdpOptions& o);

// The world's configuration for them (none without --gateway-udp); false
// with *error naming the option and the fault.
bool gateway_udp_config(const GatewayUdpOptions& o, std::optional<world::UdpGatewayConfig>* out, std::string* error);

}  // namespace zsim
