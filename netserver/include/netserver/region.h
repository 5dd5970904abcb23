// The network's own regional tables: channel plans, data rates, payload
// limits, receive-window parameters and power steps of the bands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netserver {

enum class Plan : uint8_t { Dynamic, Fixed };

struct DataRate {
  uint8_t sf = 0;      // 0: not defined in the band (or not LoRa)
  uint32_t bw_hz = 0;  // 125000, 250000, 500000
  bool fsk = false;
  bool lora() const { return sf != 0; }
};

struct Channel {
  uint32_t freq_hz = 0;
  uint8_t min_dr = 0, max_dr = 0;
};

// How RX1's data rate follows the uplink's: the uplink rate less the
// session's offset (not below DR0); the same with offsets 6 and 7 raising
// it instead, kept to DR0..DR5 (DR2..DR5 under the downlink dwell limit); or
// a table, a row per uplink rate (the last for faster ones) and a column per
// offset.
enum class Rx1Rule : uint8_t { Subtract, SubtractOrRaise, Table };
struct Rx1Table {
  const uint8_t* cells = nullptr;  // rows * columns, row by row
  uint8_t rows = 0, columns = 0;
};

// A band: every field named where it is given (one constant a band in
// region.cpp).
struct Band {
  const char* name = "";
  uint8_t id = 0;  // the node's band number
  Plan plan = Plan::Dynamic;
  std::array<DataRate, 16> dr = {};
  // Largest MACPayload (M) per data rate without and with the 400 ms dwell
  // limit; 0 where the rate cannot be used.
  std::array<uint8_t, 16> max_mac_payload = {};
  std::array<uint8_t, 16> max_mac_payload_dwell = {};
  bool dwell_up = false, dwell_down = false;  // the band's default dwell-time limits
  // Dynamic plans: the default channels, and the further channels this
  // network hands out in the join accept's CFList.
  std::vector<Channel> default_channels;
  std::vector<uint32_t> network_channels;
  // Fixed plans: upstream grid of 125 kHz channels (then the 500 kHz ones),
  // downstream grid.
  unsigned n125 = 0, n500 = 0;
  uint32_t up125_base = 0, up125_step = 0, up500_base = 0, up500_step = 0;
  uint8_t up125_min_dr = 0, up125_max_dr = 0, up500_dr = 0;
  uint32_t down_base = 0, down_step = 0;
  unsigned n_down = 0;
  uint32_t rx2_freq_hz = 0;
  uint8_t rx2_dr = 0;
  uint8_t max_rx1_offset = 0;
  Rx1Rule rx1_rule = Rx1Rule::Subtract;
  Rx1Table rx1_table = {};
  float max_eirp_dbm = 0;       // TXPower 0
  uint8_t max_power_index = 0;  // TXPower 1..n: MaxEIRP - 2 dB * n
  uint8_t max_adr_dr = 0;       // fastest rate of the plan's narrow channels
  int8_t downlink_power_dbm = 0;

  std::optional<uint8_t> dr_of(uint8_t sf, uint32_t bw_hz) const;
  // Largest FRMPayload plus FOpts (N = M - 8) at `dr`; -1 where not usable.
  int max_payload(uint8_t dr, bool dwell) const;
  // RX1 data rate for an uplink at `up_dr` with the session's offset, under
  // the session's downlink dwell limit or not.
  uint8_t rx1_dr(uint8_t up_dr, uint8_t offset, bool dwell) const;
  // Channels of a fixed plan: uplink frequency of channel `ch` (0 .. n125+n500-1),
  // the channel of an uplink frequency, the RX1 frequency for an uplink channel.
  uint32_t fixed_up_freq(unsigned ch) const;
  std::optional<unsigned> fixed_channel_of(uint32_t freq_hz) const;
  uint32_t fixed_rx1_freq(unsigned up_ch) const { return down_base + down_step * (up_ch % n_down); }
  // Number of sub-bands (groups of eight narrow channels) of a fixed plan.
  unsigned sub_bands() const { return n125 / 8; }
  // The channels (indices) of sub-band `sb` (1..sub_bands(); 0: every channel).
  std::vector<unsigned> sub_band_channels(unsigned sb) const;
  int tx_power_dbm(uint8_t index) const { return static_cast<int>(max_eirp_dbm - 2.0f * index); }
};

// The band with the node's number (0..10), or by name ("EU868", ...).
const Band* band_by_id(unsigned id);
const Band* band_by_name(const std::string& name);
// Demodulation floor of LoRa by spreading factor (dB), as ADR counts it.
double required_snr_db(uint8_t sf);

}  // namespace netserver
