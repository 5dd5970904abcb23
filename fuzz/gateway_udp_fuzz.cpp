// Datagrams from a network server to the Semtech UDP gateway: the first 4
// bytes how far world time moves on (µs), the rest one datagram. Whatever comes, the gateway
// neither crashes nor takes a txpk it should have refused: a taken frame
// lies in the band's transmit range, at no more than the gateway's power,
// from now to the schedule's limit ahead, with 1 to 255 bytes.
#include "fuzz_target.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "world/udp_gateway.h"

namespace {

struct Gateway {
  int server = -1;
  std::unique_ptr<world::UdpGateway> g;
  world::UdpGatewayConfig c;
  Gateway() {
    // The server's address: a loopback socket of this process, never read.
    server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &n);
    c.host = "127.0.0.1";
    c.port = std::to_string(ntohs(a.sin_port));
    c.wait_ms = 1;
    c.log = [](const std::string&) {};
    std::string error;
    world::GatewayConfig gw;
    g = world::UdpGateway::open(c, *netserver::band_by_name("EU868"), gw, 0, &error);
    if (!g) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway gw;
  static uint64_t now = 0;
  if (size < 4) return 0;
  uint32_t step = 0;
  memcpy(&step, data, 4);
  now += step;
  std::optional<netserver::Transmission> taken;
  gw.g->datagram(data + 4, size - 4, now, &taken);
  if (taken) {
    auto [lo, hi] = world::semtech::tx_range(*netserver::band_by_name("EU868"));
    const netserver::Transmission& t = *taken;
    if (t.freq_hz < lo || t.freq_hz > hi || t.power_dbm > gw.c.max_power_dbm) abort();
    if (t.start_us < now || t.start_us > now + gw.c.max_advance_us) abort();
    if (t.phy.empty() || t.phy.size() > 255 || t.sf < 7 || t.sf > 12) abort();
  }
  return 0;
}
