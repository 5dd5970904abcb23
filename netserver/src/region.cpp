#include "netserver/region.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace netserver {
namespace {

constexpr uint32_t kHz125 = 125000, kHz250 = 250000, kHz500 = 500000;
constexpr DataRate L(uint8_t sf, uint32_t bw) { return DataRate{sf, bw, false}; }
constexpr DataRate kFsk{0, 0, true};
constexpr DataRate kNone{};

// The rates and payload limits EU868 and several others share.
constexpr std::array<DataRate, 16> kEuRates = {
    L(12, kHz125), L(11, kHz125), L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), L(7, kHz250), kFsk,
    kNone,         kNone,         kNone,         kNone,        kNone,        kNone,        kNone,        kNone};
constexpr std::array<uint8_t, 16> kEuPayload = {59, 59, 59, 123, 250, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<Channel> chans(std::initializer_list<uint32_t> f) {
  std::vector<Channel> v;
  for (uint32_t x : f) v.push_back(Channel{x, 0, 5});
  return v;
}

// AS923 groups differ only by a frequency offset from group 1.
Band as923(const char* name, uint8_t id, int32_t offset) {
  auto o = [offset](uint32_t f) { return static_cast<uint32_t>(static_cast<int64_t>(f) + offset); };
  Band b = Band{
      .name = name,
      .id = id,
      .plan = Plan::Dynamic,
      .dr = kEuRates,
      .max_mac_payload = {59, 59, 123, 123, 250, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0},
      .max_mac_payload_dwell = {0, 0, 19, 61, 133, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0},
      .dwell_up = true,
      .dwell_down = true,
      .default_channels = chans({o(923200000), o(923400000)}),
      .network_channels = {o(922200000), o(922400000), o(922600000), o(922800000), o(923000000)},
      .rx2_freq_hz = o(923200000),
      .rx2_dr = 2,
      .max_rx1_offset = 7,
      .rx1_rule = Rx1Rule::SubtractOrRaise,
      .max_eirp_dbm = 16.0f,
      .max_power_index = 7,
      .max_adr_dr = 5,
      .downlink_power_dbm = 14,
  };
  return b;
}

// RX1 data rate of the fixed plans: rows by uplink DR, columns by offset.
constexpr uint8_t kUs915Rx1[5][4] = {
    {10, 9, 8, 8}, {11, 10, 9, 8}, {12, 11, 10, 9}, {13, 12, 11, 10}, {13, 13, 12, 11}};
constexpr uint8_t kAu915Rx1[7][6] = {{8, 8, 8, 8, 8, 8},     {9, 8, 8, 8, 8, 8},    {10, 9, 8, 8, 8, 8},
                                     {11, 10, 9, 8, 8, 8},   {12, 11, 10, 9, 8, 8}, {13, 12, 11, 10, 9, 8},
                                     {13, 13, 12, 11, 10, 9}};

// The bands, one constant each. Fixed plans: US915 and AU915 share the
// structure (64 + 8 upstream channels, 8 downstream), CN470-510 has 96
// upstream and 48 downstream.
//
// Decided here, as this network's own choices: the five further channels it
// hands out on dynamic plans (EU868 867.1-867.9 MHz, as the public networks
// do; the others in the same manner next to their default channels), the
// gateway's transmit power per band (downlink_power_dbm), and the default dwell
// limits (AS923 on in both directions, as its group 1 countries require; AU915
// and the rest off). The dwell flags only size downlinks here.
const Band kEu868{
    .name = "EU868",
    .id = 0,
    .plan = Plan::Dynamic,
    .dr = kEuRates,
    .max_mac_payload = kEuPayload,
    .max_mac_payload_dwell = kEuPayload,
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = chans({868100000, 868300000, 868500000}),
    .network_channels = {867100000, 867300000, 867500000, 867700000, 867900000},
    .rx2_freq_hz = 869525000,
    .rx2_dr = 0,
    .max_rx1_offset = 5,
    .max_eirp_dbm = 16.0f,
    .max_power_index = 7,
    .max_adr_dr = 5,
    .downlink_power_dbm = 14,
};

const Band kUs915{
    .name = "US915",
    .id = 1,
    .plan = Plan::Fixed,
    .dr = {L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), L(8, kHz500), kNone, kNone, kNone, L(12, kHz500),
           L(11, kHz500), L(10, kHz500), L(9, kHz500), L(8, kHz500), L(7, kHz500), kNone, kNone},
    .max_mac_payload = {19, 61, 133, 250, 250, 0, 0, 0, 61, 137, 250, 250, 250, 250, 0, 0},
    .max_mac_payload_dwell = {19, 61, 133, 250, 250, 0, 0, 0, 61, 137, 250, 250, 250, 250, 0, 0},
    .dwell_up = true,
    .dwell_down = false,
    .default_channels = {},
    .network_channels = {},
    .n125 = 64,
    .n500 = 8,
    .up125_base = 902300000,
    .up125_step = 200000,
    .up500_base = 903000000,
    .up500_step = 1600000,
    .up125_max_dr = 3,
    .up500_dr = 4,
    .down_base = 923300000,
    .down_step = 600000,
    .n_down = 8,
    .rx2_freq_hz = 923300000,
    .rx2_dr = 8,
    .max_rx1_offset = 3,
    .rx1_rule = Rx1Rule::Table,
    .rx1_table = {&kUs915Rx1[0][0], 5, 4},
    .max_eirp_dbm = 30.0f,
    .max_power_index = 14,
    .max_adr_dr = 3,
    .downlink_power_dbm = 20,
};

const Band kEu433{
    .name = "EU433",
    .id = 2,
    .plan = Plan::Dynamic,
    .dr = kEuRates,
    .max_mac_payload = kEuPayload,
    .max_mac_payload_dwell = kEuPayload,
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = chans({433175000, 433375000, 433575000}),
    .network_channels = {433775000, 433975000, 434175000, 434375000, 434575000},
    .rx2_freq_hz = 434665000,
    .rx2_dr = 0,
    .max_rx1_offset = 5,
    .max_eirp_dbm = 12.15f,
    .max_power_index = 5,
    .max_adr_dr = 5,
    .downlink_power_dbm = 10,
};

const Band kAu915{
    .name = "AU915",
    .id = 3,
    .plan = Plan::Fixed,
    .dr = {L(12, kHz125), L(11, kHz125), L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), L(8, kHz500), kNone,
           L(12, kHz500), L(11, kHz500), L(10, kHz500), L(9, kHz500), L(8, kHz500), L(7, kHz500), kNone, kNone},
    .max_mac_payload = {59, 59, 59, 123, 250, 250, 250, 0, 61, 137, 250, 250, 250, 250, 0, 0},
    .max_mac_payload_dwell = {0, 0, 19, 61, 133, 250, 250, 0, 61, 137, 250, 250, 250, 250, 0, 0},
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = {},
    .network_channels = {},
    .n125 = 64,
    .n500 = 8,
    .up125_base = 915200000,
    .up125_step = 200000,
    .up500_base = 915900000,
    .up500_step = 1600000,
    .up125_max_dr = 5,
    .up500_dr = 6,
    .down_base = 923300000,
    .down_step = 600000,
    .n_down = 8,
    .rx2_freq_hz = 923300000,
    .rx2_dr = 8,
    .max_rx1_offset = 5,
    .rx1_rule = Rx1Rule::Table,
    .rx1_table = {&kAu915Rx1[0][0], 7, 6},
    .max_eirp_dbm = 30.0f,
    .max_power_index = 14,
    .max_adr_dr = 5,
    .downlink_power_dbm = 20,
};

const Band kCn500{
    .name = "CN500",
    .id = 4,
    .plan = Plan::Fixed,
    .dr = {L(12, kHz125), L(11, kHz125), L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), L(7, kHz500), kFsk,
           kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    .max_mac_payload = kEuPayload,
    .max_mac_payload_dwell = kEuPayload,
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = {},
    .network_channels = {},
    .n125 = 96,
    .up125_base = 470300000,
    .up125_step = 200000,
    .up125_max_dr = 5,
    .down_base = 500300000,
    .down_step = 200000,
    .n_down = 48,
    .rx2_freq_hz = 505300000,
    .rx2_dr = 0,
    .max_rx1_offset = 5,
    .max_eirp_dbm = 19.15f,
    .max_power_index = 7,
    .max_adr_dr = 5,
    .downlink_power_dbm = 17,
};

const Band kAs923 = as923("AS923", 5, 0);

const Band kAs923Group2 = as923("AS923_2", 6, -1800000);

const Band kAs923Group3 = as923("AS923_3", 7, -6600000);

const Band kAs923Group4 = as923("AS923_4", 8, -5900000);

const Band kKr920{
    .name = "KR920",
    .id = 9,
    .plan = Plan::Dynamic,
    .dr = {L(12, kHz125), L(11, kHz125), L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), kNone, kNone, kNone,
           kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    .max_mac_payload = {59, 59, 59, 123, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    .max_mac_payload_dwell = {59, 59, 59, 123, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = chans({922100000, 922300000, 922500000}),
    .network_channels = {922700000, 922900000, 923100000, 923300000},
    .rx2_freq_hz = 921900000,
    .rx2_dr = 0,
    .max_rx1_offset = 5,
    .max_eirp_dbm = 14.0f,
    .max_power_index = 7,
    .max_adr_dr = 5,
    .downlink_power_dbm = 14,
};

const Band kIn865{
    .name = "IN865",
    .id = 10,
    .plan = Plan::Dynamic,
    .dr = {L(12, kHz125), L(11, kHz125), L(10, kHz125), L(9, kHz125), L(8, kHz125), L(7, kHz125), kNone, kFsk, kNone,
           kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    .max_mac_payload = {59, 59, 59, 123, 250, 250, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
    .max_mac_payload_dwell = {59, 59, 59, 123, 250, 250, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
    .dwell_up = false,
    .dwell_down = false,
    .default_channels = chans({865062500, 865402500, 865985000}),
    .network_channels = {866185000, 866385000, 866585000, 866785000, 866985000},
    .rx2_freq_hz = 866550000,
    .rx2_dr = 2,
    .max_rx1_offset = 7,
    .rx1_rule = Rx1Rule::SubtractOrRaise,
    .max_eirp_dbm = 30.0f,
    .max_power_index = 10,
    .max_adr_dr = 5,
    .downlink_power_dbm = 20,
};

// By the node's band number.
const Band* const kBands[] = {&kEu868,       &kUs915,       &kEu433,       &kAu915, &kCn500, &kAs923,
                              &kAs923Group2, &kAs923Group3, &kAs923Group4, &kKr920, &kIn865};

}  // namespace

std::optional<uint8_t> Band::dr_of(uint8_t sf, uint32_t bw_hz) const {
  // Uplink rates first: US915's DR4 and DR12 share SF8 at 500 kHz.
  for (uint8_t i = 0; i < 16; ++i)
    if (dr[i].lora() && dr[i].sf == sf && dr[i].bw_hz == bw_hz) return i;
  return std::nullopt;
}

int Band::max_payload(uint8_t d, bool dwell) const {
  if (d >= 16) return -1;
  uint8_t m = dwell ? max_mac_payload_dwell[d] : max_mac_payload[d];
  return m == 0 ? -1 : m - 8;
}

uint8_t Band::rx1_dr(uint8_t up, uint8_t offset, bool dwell) const {
  if (offset > max_rx1_offset) offset = max_rx1_offset;
  switch (rx1_rule) {
    case Rx1Rule::Table: {
      unsigned row = std::min<unsigned>(up, rx1_table.rows - 1u);
      return rx1_table.cells[row * rx1_table.columns + offset];
    }
    case Rx1Rule::SubtractOrRaise: {
      int min_dr = dwell ? 2 : 0;
      int eff = offset <= 5 ? static_cast<int>(up) - offset : static_cast<int>(up) + (offset - 5);
      return static_cast<uint8_t>(std::min(5, std::max(min_dr, eff)));
    }
    case Rx1Rule::Subtract:
      break;
  }
  return static_cast<uint8_t>(std::max(0, static_cast<int>(up) - offset));
}

uint32_t Band::fixed_up_freq(unsigned ch) const {
  if (ch < n125) return up125_base + up125_step * ch;
  return up500_base + up500_step * (ch - n125);
}

std::optional<unsigned> Band::fixed_channel_of(uint32_t f) const {
  for (unsigned ch = 0; ch < n125 + n500; ++ch)
    if (std::abs(static_cast<int64_t>(fixed_up_freq(ch)) - static_cast<int64_t>(f)) < 1000) return ch;
  return std::nullopt;
}

std::vector<unsigned> Band::sub_band_channels(unsigned sb) const {
  std::vector<unsigned> v;
  for (unsigned ch = 0; ch < n125; ++ch)
    if (sb == 0 || ch / 8 == sb - 1) v.push_back(ch);
  for (unsigned i = 0; i < n500; ++i)
    if (sb == 0 || i == sb - 1) v.push_back(n125 + i);
  return v;
}

const Band* band_by_id(unsigned id) { return id < std::size(kBands) ? kBands[id] : nullptr; }

const Band* band_by_name(const std::string& name) {
  for (const Band* b : kBands)
    if (name == b->name) return b;
  return nullptr;
}

double required_snr_db(uint8_t sf) {
  switch (sf) {
    case 7:
      return -7.5;
    case 8:
      return -10.0;
    case 9:
      return -12.5;
    case 10:
      return -15.0;
    case 11:
      return -17.5;
    case 12:
      return -20.0;
    default:
      return 0.0;
  }
}

}  // namespace netserver
