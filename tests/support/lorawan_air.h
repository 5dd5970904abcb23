// A LoRaWAN gateway on the virtual air for tests, and the regional facts it
// needs, written independently of the node's band tables: it hears the
// node's uplinks and puts the network's answers on the air at the moment
// the network asks for, with LoRaWAN's downlink settings (inverted IQ, no
// payload CRC, 8-symbol preamble, coding rate 4/5, public sync word).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/air.h"
#include "sim/board.h"

namespace lorawan_air {

// EU868: DR0..DR5 are SF12..SF7 at 125 kHz; RX2 869.525 MHz at DR0.
inline uint8_t eu868_sf(uint8_t dr) { return static_cast<uint8_t>(12 - dr); }
constexpr uint32_t kEu868Rx2Freq = 869525000;
constexpr uint32_t kEu868Default[3] = {868100000, 868300000, 868500000};

struct Reply {
  sim::usec t_us = 0;  // world time at which the preamble starts
  uint32_t freq_hz = 0;
  uint8_t sf = 12;
  uint32_t bw_hz = 125000;
  std::vector<uint8_t> phy;
};

class Gateway : public sim::AirStation {
 public:
  explicit Gateway(sim::Air& air) : m_air(air) { m_air.attach(this); }
  ~Gateway() override { m_air.detach(this); }

  // Called for each uplink heard, with its end time; may fill `reply`.
  std::function<bool(const sim::AirFrame& up, sim::usec end_us, Reply* reply)> on_uplink;
  std::vector<sim::AirFrame> uplinks;

  bool on_frame_end(const sim::AirFrame& f) override {
    if (f.sender == this || f.dir != sim::AirDir::Up || f.truncated || f.iq_inverted || f.sync_word != 0x34)
      return false;
    uplinks.push_back(f);
    Reply r;
    if (on_uplink && on_uplink(f, f.t_us + f.airtime_us, &r)) send(r);
    return true;
  }

  void send(const Reply& r) {
    sim::AirFrame d;
    d.t_us = r.t_us;
    d.freq_hz = r.freq_hz;
    d.sf = r.sf;
    d.bw_hz = r.bw_hz;
    d.cr = 5;
    d.iq_inverted = true;
    d.sync_word = 0x34;
    d.crc = false;
    d.ldro = sim::lora_ldro_required(r.sf, r.bw_hz);
    d.preamble = 8;
    d.dir = sim::AirDir::Down;
    d.rssi_dbm = -80.0;
    d.snr_db = 7.5;
    d.phy = r.phy;
    d.sender = this;
    m_air.transmit(d);
  }

 private:
  sim::Air& m_air;
};

}  // namespace lorawan_air
