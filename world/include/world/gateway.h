// The network's gateway on the air: it takes the uplinks on its channels,
// hands them to the network through its forward function (the network host
// in this process, or the bridge to it from a power-up's child) and
// transmits the network's downlinks at their scheduled times.
#pragma once

#include <functional>

#include "sim/air.h"
#include "world/network_host.h"

namespace world {

class Gateway : public sim::AirStation {
 public:
  using Forward = std::function<GatewayAnswer(const HeardFrame&)>;

  Gateway(sim::Air& air, GatewayConfig config, Forward forward);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Whether the gateway's demodulators take this frame: a LoRaWAN uplink
  // (normal IQ, public sync word, explicit header, SF7..12) on one of its
  // channels.
  bool listens(const sim::AirFrame& f) const;
  bool on_frame_end(const sim::AirFrame& f) override;

  unsigned uplinks_forwarded() const { return m_forwarded; }

 private:
  sim::Air& m_air;
  GatewayConfig m_config;
  Forward m_forward;
  unsigned m_forwarded = 0;
};

// The child side of the bridge: one uplink to the parent's NetworkHost
// (NetworkHost::install), its answer back.
GatewayAnswer forward_to_parent(const HeardFrame& h);

}  // namespace world
