/*
 * Builds the regional parameter tables of the LoRaWAN bands at compile time and answers questions
 * about them. A base function fills in what a family of plans shares, and a make function then
 * sets the region's own figures over it; CN500 starts from an empty struct instead. The functions
 * in LoRaWANBandInfo read such a table through a pointer and never change it, so they need no
 * order of calls. Two markers matter throughout: 0xFF means no data rate, and a spreading factor
 * of 0 means a data rate without LoRa settings.
 */
#include "LoRaWANBands.h"

#include "LoRaWANRecords.h"

namespace {

constexpr uint32_t kHz = 1000;
constexpr uint32_t MHz = 1000000;

// The array references fix the length, so a table of another size does not compile. Entries left
// out of a shorter initialiser are 0, and uplinkDrUsable refuses a rate whose sf is 0.
constexpr void setRates(LoRaWANBand_t& b, const uint8_t (&sf)[RADIOLIB_LORAWAN_NUM_DATARATES],
                        const uint16_t (&bw)[RADIOLIB_LORAWAN_NUM_DATARATES]) {
  for (int i = 0; i < RADIOLIB_LORAWAN_NUM_DATARATES; ++i) b.dataRates[i] = {sf[i], bw[i]};
}

constexpr void setPayload(uint8_t (&dst)[RADIOLIB_LORAWAN_NUM_DATARATES],
                          const uint8_t (&src)[RADIOLIB_LORAWAN_NUM_DATARATES]) {
  for (int i = 0; i < RADIOLIB_LORAWAN_NUM_DATARATES; ++i) dst[i] = src[i];
}

// RX1 rule of the dynamic plans: RX1 DR = min(cap, max(minDr, upDr - effective
// offset)), where offsets 6 and 7 (where the band has them) mean -1 and -2.
constexpr void setRx1Rule(LoRaWANBand_t& b, uint8_t numOffsets, uint8_t upMax, uint8_t cap) {
  for (int up = 0; up < 8; ++up) {
    for (int off = 0; off < 8; ++off) {
      // Rates or offsets the band lacks get 0xFF, which rx1Dr reports as failure. Each call writes
      // the whole table, so a band can repeat it with other limits and nothing from dynamicBase
      // survives.
      if (up > upMax || off >= numOffsets) {
        b.rx1DrTable[up][off] = 0xFF;
        continue;
      }
      // With cap 5, uplink DR3 at offset 7 gives eff -2 and so DR5; DR5 at offset 7 gives 7, cut
      // to 5; DR2 at offset 5 gives -3, raised to 0.
      int eff = off <= 5 ? off : 5 - off;
      int dr = up - eff;
      // The floor here is 0; the higher one under a downlink dwell limit is applied by rx1Dr,
      // which is told about dwell on each call.
      if (dr < 0) dr = 0;
      if (dr > cap) dr = cap;
      b.rx1DrTable[up][off] = static_cast<uint8_t>(dr);
    }
  }
}

constexpr void setRx1Table(LoRaWANBand_t& b, const uint8_t (&t)[8][8]) {
  for (int up = 0; up < 8; ++up)
    for (int off = 0; off < 8; ++off) b.rx1DrTable[up][off] = t[up][off];
}

// Indexed by data rate. DR6 is SF7 again but at 250 kHz; DR7 stays 0, so uplinkDrUsable refuses it
// although ulDrMax in dynamicBase is 7.
constexpr uint8_t SF_125[16] = {12, 11, 10, 9, 8, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint16_t BW_125[16] = {125, 125, 125, 125, 125, 125, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Payload limits of the bands with SF12..SF7 at DR0..DR5 (and DR6/DR7 where defined).
constexpr uint8_t PL_COMMON[16] = {59, 59, 59, 123, 250, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t PL_AS923[16] = {59, 59, 123, 123, 250, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0};
// The zeros at DR0 and DR1 leave no room for a payload under dwell, which is why makeAS923 sets
// rx1MinDrDwell to 2.
constexpr uint8_t PL_AS923_DWELL[16] = {0, 0, 19, 61, 133, 250, 250, 250, 0, 0, 0, 0, 0, 0, 0, 0};

// What the dynamic plans share; each band then sets its own figures.
constexpr LoRaWANBand_t dynamicBase() {
  LoRaWANBand_t b{};
  b.planType = RADIOLIB_LORAWAN_PLAN_DYNAMIC;
  b.cfListType = RADIOLIB_LORAWAN_CFLIST_TYPE_FREQUENCIES;
  b.cfListDrMin = 0;
  b.cfListDrMax = 5;
  setRates(b, SF_125, BW_125);
  setPayload(b.maxPayload, PL_COMMON);
  setPayload(b.maxPayloadDwell, PL_COMMON);
  b.ulDrMin = 0;
  b.ulDrMax = 7;
  b.dlDrMin = 0;
  b.dlDrMax = 7;
  setRx1Rule(b, 6, 7, 7);
  b.numRx1Offsets = 6;
  b.rx1MinDrDwell = 0;
  b.joinAcceptDelay1Ms = 5000;
  b.joinAcceptDelay2Ms = 6000;
  b.receiveDelay1Ms = 1000;
  b.receiveDelay2Ms = 2000;
  b.powerStepDb = 2;
  b.powerMaxIndex = 7;
  b.dwellLimitMs = RADIOLIB_LORAWAN_DWELL_LIMIT_MS;
  b.joinDr500 = 0xFF;
  return b;
}

constexpr LoRaWANBand_t makeEU868() {
  LoRaWANBand_t b = dynamicBase();
  b.bandNum = 0;
  b.name = "EU868";
  b.freqMin = 863 * MHz;
  b.freqMax = 870 * MHz;
  b.numDefaultChannels = 3;
  b.defaultChannels[0] = {868100 * kHz, 0, 5};
  b.defaultChannels[1] = {868300 * kHz, 0, 5};
  b.defaultChannels[2] = {868500 * kHz, 0, 5};
  b.rx2Freq = 869525 * kHz;
  b.rx2Dr = 0;
  b.powerDefaultDbm = 16;
  b.powerMaxDbm = 16;
  b.joinDr = 0;
  b.defaultDr = 0;
  return b;
}

constexpr LoRaWANBand_t makeEU433() {
  LoRaWANBand_t b = dynamicBase();
  b.bandNum = 2;
  b.name = "EU433";
  b.freqMin = 433050 * kHz;
  b.freqMax = 434790 * kHz;
  b.numDefaultChannels = 3;
  b.defaultChannels[0] = {433175 * kHz, 0, 5};
  b.defaultChannels[1] = {433375 * kHz, 0, 5};
  b.defaultChannels[2] = {433575 * kHz, 0, 5};
  b.rx2Freq = 434665 * kHz;
  b.rx2Dr = 0;
  b.powerDefaultDbm = 12;  // max EIRP 12.15 dBm
  b.powerMaxDbm = 12;
  b.powerMaxIndex = 5;
  b.joinDr = 0;
  b.defaultDr = 0;
  return b;
}

// AS923 groups differ by a frequency offset from AS923-1.
constexpr LoRaWANBand_t makeAS923(uint8_t num, const char* name, int32_t offsetHz) {
  LoRaWANBand_t b = dynamicBase();
  b.bandNum = num;
  b.name = name;
  b.freqMin = 915 * MHz;
  b.freqMax = 928 * MHz;
  b.numDefaultChannels = 2;
  // The sum is taken signed because the offset can be negative, then cast: AS923_2 gets 923200000
  // - 1800000 = 921400000 Hz.
  b.defaultChannels[0] = {static_cast<uint32_t>(923200000 + offsetHz), 0, 5};
  b.defaultChannels[1] = {static_cast<uint32_t>(923400000 + offsetHz), 0, 5};
  setPayload(b.maxPayload, PL_AS923);
  setPayload(b.maxPayloadDwell, PL_AS923_DWELL);
  setRx1Rule(b, 8, 7, 5);
  b.numRx1Offsets = 8;
  b.rx1MinDrDwell = 2;
  b.rx2Freq = static_cast<uint32_t>(923200000 + offsetHz);
  b.rx2Dr = 2;
  b.powerDefaultDbm = 16;
  b.powerMaxDbm = 16;
  b.txParamSetup = true;
  b.txParamDefault = 0x35;  // downlink and uplink dwell on, MaxEIRP code 5 (16 dBm)
  b.joinDr = 3;
  b.defaultDr = 3;
  return b;
}

constexpr LoRaWANBand_t makeKR920() {
  LoRaWANBand_t b = dynamicBase();
  b.bandNum = 9;
  b.name = "KR920";
  b.freqMin = 920900 * kHz;
  b.freqMax = 923300 * kHz;
  b.numDefaultChannels = 3;
  b.defaultChannels[0] = {922100 * kHz, 0, 5};
  b.defaultChannels[1] = {922300 * kHz, 0, 5};
  b.defaultChannels[2] = {922500 * kHz, 0, 5};
  // Entries past DR5 are 0, and the uplink, downlink and RX1 limits below come down to 5 to match.
  // numRx1Offsets keeps the 6 from dynamicBase.
  const uint8_t sf[16] = {12, 11, 10, 9, 8, 7};
  const uint16_t bw[16] = {125, 125, 125, 125, 125, 125};
  setRates(b, sf, bw);
  const uint8_t pl[16] = {59, 59, 59, 123, 250, 250};
  setPayload(b.maxPayload, pl);
  setPayload(b.maxPayloadDwell, pl);
  b.ulDrMax = 5;
  b.dlDrMax = 5;
  setRx1Rule(b, 6, 5, 5);
  b.rx2Freq = 921900 * kHz;
  b.rx2Dr = 0;
  b.powerDefaultDbm = 14;
  b.powerMaxDbm = 14;
  b.joinDr = 0;
  b.defaultDr = 0;
  return b;
}

constexpr LoRaWANBand_t makeIN865() {
  LoRaWANBand_t b = dynamicBase();
  b.bandNum = 10;
  b.name = "IN865";
  b.freqMin = 865 * MHz;
  b.freqMax = 867 * MHz;
  b.numDefaultChannels = 3;
  b.defaultChannels[0] = {865062500, 0, 5};
  b.defaultChannels[1] = {865402500, 0, 5};
  b.defaultChannels[2] = {865985000, 0, 5};
  const uint8_t sf[16] = {12, 11, 10, 9, 8, 7, 0, 0};  // DR6 reserved, DR7 FSK
  const uint16_t bw[16] = {125, 125, 125, 125, 125, 125, 0, 0};
  setRates(b, sf, bw);
  const uint8_t pl[16] = {59, 59, 59, 123, 250, 250, 0, 250};
  setPayload(b.maxPayload, pl);
  setPayload(b.maxPayloadDwell, pl);
  // Offsets 6 and 7 lift RX1 above the uplink rate; the cap of 5 keeps the result off DR6 and DR7,
  // which have no LoRa settings here.
  setRx1Rule(b, 8, 7, 5);
  b.numRx1Offsets = 8;
  b.rx2Freq = 866550 * kHz;
  b.rx2Dr = 2;
  b.powerDefaultDbm = 30;
  b.powerMaxDbm = 30;
  b.powerMaxIndex = 10;
  b.joinDr = 0;
  b.defaultDr = 0;
  return b;
}

// 64 + 8 channel grids.
constexpr LoRaWANBand_t fixedBase() {
  LoRaWANBand_t b{};
  b.planType = RADIOLIB_LORAWAN_PLAN_FIXED;
  b.cfListType = RADIOLIB_LORAWAN_CFLIST_TYPE_MASK;
  // Count, first frequency, step, lowest and highest data rate. The last channel is at 923.3 + 7 *
  // 0.6 = 927.5 MHz, and RX2 uses the first.
  b.dl = {8, 923300 * kHz, 600 * kHz, 8, 13};
  b.numSubBands = 8;
  b.joinAcceptDelay1Ms = 5000;
  b.joinAcceptDelay2Ms = 6000;
  b.receiveDelay1Ms = 1000;
  b.receiveDelay2Ms = 2000;
  b.rx2Freq = 923300 * kHz;
  b.rx2Dr = 8;
  b.dlDrMin = 8;
  b.dlDrMax = 13;
  b.powerDefaultDbm = 30;
  b.powerMaxDbm = 30;
  b.powerStepDb = 2;
  b.powerMaxIndex = 14;
  b.dwellLimitMs = RADIOLIB_LORAWAN_DWELL_LIMIT_MS;
  b.joinDr500 = 0xFF;
  return b;
}

constexpr LoRaWANBand_t makeUS915() {
  LoRaWANBand_t b = fixedBase();
  b.bandNum = 1;
  b.name = "US915";
  b.freqMin = 902 * MHz;
  b.freqMax = 928 * MHz;
  // Channels 0 to 63 run from 902.3 to 914.9 MHz. The 500 kHz channels take indices 64 to 71 and
  // lie over the same spectrum, from 903.0 to 914.2 MHz.
  b.ul125 = {64, 902300 * kHz, 200 * kHz, 0, 3};
  b.ul500 = {8, 903000 * kHz, 1600 * kHz, 4, 4};
  // DR5/DR6 are LR-FHSS, DR7 reserved.
  const uint8_t sf[16] = {10, 9, 8, 7, 8, 0, 0, 0, 12, 11, 10, 9, 8, 7, 0, 0};
  const uint16_t bw[16] = {125, 125, 125, 125, 500, 0, 0, 0, 500, 500, 500, 500, 500, 500, 0, 0};
  setRates(b, sf, bw);
  const uint8_t pl[16] = {19, 61, 133, 250, 250, 58, 133, 0, 61, 137, 250, 250, 250, 250, 0, 0};
  setPayload(b.maxPayload, pl);
  setPayload(b.maxPayloadDwell, pl);
  b.ulDrMin = 0;
  b.ulDrMax = 4;
  // Row is the uplink rate, column the offset. A valid entry is 10 + DR - offset held within 8 to
  // 13: DR0 at offset 3 gives 7, raised to 8; DR4 at offset 0 gives 14, cut to 13.
  const uint8_t rx1[8][8] = {{10, 9, 8, 8, 0xFF, 0xFF, 0xFF, 0xFF},
                             {11, 10, 9, 8, 0xFF, 0xFF, 0xFF, 0xFF},
                             {12, 11, 10, 9, 0xFF, 0xFF, 0xFF, 0xFF},
                             {13, 12, 11, 10, 0xFF, 0xFF, 0xFF, 0xFF},
                             {13, 13, 12, 11, 0xFF, 0xFF, 0xFF, 0xFF},
                             {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                             {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                             {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  setRx1Table(b, rx1);
  b.numRx1Offsets = 4;
  // Valid entries above are already 8 or more, so this floor changes nothing.
  b.rx1MinDrDwell = 8;
  b.joinDr = 0;
  b.joinDr500 = 4;
  b.defaultDr = 1;
  return b;
}

constexpr LoRaWANBand_t makeAU915() {
  LoRaWANBand_t b = fixedBase();
  b.bandNum = 3;
  b.name = "AU915";
  b.freqMin = 915 * MHz;
  b.freqMax = 928 * MHz;
  b.ul125 = {64, 915200 * kHz, 200 * kHz, 0, 5};
  b.ul500 = {8, 915900 * kHz, 1600 * kHz, 6, 6};
  // DR7 is LR-FHSS.
  const uint8_t sf[16] = {12, 11, 10, 9, 8, 7, 8, 0, 12, 11, 10, 9, 8, 7, 0, 0};
  const uint16_t bw[16] = {125, 125, 125, 125, 125, 125, 500, 0, 500, 500, 500, 500, 500, 500, 0, 0};
  setRates(b, sf, bw);
  const uint8_t pl[16] = {59, 59, 59, 123, 250, 250, 250, 58, 61, 137, 250, 250, 250, 250, 0, 0};
  const uint8_t plDwell[16] = {0, 0, 19, 61, 133, 250, 250, 0, 61, 137, 250, 250, 250, 250, 0, 0};
  setPayload(b.maxPayload, pl);
  setPayload(b.maxPayloadDwell, plDwell);
  b.ulDrMin = 0;
  b.ulDrMax = 6;
  // Same scheme as US915 but starting from 8: DR6 at offset 0 gives 14, cut to 13, and DR0 gives 8
  // at each of the six offsets.
  const uint8_t rx1[8][8] = {{8, 8, 8, 8, 8, 8, 0xFF, 0xFF},      {9, 8, 8, 8, 8, 8, 0xFF, 0xFF},
                             {10, 9, 8, 8, 8, 8, 0xFF, 0xFF},     {11, 10, 9, 8, 8, 8, 0xFF, 0xFF},
                             {12, 11, 10, 9, 8, 8, 0xFF, 0xFF},   {13, 12, 11, 10, 9, 8, 0xFF, 0xFF},
                             {13, 13, 12, 11, 10, 9, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  setRx1Table(b, rx1);
  b.numRx1Offsets = 6;
  b.rx1MinDrDwell = 8;
  b.txParamSetup = true;
  b.txParamDefault = 0x0D;  // no dwell limit either way until TxParamSetupReq; MaxEIRP code 13 (30 dBm)
  b.joinDr = 2;
  b.joinDr500 = 6;
  b.defaultDr = 0;
  return b;
}

// 96 uplink channels, 48 downlink channels, no 500 kHz uplink channels.
constexpr LoRaWANBand_t makeCN500() {
  // A field not set in this function is 0, and changes to fixedBase do not reach this band.
  LoRaWANBand_t b{};
  b.bandNum = 4;
  b.name = "CN500";
  b.planType = RADIOLIB_LORAWAN_PLAN_FIXED;
  b.cfListType = RADIOLIB_LORAWAN_CFLIST_TYPE_MASK;
  b.freqMin = 470 * MHz;
  b.freqMax = 510 * MHz;
  b.ul125 = {96, 470300 * kHz, 200 * kHz, 0, 5};
  b.ul500 = {0, 0, 0, 0, 0};
  b.dl = {48, 500300 * kHz, 200 * kHz, 0, 5};
  b.numSubBands = 12;
  const uint8_t sf[16] = {12, 11, 10, 9, 8, 7};
  const uint16_t bw[16] = {125, 125, 125, 125, 125, 125};
  setRates(b, sf, bw);
  const uint8_t pl[16] = {59, 59, 59, 123, 250, 250};
  setPayload(b.maxPayload, pl);
  setPayload(b.maxPayloadDwell, pl);
  b.ulDrMin = 0;
  b.ulDrMax = 5;
  b.dlDrMin = 0;
  b.dlDrMax = 5;
  setRx1Rule(b, 6, 5, 5);
  b.numRx1Offsets = 6;
  b.rx2Freq = 505300 * kHz;
  b.rx2Dr = 0;
  b.joinAcceptDelay1Ms = 5000;
  b.joinAcceptDelay2Ms = 6000;
  b.receiveDelay1Ms = 1000;
  b.receiveDelay2Ms = 2000;
  b.powerDefaultDbm = 19;  // max EIRP 19.15 dBm
  b.powerMaxDbm = 19;
  b.powerStepDb = 2;
  b.powerMaxIndex = 7;
  b.dwellLimitMs = RADIOLIB_LORAWAN_DWELL_LIMIT_MS;
  b.joinDr = 0;
  b.joinDr500 = 0xFF;
  b.defaultDr = 0;
  return b;
}

}  // namespace

// constinit makes the compiler reject a table that would need code at start-up, so other static
// initialisers can read these in whatever order they run.
constinit const LoRaWANBand_t EU868 = makeEU868();
constinit const LoRaWANBand_t US915 = makeUS915();
constinit const LoRaWANBand_t EU433 = makeEU433();
constinit const LoRaWANBand_t AU915 = makeAU915();
constinit const LoRaWANBand_t CN500 = makeCN500();
constinit const LoRaWANBand_t AS923 = makeAS923(5, "AS923", 0);
constinit const LoRaWANBand_t AS923_2 = makeAS923(6, "AS923_2", -1800000);
constinit const LoRaWANBand_t AS923_3 = makeAS923(7, "AS923_3", -6600000);
constinit const LoRaWANBand_t AS923_4 = makeAS923(8, "AS923_4", -5900000);
constinit const LoRaWANBand_t KR920 = makeKR920();
constinit const LoRaWANBand_t IN865 = makeIN865();

// A band's index here equals its bandNum, from EU868 at 0 to IN865 at 10. Keep the two in step
// when adding a band.
const LoRaWANBand_t* const LoRaWANBands[RADIOLIB_LORAWAN_NUM_BANDS] = {
    &EU868, &US915, &EU433, &AU915, &CN500, &AS923, &AS923_2, &AS923_3, &AS923_4, &KR920, &IN865};

namespace LoRaWANBandInfo {

// For a dynamic plan this is a fixed number of slots, not the channels in use. Fixed plans add
// both grids: 72 for US915 and AU915, 96 for CN500.
uint8_t numChannels(const LoRaWANBand_t* band) {
  if (band->planType == RADIOLIB_LORAWAN_PLAN_DYNAMIC) return RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS;
  return static_cast<uint8_t>(band->ul125.count + band->ul500.count);
}

// Computes a channel of a fixed plan from its index and leaves *out alone on failure. Index 65 in
// US915 is the second 500 kHz channel: 903.0 + 1.6 = 904.6 MHz at DR4.
bool fixedChannel(const LoRaWANBand_t* band, uint8_t idx, LoRaWANChannel_t* out) {
  if (band->planType != RADIOLIB_LORAWAN_PLAN_FIXED) return false;
  if (idx < band->ul125.count) {
    *out = {band->ul125.freqStart + idx * band->ul125.freqStep, band->ul125.drMin, band->ul125.drMax};
    return true;
  }
  uint8_t j = static_cast<uint8_t>(idx - band->ul125.count);
  if (idx >= band->ul125.count && j < band->ul500.count) {
    *out = {band->ul500.freqStart + j * band->ul500.freqStep, band->ul500.drMin, band->ul500.drMax};
    return true;
  }
  return false;
}

// Channel 64 is bit 0 of mask64, so ch must stay below 96. The 1 for mask0 has to be 64 bits wide,
// or shifts of 32 and more would be undefined.
static void setBit(uint64_t* mask0, uint32_t* mask64, unsigned ch) {
  if (ch < 64)
    *mask0 |= uint64_t{1} << ch;
  else
    *mask64 |= uint32_t{1} << (ch - 64);
}

// Sub-band 0 selects the whole fixed plan, and numbering starts at 1. A dynamic plan ignores
// subBand and yields its default channels. The masks are built in locals, so a number out of range
// leaves the caller's untouched.
bool subBandMask(const LoRaWANBand_t* band, uint8_t subBand, uint64_t* mask0, uint32_t* mask64) {
  uint64_t m0 = 0;
  uint32_t m64 = 0;
  if (band->planType == RADIOLIB_LORAWAN_PLAN_DYNAMIC) {
    for (unsigned i = 0; i < band->numDefaultChannels; ++i) setBit(&m0, &m64, i);
  } else if (subBand == 0) {
    for (unsigned i = 0; i < numChannels(band); ++i) setBit(&m0, &m64, i);
  } else if (subBand <= band->numSubBands) {
    // US915 sub-band 2 takes channels 8 to 15 and the 500 kHz channel 65: mask0 0xFF00, mask64
    // 0x2. CN500 sub-band 12 takes 88 to 95, the top byte of mask64.
    unsigned first = (subBand - 1u) * 8u;
    for (unsigned i = first; i < first + 8 && i < band->ul125.count; ++i) setBit(&m0, &m64, i);
    if (subBand - 1u < band->ul500.count) setBit(&m0, &m64, band->ul125.count + subBand - 1u);
  } else {
    return false;
  }
  *mask0 = m0;
  *mask64 = m64;
  return true;
}

// The array bound is tested first because the last test indexes dataRates with dr. That test
// catches gaps inside the range, such as DR6 in IN865.
bool uplinkDrUsable(const LoRaWANBand_t* band, uint8_t dr) {
  return dr < RADIOLIB_LORAWAN_NUM_DATARATES && dr >= band->ulDrMin && dr <= band->ulDrMax &&
         band->dataRates[dr].sf != 0;
}

// In AS923, DR2 allows 123 bytes, but 19 under dwell. A rate past the table gives 0.
uint8_t maxMacPayload(const LoRaWANBand_t* band, uint8_t dr, bool dwell) {
  if (dr >= RADIOLIB_LORAWAN_NUM_DATARATES) return 0;
  return dwell ? band->maxPayloadDwell[dr] : band->maxPayload[dr];
}

bool rx1Dr(const LoRaWANBand_t* band, uint8_t upDr, uint8_t offset, bool dlDwell, uint8_t* out) {
  if (upDr >= 8 || offset >= 8) return false;
  uint8_t dr = band->rx1DrTable[upDr][offset];
  if (dr == 0xFF) return false;
  // AS923 uplink DR3 at offset 2 gives DR1, which a downlink dwell limit raises to DR2. The 0xFF
  // test has to come first, as the marker is not a rate.
  if (dlDwell && dr < band->rx1MinDrDwell) dr = band->rx1MinDrDwell;
  *out = dr;
  return true;
}

// Steps down from the caller's maxEirp, not from the band's powerMaxDbm: index 7 in EU868 with 16
// dBm gives 16 - 7 * 2 = 2 dBm.
bool txPowerDbm(const LoRaWANBand_t* band, uint8_t index, int8_t maxEirp, int8_t* out) {
  if (index > band->powerMaxIndex) return false;
  *out = static_cast<int8_t>(maxEirp - index * band->powerStepDb);
  return true;
}

// Only the low nibble counts, so a whole TxParamSetup byte can be passed: 0x35 gives entry 5, 16
// dBm.
int8_t maxEirpOfCode(uint8_t code) {
  static const int8_t table[16] = {8, 10, 12, 13, 14, 16, 18, 20, 21, 24, 26, 27, 29, 30, 33, 36};
  return table[code & 0x0F];
}

bool downlinkFreqValid(const LoRaWANBand_t* band, uint32_t freq) {
  if (band->planType == RADIOLIB_LORAWAN_PLAN_FIXED) {
    // Both tests guard the lines below: a lower freq would wrap the unsigned subtraction, and a
    // zero step would divide by zero. In US915, 923.9 MHz is channel 1, while 928.1 MHz would be
    // channel 8 and is refused.
    if (freq < band->dl.freqStart || band->dl.freqStep == 0) return false;
    uint32_t d = freq - band->dl.freqStart;
    return d % band->dl.freqStep == 0 && d / band->dl.freqStep < band->dl.count;
  }
  return freq >= band->freqMin && freq <= band->freqMax;
}

// Time on air of a LoRa frame with explicit header, or 0 for settings out of range. SF7 at 125
// kHz, 23 bytes, CRC and preamble 8: tsym 1024, num 200, den 28, 8 blocks, 48 symbols, so 12544 +
// 49152 = 61696 us.
uint32_t timeOnAirUs(uint8_t sf, uint16_t bwKHz, size_t len, bool crc, uint8_t preamble) {
  if (sf < 6 || sf > 12 || bwKHz == 0) return 0;
  // Symbol time in microseconds is exact for 125/250/500 kHz: 2^sf * 1000 / bw.
  uint32_t tsym = (uint32_t{1} << sf) * 1000u / bwKHz;
  // Low data rate optimisation carries two bits fewer per symbol, hence the smaller den. SF11 at
  // 125 kHz has 16384 us symbols and uses it; SF10, at 8192 us, does not.
  bool ldro = tsym >= 16000;
  int32_t num = 8 * static_cast<int32_t>(len) - 4 * sf + 28 + (crc ? 16 : 0);
  int32_t den = 4 * (sf - (ldro ? 2 : 0));
  // Rounds up to whole blocks. An empty frame at SF12 without CRC has num -20 and needs none
  // beyond the first 8 symbols.
  int32_t blocks = num > 0 ? (num + den - 1) / den : 0;
  uint32_t symbols = 8 + static_cast<uint32_t>(blocks) * 5;  // coding rate 4/5
  // Preamble: preamble + 4.25 symbols, kept in quarter symbols.
  return (4u * preamble + 17u) * tsym / 4u + symbols * tsym;
}

}  // namespace LoRaWANBandInfo
