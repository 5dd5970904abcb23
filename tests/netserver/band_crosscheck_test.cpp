// The network's regional tables against the node's, written apart from the
// same regional parameters: where they differ, one of them is wrong.
#include <gtest/gtest.h>

#include "LoRaWANBands.h"
#include "netserver/region.h"

namespace {

// Walks all the node's bands by id and holds each field of the netserver's entry to the node's
// value: data rates, payload limits, RX1 answers, RX2 and power defaults, then the channels. The
// last part splits by plan, since dynamic bands list default channels and fixed ones compute
// frequencies from a grid. Ids must mean the same band on both sides, because the loop index picks
// both entries.
TEST(BandsCrossCheck, NetworkAndNodeAgree) {
  for (unsigned id = 0; id < RADIOLIB_LORAWAN_NUM_BANDS; ++id) {
    const LoRaWANBand_t* nb = LoRaWANBands[id];
    const netserver::Band* sb = netserver::band_by_id(id);
    ASSERT_NE(sb, nullptr);
    SCOPED_TRACE(sb->name);
    EXPECT_STREQ(nb->name, sb->name);
    EXPECT_EQ(nb->planType == RADIOLIB_LORAWAN_PLAN_FIXED, sb->plan == netserver::Plan::Fixed);
    for (uint8_t dr = 0; dr < 16; ++dr) {
      // A spreading factor of 0 marks a rate the node leaves undefined, so its payload limits go
      // uncompared too.
      if (nb->dataRates[dr].sf == 0) continue;
      EXPECT_EQ(nb->dataRates[dr].sf, sb->dr[dr].sf) << "DR" << int(dr);
      EXPECT_EQ(nb->dataRates[dr].bwKHz * 1000u, sb->dr[dr].bw_hz) << "DR" << int(dr);
      EXPECT_EQ(nb->maxPayload[dr], sb->max_mac_payload[dr]) << "DR" << int(dr);
      EXPECT_EQ(nb->maxPayloadDwell[dr], sb->max_mac_payload_dwell[dr]) << "DR" << int(dr) << " dwell";
    }
    int rx1_compared = 0;
    for (uint8_t up = nb->ulDrMin; up <= nb->ulDrMax; ++up) {
      if (nb->dataRates[up].sf == 0) continue;
      for (uint8_t off = 0; off < nb->numRx1Offsets; ++off)
        for (bool dwell : {false, true}) {
          uint8_t want = 0;
          // Where the band has no downlink dwell limit, both passes ask the same question and both
          // count.
          if (!LoRaWANBandInfo::rx1Dr(nb, up, off, dwell && sb->dwell_down, &want)) continue;
          ++rx1_compared;
          EXPECT_EQ(sb->rx1_dr(up, off, dwell && sb->dwell_down), want)
              << "DR" << int(up) << " offset " << int(off) << (dwell ? " dwell" : "");
        }
    }
    // Without this floor, a lookup that refused everything would pass unnoticed. Six offsets
    // demand at least 12 comparisons, one uplink rate's worth over both dwell passes.
    EXPECT_GE(rx1_compared, 2 * nb->numRx1Offsets) << "the node's RX1 table answered";
    EXPECT_EQ(nb->numRx1Offsets, sb->max_rx1_offset + 1);
    EXPECT_EQ(nb->rx2Freq, sb->rx2_freq_hz);
    EXPECT_EQ(nb->rx2Dr, sb->rx2_dr);
    EXPECT_EQ(nb->powerMaxIndex, sb->max_power_index);
    if (sb->plan == netserver::Plan::Dynamic) {
      // Fatal, because the loop indexes the node's array by the network's count.
      ASSERT_EQ(nb->numDefaultChannels, sb->default_channels.size());
      for (size_t i = 0; i < sb->default_channels.size(); ++i)
        EXPECT_EQ(nb->defaultChannels[i].freq, sb->default_channels[i].freq_hz);
    } else {
      EXPECT_EQ(nb->ul125.count, sb->n125);
      EXPECT_EQ(nb->ul500.count, sb->n500);
      EXPECT_EQ(nb->dl.count, sb->n_down);
      EXPECT_EQ(nb->dl.freqStart, sb->down_base);
      EXPECT_EQ(nb->dl.freqStep, sb->down_step);
      EXPECT_EQ(nb->numSubBands, sb->sub_bands());
      for (uint8_t ch = 0; ch < sb->n125 + sb->n500; ++ch) {
        LoRaWANChannel_t c{};
        ASSERT_TRUE(LoRaWANBandInfo::fixedChannel(nb, ch, &c));
        EXPECT_EQ(c.freq, sb->fixed_up_freq(ch)) << "channel " << int(ch);
      }
    }
  }
}

}  // namespace
