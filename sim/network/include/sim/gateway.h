// The network's gateway on the air: it takes the uplinks on its channels,
// hands them to the network (over the bridge to the power-up runner's
// parent, or to a NetworkHost in the same process) and transmits the
// network's downlinks at their scheduled times.
#pragma once

#include <functional>

#include "sim/air.h"
#include "sim/network_host.h"

namespace sim {

class Gateway : public AirStation {
 public:
  using Forward = std::function<GatewayAnswer(const HeardFrame&)>;

  // In a power-up's child: uplinks go to the parent's NetworkHost
  // (NetworkHost::install) as message kMsgGatewayUplink.
  Gateway(Air& air, GatewayConfig config);
  // In one process (tests that do not fork): straight to `host`.
  Gateway(Air& air, GatewayConfig config, NetworkHost& host);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Whether the gateway's demodulators take this frame: a LoRaWAN uplink
  // (normal IQ, public sync word, explicit header, SF7..12) on one of its
  // channels.
  bool listens(const AirFrame& f) const;
  bool on_frame_end(const AirFrame& f) override;

  unsigned uplinks_forwarded() const { return m_forwarded; }
  unsigned downlinks_sent() const { return m_sent; }

 private:
  Air& m_air;
  GatewayConfig m_config;
  Forward m_forward;
  unsigned m_forwarded = 0, m_sent = 0;
};

// The child side of the bridge without a gateway object: one uplink to the
// parent, its answer back.
GatewayAnswer forward_to_parent(const HeardFrame& h);

}  // namespace sim
