#include "gateway_udp.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "netserver/settings.h"
#include "strict_input.h"

namespace zsim {

void add_gateway_udp_options(CLI::App& app, GatewayUdpOptions& o) {
  app.add_option("--gateway-udp", o.address,
                 "forward the gateway's uplinks to this network server (HOST:PORT) over the Semtech UDP protocol "
                 "instead of the embedded network");
  app.add_option("--gateway-eui", o.eui, "with --gateway-udp: the gateway's EUI (16 hex digits, default " +
                                             netserver::eui_to_string(world::kDefaultGatewayEui) + ")");
  app.add_option("--gateway-udp-wait", o.wait_ms,
                 "with --gateway-udp: wait this long (wall time, ms) for the server's answer to each uplink; "
                 "virtual time stands still meanwhile")
      ->capture_default_str()
      ->type_name("MS");
}

bool gateway_udp_config(const GatewayUdpOptions& o, std::optional<world::UdpGatewayConfig>* out, std::string* error) {
  out->reset();
  if (o.address.empty()) {
    if (!o.eui.empty()) *error = "--gateway-eui: needs --gateway-udp";
    return o.eui.empty();
  }
  world::UdpGatewayConfig c;
  std::string why;
  if (!world::parse_host_port(o.address, &c.host, &c.port, &why)) {
    *error = "--gateway-udp: " + why;
    return false;
  }
  if (!o.eui.empty()) {
    std::optional<uint64_t> eui = o.eui.size() == 16 ? netserver::eui_from_string(o.eui) : std::nullopt;
    if (!eui) {
      *error = "--gateway-eui: '" + o.eui + "' is not an EUI of 16 hex digits";
      return false;
    }
    c.gateway_eui = *eui;
  }
  int64_t wait_ms = 0;
  if (!ztool::whole("--gateway-udp-wait", o.wait_ms, 1, 600000, &wait_ms, error)) return false;
  c.wait_ms = static_cast<int>(wait_ms);
  c.log = [](const std::string& line) { std::fprintf(stderr, "zarvik-sim: gateway-udp: %s\n", line.c_str()); };
  *out = std::move(c);
  return true;
}

}  // namespace zsim
