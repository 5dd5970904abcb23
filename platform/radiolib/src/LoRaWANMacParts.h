// What the parts of the MAC (its records, the join, uplinks, downlinks) share.
#pragma once

#include <string.h>

#include "LoRaWANMac.h"
#include "LoRaWANRecords.h"

namespace LoRaWANMac {
// The records' byte helpers, for every part.
using LoRaWANRecords::checkSum16;
using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;
using LoRaWANRecords::put16;
using LoRaWANRecords::put24;
using LoRaWANRecords::put32;
using LoRaWANRecords::put64;
}  // namespace LoRaWANMac

namespace LoRaWANMac::detail {

inline constexpr uint8_t kNumDyn = RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS;
bool isFixed(const LoRaWANSession* s);
bool maskBit(uint64_t m0, uint32_t m64, unsigned ch);
void setMaskBit(uint64_t* m0, uint32_t* m64, unsigned ch, bool on);
// The channel's definition; false when the plan has no such channel.
bool channelDef(const LoRaWANSession* s, unsigned ch, LoRaWANChannel_t* out);
bool maskAllows(const LoRaWANSession* s, uint64_t m0, uint32_t m64, uint8_t dr);
bool maskAny(const LoRaWANSession* s, uint64_t m0, uint32_t m64);
void defaultMask(const LoRaWANSession* s, uint64_t* m0, uint32_t* m64);
// The default channels switched on again, the others left as they are.
void addDefaultChannels(const LoRaWANSession* s, uint64_t* m0, uint32_t* m64);
uint8_t rxDelaySeconds(const LoRaWANSession* s);
// Total length (CID included) of an answer the node sends, by CID; 0 = unknown.
uint8_t answerLen(uint8_t cid);
// Payload length of a command from the network, by CID; -1 = unknown.
int requestLen(uint8_t cid);
// Answers repeated in every uplink until a downlink arrives.
bool isSticky(uint8_t cid);
bool rx1DrOffsetValid(const LoRaWANSession* s, uint8_t off);
bool rx2DrValid(const LoRaWANSession* s, uint8_t dr);
// Channel definition as NewChannelReq carries it; returns the answer's status bits.
uint8_t applyNewChannel(LoRaWANSession* s, uint8_t idx, uint32_t freq, uint8_t drRange, bool restoring);
uint8_t applyDlChannel(LoRaWANSession* s, uint8_t idx, uint32_t freq);
uint8_t applyRxParam(LoRaWANSession* s, uint8_t dlSettings, uint32_t freq);
// Applies one ChMaskCntl/ChMask pair to the working mask; false when the
// control or the mask is not valid for the plan. A mask that enables an
// undefined channel is still applied whole; an unknown control changes nothing.
bool applyChMask(const LoRaWANSession* s, uint8_t cntl, uint16_t chMask, uint64_t* m0, uint32_t* m64);
// A block of `count` consecutive LinkADRReq payloads (4 bytes each).
void processLinkAdrBlock(LoRaWANSession* s, const uint8_t* p, unsigned count);
uint8_t marginByte(int8_t snr);
void fillWindow(const LoRaWANBand_t* b, uint32_t freq, uint8_t dr, uint32_t delayMs, LoRaWANRxWindow_t* w);
uint32_t rx1Freq(const LoRaWANSession* s, uint8_t ch, uint32_t upFreq);

// The queue's answers into `out`, the sticky ones first, each group in its
// order; returns their length. An entry that cannot be split off ends the queue.
uint8_t stickyFirst(const LoRaWANSession* s, uint8_t out[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE]);

// Removes from the queue the answers for which keep(cid, index) is false.
// An entry that cannot be split off ends the queue.
template <typename Keep>
void filterQueue(LoRaWANSession* s, Keep keep) {
  uint8_t out[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE];
  uint8_t n = 0;
  for (uint8_t i = 0; i < s->macQueueLen;) {
    uint8_t l = answerLen(s->macQueue[i]);
    if (l == 0 || i + l > s->macQueueLen) break;
    if (keep(s->macQueue[i], i)) {
      memcpy(out + n, s->macQueue + i, l);
      n = static_cast<uint8_t>(n + l);
    }
    i = static_cast<uint8_t>(i + l);
  }
  memcpy(s->macQueue, out, n);
  s->macQueueLen = n;
}

}  // namespace LoRaWANMac::detail
