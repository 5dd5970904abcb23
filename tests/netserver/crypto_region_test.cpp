/*
 * Pins the network server's building blocks to known answers, one group per test: cipher and CMAC,
 * regional tables, the ADR decision, device addresses, the sensor report, and the two JSON
 * parsers. Expected values are written out as literals, so a wrong table or formula cannot confirm
 * itself. The tests share no state beyond the key helper and can run in any order. Most work
 * through tables of cases whose failure messages name the input.
 */
#include <gtest/gtest.h>

#include "netserver/adr.h"
#include "netserver/crypto.h"
#include "netserver/frame.h"
#include "netserver/region.h"
#include "netserver/report.h"
#include "netserver/server.h"
#include "netserver/settings.h"

namespace {

using namespace netserver;

// The text must be valid hex of no more than 32 digits: the parse result is dereferenced
// unchecked, and the copy writes as many bytes as were decoded.
Key key_of(const char* hex) {
  Bytes b = *from_hex(hex);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(Crypto, PublishedAesAndCmacVectors) {
  Key k = key_of("000102030405060708090A0B0C0D0E0F");
  Block pt{};
  Bytes p = *from_hex("00112233445566778899AABBCCDDEEFF");
  std::copy(p.begin(), p.end(), pt.begin());
  Block ct = aes_encrypt(k, pt);
  EXPECT_EQ(to_hex(ct.data(), 16), "69C4E0D86A7B0430D8CDB78070B4C55A");
  EXPECT_EQ(aes_decrypt(k, ct), pt);
  // RFC 4493, section 4.
  Key ck = key_of("2B96DC16D895EAC5D16AA9E46EF442DD");
  // The three lengths take different paths through the final block. Empty input is padded to a
  // whole block, 16 bytes fill one exactly and need no padding, and 40 bytes make two full blocks
  // plus 8 bytes to pad.
  Block e = aes_cmac(ck, Bytes{});
  EXPECT_EQ(to_hex(e.data(), 16), "BB1D6929E95937287FA37D129B756746");
  Block m16 = aes_cmac(ck, *from_hex("6BC1BEE22E409F96E93D7E117393172A"));
  EXPECT_EQ(to_hex(m16.data(), 16), "070A16B46B4D4144F79BDD9DD04A287C");
  Block m40 =
      aes_cmac(ck, *from_hex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411"));
  EXPECT_EQ(to_hex(m40.data(), 16), "DFA66747DE9AE63030CA32611497C827");
}

TEST(Region, ReceiveWindowRatesAndChannelGrids) {
  const Band& eu = *band_by_name("EU868");
  const Band& us = *band_by_name("US915");
  const Band& au = *band_by_name("AU915");
  const Band& as = *band_by_name("AS923");
  const Band& cn = *band_by_id(4);
  // The rows sit at the edges of each band's rule. EU868 DR1 less offset 3 stops at 0 instead of
  // wrapping. US915 and AU915 answer in the 500 kHz downlink rates, 8 to 13. AS923 offsets 6 and 7
  // raise the rate by one and two, so DR4 at offset 7 would be 6 but is capped at 5, and dwell
  // time lifts DR0 to DR2.
  struct Case {
    const Band* b;
    uint8_t up, off;
    bool dwell;
    uint8_t rx1;
  } cases[] = {{&eu, 5, 0, false, 5},  {&eu, 5, 5, false, 0},  {&eu, 1, 3, false, 0}, {&us, 0, 0, false, 10},
               {&us, 3, 0, false, 13}, {&us, 4, 3, false, 11}, {&au, 0, 0, false, 8}, {&au, 5, 0, false, 13},
               {&au, 6, 5, false, 9},  {&as, 0, 0, true, 2},   {&as, 0, 0, false, 0}, {&as, 4, 7, false, 5},
               {&as, 3, 6, true, 4},   {&cn, 5, 2, false, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(c.b->rx1_dr(c.up, c.off, c.dwell), c.rx1) << c.b->name << " DR" << int(c.up) << " offset " << int(c.off);

  // Channel 8 is 902.3 MHz plus 8 steps of 0.2. Channel 65 is the second wide one, 903.0 plus one
  // step of 1.6. For RX1 the uplink channel wraps over the downlink ones: 9 mod 8 is 1, giving
  // 923.3 + 0.6, and in the CN band 50 mod 48 is 2, giving 500.3 + 0.4.
  EXPECT_EQ(us.fixed_up_freq(8), 903900000u);
  EXPECT_EQ(us.fixed_up_freq(65), 904600000u);
  EXPECT_EQ(us.fixed_rx1_freq(9), 923900000u);
  EXPECT_EQ(*us.fixed_channel_of(904600000), 65u);
  EXPECT_EQ(cn.fixed_rx1_freq(50), 500700000u);
  // Sub-bands count from 1: number 2 holds the eight narrow channels from 8 and the wide channel
  // 64 + 1. Number 12 of the CN band starts at 11 * 8 = 88.
  std::vector<unsigned> sb2 = us.sub_band_channels(2);
  EXPECT_EQ(sb2, (std::vector<unsigned>{8, 9, 10, 11, 12, 13, 14, 15, 65}));
  EXPECT_EQ(cn.sub_band_channels(12).front(), 88u);
  EXPECT_EQ(cn.sub_bands(), 12u);
  // The 48-byte report fits neither US915 DR0 nor AS923 DR2 under dwell time.
  EXPECT_EQ(us.max_payload(0, true), 11);
  EXPECT_EQ(us.max_payload(3, true), 242);
  EXPECT_EQ(as.max_payload(2, true), 11);
  // Under dwell time DR0 may carry nothing at all, so the answer is -1 and not a byte count.
  // Callers must test for it before comparing sizes as unsigned.
  EXPECT_EQ(as.max_payload(0, true), -1);
  EXPECT_EQ(eu.max_payload(0, false), 51);
  EXPECT_EQ(*us.dr_of(8, 500000), 4);  // the uplink rate, not DR12
  // The AS923 variants shift the same channels: 923.2 MHz less 6.6 is 916.6.
  EXPECT_EQ(band_by_name("AS923_3")->default_channels[0].freq_hz, 916600000u);
  // Ids run from 0 to 10; one past the end gives null, not the nearest band.
  EXPECT_EQ(band_by_id(11), nullptr);
}

// Steps are the SNR less the rate's demodulation floor less the margin, divided by 3 dB and
// truncated toward zero. Positive steps raise the data rate first and spend what is left on the
// power index, where a higher index means less power. Negative steps only lower the index. For
// US915 DR1 at 20 dB: 20 + 12.5 - 10 = 22.5 dB, seven steps, two to reach DR3 and five on power.
TEST(Adr, MarginStepsOverATableOfSnrs) {
  const Band& eu = *band_by_name("EU868");
  const Band& us = *band_by_name("US915");
  struct Case {
    const Band* b;
    uint8_t dr, pw;
    double snr;
    uint8_t want_dr, want_pw;
  } cases[] = {
      {&eu, 0, 0, 7.5, 5, 0},    // 17.5 dB over SF12's floor and the margin: five steps, all on the rate
      {&eu, 0, 0, 10.5, 5, 1},   // six steps: the sixth lowers the power
      {&eu, 0, 0, -9.0, 0, 0},   // 1 dB: no whole step
      {&eu, 5, 0, 2.5, 5, 0},    // 0 dB at SF7
      {&eu, 5, 0, 8.5, 5, 2},    // two steps at the fastest rate: power
      {&eu, 5, 6, 30.0, 5, 7},   // the power stops at the band's last step
      {&eu, 5, 4, -2.0, 5, 3},   // -4.5 dB: a step and a half, truncated to one: the power goes up
      {&eu, 5, 1, -20.0, 5, 0},  // far below: up to full power, never a slower rate
      {&us, 0, 0, 0.0, 1, 0},    // US915 SF10 floor -15 dB: one step
      {&us, 1, 0, 20.0, 3, 5},   // DR3 is the fastest narrow rate
      {&us, 4, 0, 20.0, 4, 0},   // the 500 kHz channel is left alone
  };
  for (const Case& c : cases) {
    AdrChoice a = adr_decide(*c.b, c.dr, c.pw, c.snr, 10.0);
    EXPECT_EQ(a.dr, c.want_dr) << c.b->name << " DR" << int(c.dr) << " SNR " << c.snr;
    EXPECT_EQ(a.tx_power, c.want_pw) << c.b->name << " DR" << int(c.dr) << " SNR " << c.snr;
  }
  // 7.5 + 20 - 16 leaves 11.5 dB, three whole steps where a margin of 10 gave five.
  EXPECT_EQ(adr_decide(eu, 0, 0, 7.5, 16.0).dr, 3);  // a bigger margin takes fewer steps
}

// The top three bits of the NetID are its type, which sets how the 32 address bits divide. Type 0
// has a 1-bit prefix, 6 bits of NwkID and 25 of address, so 0x13 << 25 is 0x26000000. For type 3,
// 0x2D << 17 is 0x5A0000 below the prefix 0xE0. For type 7, 1 << 7 plus address 5 ends in 0x85.
TEST(DevAddr, TypesOfNetId) {
  EXPECT_EQ(dev_addr_for(0x000013, 1), 0x26000001u);
  EXPECT_EQ(nwk_addr_count(0x000013), 1u << 25);
  EXPECT_EQ(dev_addr_for(0x60002D, 1), 0xE05A0001u);  // type 3: prefix 1110, 11-bit NwkID
  EXPECT_EQ(dev_addr_for(0xE00001, 5), 0xFE000085u);  // type 7: prefix 11111110, 17-bit NwkID, 7-bit address
}

TEST(Report, DecodesTheFortyEightBytes) {
  Bytes p(48, 0);
  // Writes the float's bits low byte first by shifting, so the test bytes are little-endian
  // whatever the host's own order.
  auto put = [&](size_t off, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(u >> (8 * i));
  };
  put(0, 12.0f);
  put(4, -0.0f);
  put(8, 12.0105f);
  put(28, 500.0f);
  put(36, 21.5f);
  put(40, 48.0f);
  p[44] = 1;
  p[46] = 87;
  std::optional<Report> r = decode_report(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->busVoltageSolar, 12.0f);
  // Negative zero equals zero in a comparison, so only the sign bit shows that the raw bits came
  // through.
  EXPECT_TRUE(std::signbit(r->current_mASolar));
  EXPECT_FLOAT_EQ(r->loadVoltageSolar, 12.0105f);
  EXPECT_EQ(r->current_mAOutput, 500.0f);
  EXPECT_TRUE(r->pir);
  EXPECT_FALSE(r->fall);
  EXPECT_EQ(r->batteryPercent, 87);
  nlohmann::json j = to_json(*r);
  EXPECT_DOUBLE_EQ(j["temperature"].get<double>(), 21.5);
  EXPECT_EQ(j["batteryPercent"], 87);
  // JSON has no NaN, so a reading that is not a number must come out as null.
  put(40, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(to_json(*decode_report(p))["humidity"].is_null());
  // The length must be exactly 48: one byte short or one byte over is refused.
  EXPECT_FALSE(decode_report(Bytes(47, 0)));
  EXPECT_FALSE(decode_report(Bytes(49, 0)));
}

TEST(Settings, DefaultsAndTheFieldsOfTheScenario) {
  Settings s;
  std::string err;
  // An empty object is valid, and the checks that follow fix the defaults a scenario gets when it
  // names nothing.
  ASSERT_TRUE(parse_settings(nlohmann::json::object(), &s, &err)) << err;
  EXPECT_EQ(s.join_accept, Window::Rx1);
  EXPECT_TRUE(s.strict_dev_nonce);
  EXPECT_TRUE(s.adr);
  EXPECT_EQ(s.net_id, 0x13u);
  EXPECT_EQ(s.gateway.sub_band, 2u);
  auto j = nlohmann::json::parse(R"({"downlinks": [{"afterUplink": 2, "port": 20, "hex": "0F", "window": "rx2"}],
      "macCommands": [{"afterUplink": 3, "hex": "0502D2AD84"}], "joinAccept": "none", "devNonce": "lenient",
      "adr": false, "devStatusEvery": 4, "netId": "60002D", "rxDelay": 3, "adrMarginDb": 15,
      "loss": {"up": 0.25, "down": 0.5}, "gateway": {"subBand": 1, "rssi": -110, "snr": -3.5}})");
  ASSERT_TRUE(parse_settings(j, &s, &err)) << err;
  EXPECT_EQ(s.downlinks.at(0).window, Window::Rx2);
  EXPECT_EQ(s.downlinks[0].payload, Bytes{0x0F});
  EXPECT_EQ(s.mac_commands.at(0).bytes.size(), 5u);
  EXPECT_EQ(s.join_accept, Window::None);
  EXPECT_FALSE(s.strict_dev_nonce);
  EXPECT_EQ(s.dev_status_every, 4u);
  EXPECT_EQ(s.net_id, 0x60002Du);
  EXPECT_EQ(s.rx_delay, 3);
  EXPECT_EQ(s.gateway.loss_down, 0.5);
  EXPECT_EQ(s.gateway.snr, -3.5);

  // Each row has one mistake and the path the error must start with, array index included.
  // Misspelled keys are refused, not ignored. The rows 0 and 16 bound rxDelay to 1 through 15, and
  // a missing required field is reported under its own name.
  struct Bad {
    const char* json;
    const char* path;
  } bad[] = {{R"({"joinAcept": "rx1"})", "network.joinAcept"},
             {R"({"joinAccept": "rx3"})", "network.joinAccept"},
             {R"({"devNonce": true})", "network.devNonce"},
             {R"({"rxDelay": 0})", "network.rxDelay"},
             {R"({"rxDelay": 16})", "network.rxDelay"},
             {R"({"netId": "13"})", "network.netId"},
             {R"({"loss": {"up": 1.5}})", "network.loss.up"},
             {R"({"loss": {"sideways": 0}})", "network.loss.sideways"},
             {R"({"gateway": {"subBand": -1}})", "network.gateway.subBand"},
             {R"({"downlinks": [{"port": 20}]})", "network.downlinks[0].afterUplink"},
             {R"({"downlinks": [{"afterUplink": 1, "port": 0}]})", "network.downlinks[0].port"},
             {R"({"downlinks": [{"afterUplink": 1, "port": 20, "hex": "0G"}]})", "network.downlinks[0].hex"},
             {R"({"macCommands": [{"afterUplink": 1, "hex": ""}]})", "network.macCommands[0].hex"},
             {R"({"devStatusEvery": 1.5})", "network.devStatusEvery"}};
  for (const Bad& b : bad) {
    Settings t;
    t.rx_delay = 9;
    EXPECT_FALSE(parse_settings(nlohmann::json::parse(b.json), &t, &err)) << b.json;
    // Messages have the form path, colon, reason. Only the path is compared, so the wording after
    // the colon can change freely.
    EXPECT_EQ(err.substr(0, err.find(':')), b.path) << err;
    EXPECT_EQ(t.rx_delay, 9) << "a refused object leaves the settings as they were";
  }
}

TEST(Settings, Device) {
  DeviceConfig d;
  std::string err;
  ASSERT_TRUE(parse_device(nlohmann::json::parse(R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
      "appKey": "2B96DC16D895EAC5D16AA9E46EF442DD", "region": "US915", "subBand": 2, "sleepMinutes": 15})"),
                           &d, &err))
      << err;
  // Hex text is read with the leftmost digits as the most significant, and the first pair of the
  // key becomes byte 0.
  EXPECT_EQ(d.dev_eui, 0x70B3D57ED0000001ull);
  EXPECT_EQ(d.region, 1);
  EXPECT_EQ(d.sub_band, 2);
  EXPECT_EQ(d.app_key[0], 0x2B);
  // The region may be a band's name or its number; US915 above came out as 1, and here 9 is taken
  // as it is.
  ASSERT_TRUE(parse_device(nlohmann::json::parse(R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
      "appKey": "2B96DC16D895EAC5D16AA9E46EF442DD", "region": 9})"),
                           &d, &err));
  EXPECT_EQ(d.region, 9);
  // A missing EUI and one of 15 digits are reported under the same path. Region 11 is the first
  // number past the table, and sub-band 9 is one more than US915 has.
  const char* bad[][2] = {
      {R"({"joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": 0})",
       "device.devEUI"},
      {R"({"devEUI": "70B3D57ED000001", "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": 0})",
       "device.devEUI"},
      {R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001", "appKey": "2B7E15", "region": 0})",
       "device.appKey"},
      {R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU869"})",
       "device.region"},
      {R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": 11})",
       "device.region"},
      {R"({"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "US915", "subBand": 9})",
       "device.subBand"},
  };
  for (auto& b : bad) {
    EXPECT_FALSE(parse_device(nlohmann::json::parse(b[0]), &d, &err)) << b[0];
    EXPECT_EQ(err.substr(0, err.find(':')), b[1]) << err;
  }
}

}  // namespace
