// LoRaWAN regional bands as data, and the facts the MAC derives from them.
//
// `LoRaWANBands[id]` is the band of region ID `id` (0 to 10); each entry is also
// reachable by its name (`EU868`, `US915`, ...). Every band is described by the
// same record, `LoRaWANBand_t`: the MAC reads channel plans, data rates, payload
// limits, receive-window rules and power steps from it and never asks which
// region it is in.
//
//   - planType: RADIOLIB_LORAWAN_PLAN_DYNAMIC (default channels, up to 16
//     channels defined by the network) or RADIOLIB_LORAWAN_PLAN_FIXED (a grid of
//     ul125.count 125 kHz channels, then ul500.count 500 kHz channels, with
//     dl.count downlink channels; RX1 uses downlink channel (uplink % dl.count)).
//   - dataRates[dr]: spreading factor and bandwidth; sf 0 marks a data rate this
//     node cannot use (FSK, LR-FHSS, reserved).
//   - maxPayload / maxPayloadDwell[dr]: the largest MACPayload (FHDR + FPort +
//     FRMPayload) without / with the 400 ms uplink dwell limit; 0 = not allowed.
//   - rx1DrTable[upDr][offset]: RX1 data rate; 0xFF = invalid combination.
//     With the downlink dwell limit in force, RX1 never goes below rx1MinDrDwell.
//   - Power: TXPower index n gives (max EIRP - n * powerStepDb) dBm for
//     n = 0..powerMaxIndex. Bands that take TxParamSetupReq have their max EIRP
//     from that command's MaxEIRP code (txParamDefault at join).
//   - defaultDr: the data rate of uplinks after a join: the lowest data rate
//     (longest reach) that carries the firmware's 48-byte report (a 61-byte
//     frame with no MAC answers) within the band's payload and default dwell
//     limits: EU868 DR0, US915 DR1, EU433 DR0, AU915 DR0 (no dwell limit by
//     default), CN500 DR0, AS923/-2/-3/-4 DR3 (dwell on by default), KR920 DR0,
//     IN865 DR0.
//   - joinDr / joinDr500: the data rate of join requests when none is asked
//     for, as the Regional Parameters have it (RP002-1.0.x, each band's
//     Join-Request channels): on the 125 kHz (or default) channels joinDr; a
//     fixed plan with 500 kHz channels sends every other request (odd
//     DevNonce) on one of them at joinDr500 (0xFF: none). US915 DR0 and DR4,
//     AU915 DR2 and DR6; the other bands join at their defaultDr.
//
// Helpers below answer per-band questions for any band; timeOnAirUs is the
// LoRa time-on-air formula used for the dwell-time check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RADIOLIB_LORAWAN_PLAN_DYNAMIC 0
#define RADIOLIB_LORAWAN_PLAN_FIXED 1

#define RADIOLIB_LORAWAN_CFLIST_TYPE_FREQUENCIES 0
#define RADIOLIB_LORAWAN_CFLIST_TYPE_MASK 1

#define RADIOLIB_LORAWAN_NUM_BANDS 11
#define RADIOLIB_LORAWAN_NUM_DATARATES 16
#define RADIOLIB_LORAWAN_MAX_CHANNELS 96  // largest fixed grid
#define RADIOLIB_LORAWAN_DWELL_LIMIT_MS 400

struct LoRaWANChannel_t {
  uint32_t freq;  // Hz; 0 = no channel
  uint8_t drMin;
  uint8_t drMax;
};

// A run of equally spaced channels of a fixed plan.
struct LoRaWANChannelSpan_t {
  uint8_t count;
  uint32_t freqStart;  // Hz
  uint32_t freqStep;   // Hz
  uint8_t drMin;
  uint8_t drMax;
};

struct LoRaWANDataRate_t {
  uint8_t sf;      // 7..12; 0 = not usable by this node
  uint16_t bwKHz;  // 125, 250 or 500
};

struct LoRaWANBand_t {
  uint8_t bandNum;  // region ID, also stored in the nonces record
  const char* name;
  uint8_t planType;
  uint8_t cfListType;
  uint32_t freqMin;  // Hz, band edges for frequencies the network defines
  uint32_t freqMax;

  // Dynamic plans.
  uint8_t numDefaultChannels;
  LoRaWANChannel_t defaultChannels[3];
  uint8_t cfListDrMin;  // data-rate range of channels a CFList adds
  uint8_t cfListDrMax;

  // Fixed plans.
  LoRaWANChannelSpan_t ul125;
  LoRaWANChannelSpan_t ul500;
  LoRaWANChannelSpan_t dl;
  uint8_t numSubBands;  // groups of eight 125 kHz channels

  LoRaWANDataRate_t dataRates[RADIOLIB_LORAWAN_NUM_DATARATES];
  uint8_t maxPayload[RADIOLIB_LORAWAN_NUM_DATARATES];
  uint8_t maxPayloadDwell[RADIOLIB_LORAWAN_NUM_DATARATES];
  uint8_t ulDrMin;
  uint8_t ulDrMax;
  uint8_t dlDrMin;  // data rates valid for RX2
  uint8_t dlDrMax;

  uint8_t rx1DrTable[8][8];
  uint8_t numRx1Offsets;
  uint8_t rx1MinDrDwell;

  uint32_t rx2Freq;  // Hz
  uint8_t rx2Dr;

  uint16_t joinAcceptDelay1Ms;
  uint16_t joinAcceptDelay2Ms;
  uint16_t receiveDelay1Ms;
  uint16_t receiveDelay2Ms;

  int8_t powerDefaultDbm;  // EIRP at TXPower index 0 after a join
  int8_t powerMaxDbm;
  uint8_t powerStepDb;
  uint8_t powerMaxIndex;

  bool txParamSetup;       // takes TxParamSetupReq (and so has dwell-time limits)
  uint8_t txParamDefault;  // TxParamSetupReq payload in force after a join
  uint16_t dwellLimitMs;

  uint8_t joinDr;
  uint8_t joinDr500;
  uint8_t defaultDr;
};

extern const LoRaWANBand_t EU868;
extern const LoRaWANBand_t US915;
extern const LoRaWANBand_t EU433;
extern const LoRaWANBand_t AU915;
extern const LoRaWANBand_t CN500;
extern const LoRaWANBand_t AS923;
extern const LoRaWANBand_t AS923_2;
extern const LoRaWANBand_t AS923_3;
extern const LoRaWANBand_t AS923_4;
extern const LoRaWANBand_t KR920;
extern const LoRaWANBand_t IN865;

// Indexed by region ID.
extern const LoRaWANBand_t* const LoRaWANBands[RADIOLIB_LORAWAN_NUM_BANDS];

namespace LoRaWANBandInfo {

// Channels the plan can hold: 16 for dynamic plans, the grid size for fixed ones.
uint8_t numChannels(const LoRaWANBand_t* band);

// Channel `idx` of a fixed plan's grid; false beyond it (or for a dynamic plan).
bool fixedChannel(const LoRaWANBand_t* band, uint8_t idx, LoRaWANChannel_t* out);

// Channel mask of a sub-band: 0 = every channel of the plan; 1..numSubBands =
// eight 125 kHz channels and their 500 kHz channel. False for a sub-band beyond
// the plan (the masks are then left as they were). Dynamic plans: always all
// bits of the default channels.
bool subBandMask(const LoRaWANBand_t* band, uint8_t subBand, uint64_t* mask0, uint32_t* mask64);

// A data rate this node can send with (uplink, LoRa, in the band's range).
bool uplinkDrUsable(const LoRaWANBand_t* band, uint8_t dr);

// Largest MACPayload at `dr` with or without the dwell limit; 0 = not allowed.
uint8_t maxMacPayload(const LoRaWANBand_t* band, uint8_t dr, bool dwell);

// RX1 data rate for an uplink at `upDr` with `offset`; false if invalid.
bool rx1Dr(const LoRaWANBand_t* band, uint8_t upDr, uint8_t offset, bool dlDwell, uint8_t* out);

// EIRP in dBm of the TXPower index with the given max EIRP; false beyond the band's steps.
bool txPowerDbm(const LoRaWANBand_t* band, uint8_t index, int8_t maxEirp, int8_t* out);

// Max EIRP (dBm) of a TxParamSetupReq MaxEIRP code (0..15).
int8_t maxEirpOfCode(uint8_t code);

// Whether `freq` (Hz) is a valid downlink frequency for RX2 or a downlink channel.
bool downlinkFreqValid(const LoRaWANBand_t* band, uint32_t freq);

// Time on air in microseconds of a LoRa frame of `len` payload bytes: coding
// rate 4/5, explicit header, `preamble` symbols (8 on LoRaWAN), low-data-rate
// optimisation when a symbol lasts 16 ms or more.
uint32_t timeOnAirUs(uint8_t sf, uint16_t bwKHz, size_t len, bool crc, uint8_t preamble = 8);

}  // namespace LoRaWANBandInfo
