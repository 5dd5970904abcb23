#include "world/gateway.h"

#include <cstdio>

#include "contract/radio.h"
#include "sim/powerup.h"

namespace world {

GatewayAnswer forward_to_parent(const HeardFrame& h) {
  GatewayAnswer a;
  if (!sim::host::in_powerup()) {
    std::fprintf(stderr, "gateway: no network to forward to (not in a power-up)\n");
    return a;
  }
  std::string reply = sim::host::request(kMsgGatewayUplink, encode_heard(h));
  if (!decode_answer(reply, &a)) {
    std::fprintf(stderr, "gateway: the network's answer cannot be read\n");
    return GatewayAnswer{};
  }
  return a;
}

Gateway::Gateway(sim::Air& air, GatewayConfig config, Forward forward)
    : m_air(air), m_config(std::move(config)), m_forward(std::move(forward)) {
  m_air.attach(this);
}

Gateway::~Gateway() { m_air.detach(this); }

bool Gateway::listens(const sim::AirFrame& f) const {
  if (f.sender == this || f.truncated || f.dir != sim::AirDir::Up) return false;
  if (f.iq_inverted || f.sync_word != contract::radio::kSyncWordLoRaWAN || f.implicit_header || f.sf < 7 || f.sf > 12)
    return false;
  for (const GatewayChannel& c : m_config.channels) {
    int64_t df = static_cast<int64_t>(c.freq_hz) - static_cast<int64_t>(f.freq_hz);
    if (df < 0) df = -df;
    if (c.bw_hz == f.bw_hz && 4 * df <= static_cast<int64_t>(f.bw_hz)) return true;
  }
  return false;
}

bool Gateway::on_frame_end(const sim::AirFrame& f) {
  if (!listens(f)) return false;
  HeardFrame h;
  h.phy = f.phy;
  h.end_us = f.t_us + f.airtime_us;
  h.freq_hz = f.freq_hz;
  h.sf = f.sf;
  h.bw_hz = f.bw_hz;
  h.cr = f.cr;
  h.power_dbm = f.power_dbm;
  ++m_forwarded;
  GatewayAnswer a = m_forward(h);
  // The log gives the frame as its receiver measured it, as the network records it.
  if (a.heard) m_air.set_measured(f.id, a.rssi_dbm, a.snr_db);
  for (const GatewayTx& g : a.downlinks) {
    const netserver::Transmission& t = g.tx;
    sim::AirFrame d;
    d.t_us = t.start_us;
    d.freq_hz = t.freq_hz;
    d.sf = t.sf;
    d.bw_hz = t.bw_hz;
    d.cr = t.cr;
    d.iq_inverted = t.iq_inverted;
    d.sync_word = t.sync_word;
    d.crc = t.crc;
    d.implicit_header = !t.explicit_header;
    d.ldro = sim::lora_ldro_required(t.sf, t.bw_hz);
    d.preamble = t.preamble;
    d.power_dbm = t.power_dbm;
    d.dir = sim::AirDir::Down;
    d.rssi_dbm = g.rssi_dbm;
    d.snr_db = g.snr_db;
    d.phy = t.phy;
    d.sender = this;
    m_air.transmit(d);
  }
  return a.heard;
}

}  // namespace world
