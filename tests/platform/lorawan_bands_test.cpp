#include "LoRaWANBands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "LoRaWANMac.h"
#include "node_facts.h"

namespace {

using namespace LoRaWANBandInfo;

TEST(LoRaWANBands, TableHoldsTheElevenBandsByRegionId) {
  ASSERT_EQ(RADIOLIB_LORAWAN_NUM_BANDS, std::size(node_facts::kRegions));
  for (uint8_t id = 0; id < RADIOLIB_LORAWAN_NUM_BANDS; ++id) {
    const LoRaWANBand_t* b = LoRaWANBands[id];
    const node_facts::Region& r = node_facts::kRegions[id];
    const uint8_t plan = r.fixed ? RADIOLIB_LORAWAN_PLAN_FIXED : RADIOLIB_LORAWAN_PLAN_DYNAMIC;
    EXPECT_EQ(b->bandNum, id);
    EXPECT_STREQ(b->name, r.name);
    EXPECT_EQ(b->planType, plan) << r.name;
    EXPECT_EQ(b->cfListType, r.fixed ? RADIOLIB_LORAWAN_CFLIST_TYPE_MASK : RADIOLIB_LORAWAN_CFLIST_TYPE_FREQUENCIES)
        << r.name;
    EXPECT_EQ(b->joinAcceptDelay1Ms, 5000);
    EXPECT_EQ(b->joinAcceptDelay2Ms, 6000);
    EXPECT_EQ(b->receiveDelay1Ms, 1000);
    EXPECT_EQ(b->receiveDelay2Ms, 2000);
  }
  EXPECT_EQ(LoRaWANBands[1], &US915);
  EXPECT_EQ(LoRaWANBands[8], &AS923_4);
}

// Figures of the regional parameters, a few per band.
TEST(LoRaWANBands, ChannelsRatesAndWindowsMatchTheRegionalParameters) {
  struct Row {
    const LoRaWANBand_t* b;
    uint32_t ch0, ch1;  // first two uplink channels (default or grid)
    uint32_t rx2Freq;
    uint8_t rx2Dr;
    uint8_t dr, sf;
    uint16_t bw;
    int8_t maxEirp;
    uint8_t powerMaxIndex;
  } rows[] = {
      {&EU868, 868100000, 868300000, 869525000, 0, 6, 7, 250, 16, 7},
      {&US915, 902300000, 902500000, 923300000, 8, 4, 8, 500, 30, 14},
      {&EU433, 433175000, 433375000, 434665000, 0, 0, 12, 125, 12, 5},
      {&AU915, 915200000, 915400000, 923300000, 8, 6, 8, 500, 30, 14},
      {&CN500, 470300000, 470500000, 505300000, 0, 5, 7, 125, 19, 7},
      {&AS923, 923200000, 923400000, 923200000, 2, 2, 10, 125, 16, 7},
      {&AS923_2, 921400000, 921600000, 921400000, 2, 3, 9, 125, 16, 7},
      {&AS923_3, 916600000, 916800000, 916600000, 2, 0, 12, 125, 16, 7},
      {&AS923_4, 917300000, 917500000, 917300000, 2, 5, 7, 125, 16, 7},
      {&KR920, 922100000, 922300000, 921900000, 0, 1, 11, 125, 14, 7},
      {&IN865, 865062500, 865402500, 866550000, 2, 4, 8, 125, 30, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.b->name);
    LoRaWANChannel_t c0, c1;
    if (r.b->planType == RADIOLIB_LORAWAN_PLAN_FIXED) {
      ASSERT_TRUE(fixedChannel(r.b, 0, &c0));
      ASSERT_TRUE(fixedChannel(r.b, 1, &c1));
    } else {
      c0 = r.b->defaultChannels[0];
      c1 = r.b->defaultChannels[1];
      EXPECT_EQ(c0.drMin, 0);
      EXPECT_EQ(c0.drMax, 5);
    }
    EXPECT_EQ(c0.freq, r.ch0);
    EXPECT_EQ(c1.freq, r.ch1);
    EXPECT_EQ(r.b->rx2Freq, r.rx2Freq);
    EXPECT_EQ(r.b->rx2Dr, r.rx2Dr);
    EXPECT_EQ(r.b->dataRates[r.dr].sf, r.sf);
    EXPECT_EQ(r.b->dataRates[r.dr].bwKHz, r.bw);
    EXPECT_EQ(r.b->powerMaxDbm, r.maxEirp);
    EXPECT_EQ(r.b->powerMaxIndex, r.powerMaxIndex);
    int8_t p;
    ASSERT_TRUE(txPowerDbm(r.b, r.powerMaxIndex, r.maxEirp, &p));
    EXPECT_EQ(p, r.maxEirp - 2 * r.powerMaxIndex);
    EXPECT_FALSE(txPowerDbm(r.b, static_cast<uint8_t>(r.powerMaxIndex + 1), r.maxEirp, &p));
  }
  EXPECT_EQ(EU868.numDefaultChannels, 3);
  EXPECT_EQ(AS923.numDefaultChannels, 2);
  EXPECT_EQ(IN865.defaultChannels[2].freq, 865985000u);
  EXPECT_EQ(KR920.defaultChannels[2].freq, 922500000u);
}

TEST(LoRaWANBands, FixedGridsHaveTheirChannelCountsAndDownlinkChannels) {
  LoRaWANChannel_t c;
  EXPECT_EQ(numChannels(&US915), 72);
  EXPECT_EQ(numChannels(&AU915), 72);
  EXPECT_EQ(numChannels(&CN500), 96);
  EXPECT_EQ(numChannels(&EU868), 16);
  ASSERT_TRUE(fixedChannel(&US915, 63, &c));
  EXPECT_EQ(c.freq, 914900000u);
  EXPECT_EQ(c.drMax, 3);
  ASSERT_TRUE(fixedChannel(&US915, 64, &c));
  EXPECT_EQ(c.freq, 903000000u);
  EXPECT_EQ(c.drMin, 4);
  ASSERT_TRUE(fixedChannel(&US915, 71, &c));
  EXPECT_EQ(c.freq, 914200000u);
  EXPECT_FALSE(fixedChannel(&US915, 72, &c));
  ASSERT_TRUE(fixedChannel(&AU915, 65, &c));
  EXPECT_EQ(c.freq, 917500000u);
  EXPECT_EQ(c.drMin, 6);
  ASSERT_TRUE(fixedChannel(&CN500, 95, &c));
  EXPECT_EQ(c.freq, 489300000u);
  EXPECT_FALSE(fixedChannel(&CN500, 96, &c));
  EXPECT_EQ(US915.dl.count, 8);
  EXPECT_EQ(CN500.dl.count, 48);
  EXPECT_TRUE(downlinkFreqValid(&US915, 927500000));
  EXPECT_FALSE(downlinkFreqValid(&US915, 927600000));
  EXPECT_TRUE(downlinkFreqValid(&CN500, 509700000));
  EXPECT_FALSE(downlinkFreqValid(&CN500, 509900000));
}

TEST(LoRaWANBands, PayloadLimitsAndRx1TablesMatchTheRegionalParameters) {
  // Max MACPayload (M) per data rate; dwell figures where the band has them.
  EXPECT_EQ(maxMacPayload(&EU868, 0, false), 59);
  EXPECT_EQ(maxMacPayload(&EU868, 3, false), 123);
  EXPECT_EQ(maxMacPayload(&EU868, 5, false), 250);
  EXPECT_EQ(maxMacPayload(&US915, 0, false), 19);
  EXPECT_EQ(maxMacPayload(&US915, 1, false), 61);
  EXPECT_EQ(maxMacPayload(&US915, 2, false), 133);
  EXPECT_EQ(maxMacPayload(&US915, 8, false), 61);
  EXPECT_EQ(maxMacPayload(&US915, 9, false), 137);
  EXPECT_EQ(maxMacPayload(&AU915, 2, false), 59);
  EXPECT_EQ(maxMacPayload(&AU915, 2, true), 19);
  EXPECT_EQ(maxMacPayload(&AU915, 0, true), 0);
  EXPECT_EQ(maxMacPayload(&AS923, 1, true), 0);
  EXPECT_EQ(maxMacPayload(&AS923, 3, true), 61);
  EXPECT_EQ(maxMacPayload(&AS923, 4, true), 133);
  EXPECT_EQ(maxMacPayload(&AS923, 4, false), 250);
  EXPECT_EQ(maxMacPayload(&AS923_3, 2, false), 123);
  EXPECT_EQ(maxMacPayload(&AS923_3, 2, true), 19);
  EXPECT_EQ(maxMacPayload(&IN865, 6, false), 0);
  EXPECT_EQ(maxMacPayload(&CN500, 2, false), 59);
  EXPECT_EQ(maxMacPayload(&KR920, 3, false), 123);

  uint8_t dr;
  ASSERT_TRUE(rx1Dr(&US915, 0, 0, false, &dr));
  EXPECT_EQ(dr, 10);
  ASSERT_TRUE(rx1Dr(&US915, 4, 3, false, &dr));
  EXPECT_EQ(dr, 11);
  EXPECT_FALSE(rx1Dr(&US915, 0, 4, false, &dr));
  ASSERT_TRUE(rx1Dr(&AU915, 6, 0, false, &dr));
  EXPECT_EQ(dr, 13);
  ASSERT_TRUE(rx1Dr(&AU915, 3, 1, false, &dr));
  EXPECT_EQ(dr, 10);
  ASSERT_TRUE(rx1Dr(&EU868, 5, 3, false, &dr));
  EXPECT_EQ(dr, 2);
  ASSERT_TRUE(rx1Dr(&EU868, 1, 4, false, &dr));
  EXPECT_EQ(dr, 0);
  EXPECT_FALSE(rx1Dr(&EU868, 1, 6, false, &dr));
  ASSERT_TRUE(rx1Dr(&AS923, 3, 7, false, &dr));  // offset 7 means two above
  EXPECT_EQ(dr, 5);
  ASSERT_TRUE(rx1Dr(&AS923, 4, 6, false, &dr));
  EXPECT_EQ(dr, 5);
  ASSERT_TRUE(rx1Dr(&AS923, 2, 2, true, &dr));  // downlink dwell keeps RX1 at DR2 or above
  EXPECT_EQ(dr, 2);
  ASSERT_TRUE(rx1Dr(&AS923, 2, 2, false, &dr));
  EXPECT_EQ(dr, 0);
  EXPECT_EQ(maxEirpOfCode(5), 16);
  EXPECT_EQ(maxEirpOfCode(13), 30);
  EXPECT_EQ(maxEirpOfCode(15), 36);
}

TEST(LoRaWANBands, SubBandsAreGroupsOfEightWithTheir500kHzChannel) {
  uint64_t m0 = 0;
  uint32_t m64 = 0;
  ASSERT_TRUE(subBandMask(&US915, 2, &m0, &m64));
  EXPECT_EQ(m0, 0xFF00u);
  EXPECT_EQ(m64, 0x02u);
  ASSERT_TRUE(subBandMask(&AU915, 8, &m0, &m64));
  EXPECT_EQ(m0, 0xFF00000000000000ull);
  EXPECT_EQ(m64, 0x80u);
  ASSERT_TRUE(subBandMask(&US915, 0, &m0, &m64));
  EXPECT_EQ(m0, ~uint64_t{0});
  EXPECT_EQ(m64, 0xFFu);
  ASSERT_TRUE(subBandMask(&CN500, 12, &m0, &m64));
  EXPECT_EQ(m0, 0u);
  EXPECT_EQ(m64, 0xFF000000u);
  ASSERT_TRUE(subBandMask(&CN500, 0, &m0, &m64));
  EXPECT_EQ(m64, 0xFFFFFFFFu);
  m0 = 123;
  EXPECT_FALSE(subBandMask(&US915, 9, &m0, &m64));
  EXPECT_FALSE(subBandMask(&CN500, 13, &m0, &m64));
  EXPECT_EQ(m0, 123u);                             // unchanged on refusal
  ASSERT_TRUE(subBandMask(&EU868, 5, &m0, &m64));  // dynamic plans ignore the sub-band
  EXPECT_EQ(m0, 0x7u);
}

TEST(LoRaWANBands, TimeOnAirFollowsTheLoRaFormula) {
  // SF7/125, 10 bytes: 28 payload symbols + 12.25 preamble symbols of 1.024 ms.
  EXPECT_EQ(timeOnAirUs(7, 125, 10, true), 41216u);
  // SF12/125 with low-data-rate optimisation, 51 bytes: 75.25 symbols of 32.768 ms.
  EXPECT_EQ(timeOnAirUs(12, 125, 51, true), 2465792u);
  // SF9/125, 61 bytes: 90.25 symbols of 4.096 ms; just under the 400 ms dwell limit.
  EXPECT_EQ(timeOnAirUs(9, 125, 61, true), 369664u);
  // Without the payload CRC (downlinks) the same frame takes one block less.
  EXPECT_EQ(timeOnAirUs(7, 125, 10, false), 36096u);
  EXPECT_EQ(timeOnAirUs(0, 125, 10, true), 0u);
}

// The default uplink data rate carries the 48-byte report (61-byte frame, no
// MAC answers) within the band's limits, and is the lowest that does. Join
// requests go at the Regional Parameters' join data rates (RP002-1.0.x: US915
// DR0 on 125 kHz and DR4 on 500 kHz channels, AU915 DR2 and DR6), each a
// usable rate of the plan's channels.
TEST(LoRaWANBands, DefaultDataRatesAreTheLowestCarryingTheReport) {
  const uint8_t key[16] = {};
  const uint8_t expected[] = {0, 1, 0, 0, 0, 3, 3, 3, 3, 0, 0};
  const uint8_t join[] = {0, 0, 0, 2, 0, 3, 3, 3, 3, 0, 0};
  const uint8_t join500[] = {0xFF, 4, 0xFF, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (uint8_t id = 0; id < RADIOLIB_LORAWAN_NUM_BANDS; ++id) {
    const LoRaWANBand_t* b = LoRaWANBands[id];
    SCOPED_TRACE(b->name);
    LoRaWANSession s;
    LoRaWANMac::begin(&s, b, 0, 1, 2, key);
    EXPECT_EQ(b->defaultDr, expected[id]);
    EXPECT_EQ(b->joinDr, join[id]);
    EXPECT_EQ(b->joinDr500, join500[id]);
    EXPECT_TRUE(LoRaWANBandInfo::uplinkDrUsable(b, b->joinDr));
    if (b->joinDr500 != 0xFF) {
      EXPECT_TRUE(LoRaWANBandInfo::uplinkDrUsable(b, b->joinDr500));
      EXPECT_EQ(b->dataRates[b->joinDr500].bwKHz, 500);
    }
    EXPECT_EQ(LoRaWANMac::checkPayload(&s, b->defaultDr, 48, 0), RADIOLIB_ERR_NONE);
    if (b->defaultDr > b->ulDrMin) {
      EXPECT_NE(LoRaWANMac::checkPayload(&s, b->defaultDr - 1, 48, 0), RADIOLIB_ERR_NONE);
    }
    if (LoRaWANMac::uplinkDwell(&s)) {
      const LoRaWANDataRate_t& r = b->dataRates[b->defaultDr];
      EXPECT_LE(timeOnAirUs(r.sf, r.bwKHz, 61, true), 400000u);
    }
  }
}

}  // namespace
