// The network's side of the gateway: the part that lives with the network
// server (in the parent of the power-up runner, or in a test's own process).
// It decides which frames are lost either way, measures the uplinks with the
// link budget, and turns the server's answers into frames for the air.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "netserver/server.h"
#include "sim/time.h"

namespace sim {
class PowerUpRunner;
}  // namespace sim

namespace world {

// Message type of the bridge: an uplink from the child, its downlinks back.
constexpr uint8_t kMsgGatewayUplink = 16;

// A channel that the gateway's demodulators listen on: any spreading factor
// at this bandwidth.
struct GatewayChannel {
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 125000;
};

struct GatewayConfig {
  std::vector<GatewayChannel> channels;
  // Link budget: what the gateway measures for an uplink sent at the
  // highest power heard in this run; a frame sent weaker measures that much
  // less (so lowering the power costs margin, as in the field). The node
  // measures the gateway's frames with these values.
  double rssi_dbm = -95.0, snr_db = 7.5;
  double loss_up = 0.0, loss_down = 0.0;  // shares of frames lost, 0..1
  uint64_t seed = 1;                      // of the loss draws
  int downlink_power_dbm = -1;            // -1: the band's usual gateway power
};

// The channels a gateway of this network listens to by default: on a
// dynamic plan the band's default channels and the ones the network adds in
// its join accept (at 125 and 250 kHz); on a fixed plan the eight 125 kHz
// channels of `sub_band` and its 500 kHz channel (every channel for 0).
std::vector<GatewayChannel> default_gateway_channels(const netserver::Band& band, unsigned sub_band);
// A gateway configuration from the network's settings for this band.
GatewayConfig gateway_config(const netserver::Settings& s, const netserver::Band& band);

// An uplink as the gateway's radio took it off the air.
struct HeardFrame {
  netserver::Bytes phy;
  sim::usec end_us = 0;
  uint32_t freq_hz = 0;
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  uint8_t cr = 5;
  int power_dbm = 14;
};

// A frame for the gateway to put on the air.
struct GatewayTx {
  netserver::Transmission tx;
  double rssi_dbm = 0, snr_db = 0;  // what the node measures
};

struct GatewayAnswer {
  bool heard = false;  // false: the uplink was lost on its way
  double rssi_dbm = 0, snr_db = 0;  // what the gateway measured of the uplink, when heard
  std::vector<GatewayTx> downlinks;
};

// Wire form of the bridge's messages.
std::string encode_heard(const HeardFrame& h);
bool decode_heard(const std::string& s, HeardFrame* h);
std::string encode_answer(const GatewayAnswer& a);
bool decode_answer(const std::string& s, GatewayAnswer* a);

class NetworkHost {
 public:
  NetworkHost(netserver::Server& server, GatewayConfig config);

  // Parent side of the bridge: answers the child's uplink messages.
  void install(sim::PowerUpRunner& runner);
  // The gateway hears an uplink only when `keep` says so (a test losing
  // chosen frames); none: every uplink.
  void set_filter(std::function<bool(const HeardFrame&)> keep) { m_keep = std::move(keep); }
  // Another network behind the gateway (the UDP packet forwarder's server):
  // it takes each measured uplink instead of the server and gives the
  // downlinks to send, at the power they name.
  using Upstream = std::function<std::vector<netserver::Transmission>(const netserver::Uplink&, const HeardFrame&)>;
  void set_upstream(Upstream u) { m_upstream = std::move(u); }
  // An uplink that the gateway's radio took (in-process use, and what the
  // bridge's handler calls).
  GatewayAnswer uplink(const HeardFrame& h);
  // Told of each uplink's answer as it goes back to the air.
  void on_answered(std::function<void(const HeardFrame&, const GatewayAnswer&)> fn) { m_answered = std::move(fn); }

  const GatewayConfig& config() const { return m_config; }
  // Other shares lost and another link budget from now on.
  void set_config(const GatewayConfig& c) { m_config = c; }
  unsigned lost_up() const { return m_lost_up; }
  unsigned lost_down() const { return m_lost_down; }

 private:
  GatewayAnswer pass(const HeardFrame& h);
  bool lose(double share);
  netserver::Server& m_server;
  GatewayConfig m_config;
  std::function<bool(const HeardFrame&)> m_keep;
  Upstream m_upstream;
  std::function<void(const HeardFrame&, const GatewayAnswer&)> m_answered;
  std::mt19937_64 m_rng;
  int m_ref_power = -1000;
  unsigned m_lost_up = 0, m_lost_down = 0;
};

}  // namespace world
