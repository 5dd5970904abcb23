// Shared by the node-side LoRaWAN fuzz targets: a reader over the fuzzer's
// bytes, and a node session joined through the node's own join path with
// keys checked against the network server's independent derivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "LoRaWANBands.h"
#include "LoRaWANFrame.h"
#include "LoRaWANMac.h"
#include "LoRaWANRecords.h"
#include "netserver/frame.h"

namespace fuzz {

// Bytes taken from the front; zeros once they run out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}
  bool empty() const { return m_left == 0; }
  size_t left() const { return m_left; }
  uint8_t byte() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u24() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(byte()) << 16; }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  // Up to `n` bytes (fewer when the input ends).
  netserver::Bytes bytes(size_t n) {
    netserver::Bytes b;
    while (n-- > 0 && m_left > 0) b.push_back(byte());
    return b;
  }

 private:
  const uint8_t* m_p;
  size_t m_left;
};

inline const uint8_t kAppKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                    0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint64_t kJoinEUI = 0x0000000000000001ull;
constexpr uint64_t kDevEUI = 0x70B3D57ED0000001ull;

inline netserver::Key app_key() {
  netserver::Key k;
  memcpy(k.data(), kAppKey, 16);
  return k;
}

// A session of band `band` (any byte: taken modulo the band count) whose
// join request is on the air, not yet answered. Returns the DevNonce sent.
inline uint16_t start_join(LoRaWANSession* s, uint8_t band, uint8_t subBand) {
  memset(s, 0, sizeof *s);
  LoRaWANMac::begin(s, LoRaWANBands[band % RADIOLIB_LORAWAN_NUM_BANDS], subBand, kJoinEUI, kDevEUI, kAppKey);
  LoRaWANMac::startJoin(s);
  uint16_t sent = s->devNonce;
  LoRaWANMac::joinRequestSent(s);
  return sent;
}

// The session keys the node took agree with the network's derivation.
inline void check_keys(const LoRaWANSession& s, const LoRaWANJoinAccept_t& ja, uint16_t devNonce) {
  netserver::SessionKeys k = netserver::derive_session_keys(app_key(), ja.joinNonce, ja.netId, devNonce);
  if (memcmp(s.nwkSKey, k.nwk_s_key.data(), 16) != 0 || memcmp(s.appSKey, k.app_s_key.data(), 16) != 0) abort();
}

// The session's records, taken back by a fresh node of the same identity,
// give the same records again; the MAC queue holds at most 15 bytes, the
// repeated answers the last uplink carried among them.
inline void check_round_trip(LoRaWANSession* s) {
  if (s->macQueueLen > RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE) abort();
  if (s->stickySent > s->macQueueLen) abort();
  uint8_t nonces[RADIOLIB_LORAWAN_NONCES_BUF_SIZE], session[RADIOLIB_LORAWAN_SESSION_BUF_SIZE];
  LoRaWANMac::exportNonces(s, nonces);
  LoRaWANMac::exportSession(s, session);
  static LoRaWANSession t;
  memset(&t, 0, sizeof t);
  LoRaWANMac::begin(&t, s->band, s->subBand, s->joinEUI, s->devEUI, s->appKey);
  if (LoRaWANMac::importNonces(&t, nonces) != RADIOLIB_ERR_NONE) abort();
  if (!s->active) return;
  const int16_t r = LoRaWANMac::importSession(&t, session);
  // A session record naming no nonces (signature 0) is taken over refused
  // nonces; the nonces then exported are signed, so the pair is refused at the
  // next start (and the node joins). Any other session names its nonces.
  const uint16_t names = LoRaWANRecords::get16(session + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE);
  if (names != LoRaWANRecords::get16(nonces + RADIOLIB_LORAWAN_NONCES_SIGNATURE)) {
    if (names != 0 || r != RADIOLIB_ERR_SESSION_DISCARDED) abort();
    return;
  }
  if (r != RADIOLIB_ERR_NONE) abort();
  uint8_t again[RADIOLIB_LORAWAN_SESSION_BUF_SIZE];
  LoRaWANMac::exportSession(&t, again);
  if (memcmp(again, session, sizeof session) != 0) abort();
}

}  // namespace fuzz
