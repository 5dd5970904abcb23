// The UDP gateway's answer wait against a server port that refuses its
// datagrams (nothing listens there): each uplink's wall time, with the
// wait's bound at its highest (600 s). It ends with the refusal, within
// the loopback's round trip, not at the bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "netserver/region.h"
#include "world/udp_gateway.h"

namespace {

// A loopback UDP port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    std::abort();
  close(fd);
  return ntohs(a.sin_port);
}

void UdpUplinkToARefusingPort(benchmark::State& state) {
  world::UdpGatewayConfig c;
  c.host = "127.0.0.1";
  c.port = std::to_string(free_port());
  c.wait_ms = 600000;
  c.log = [](const std::string&) {};
  const netserver::Band* band = netserver::band_by_name("EU868");
  world::GatewayConfig gw;
  gw.channels = world::default_gateway_channels(*band, 0);
  std::string error;
  std::unique_ptr<world::UdpGateway> g = world::UdpGateway::open(c, *band, gw, 0, &error);
  if (!g) std::abort();
  netserver::Uplink up;
  up.phy = netserver::Bytes(23, 0);
  up.freq_hz = 868100000;
  up.sf = 12;
  up.bw_hz = 125000;
  world::HeardFrame h;
  h.cr = 5;
  sim::usec t = 0;
  for (auto _ : state) {
    up.end_us = t += 60 * sim::kSecond;
    benchmark::DoNotOptimize(g->uplink(up, h));
  }
  state.counters["refusals"] = g->totals().refusals;
}
BENCHMARK(UdpUplinkToARefusingPort)->Unit(benchmark::kMicrosecond);

}  // namespace
