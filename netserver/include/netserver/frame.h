// LoRaWAN 1.0.x frames as the network sees them: join request and accept,
// data frames both ways, their MICs, payload encryption and session keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "netserver/crypto.h"

namespace netserver {

enum class MType : uint8_t {
  JoinRequest = 0,
  JoinAccept = 1,
  UnconfirmedUp = 2,
  UnconfirmedDown = 3,
  ConfirmedUp = 4,
  ConfirmedDown = 5,
  RejoinRequest = 6,
  Proprietary = 7
};
inline MType mtype_of(uint8_t mhdr) { return static_cast<MType>(mhdr >> 5); }

struct JoinRequest {
  uint64_t join_eui = 0, dev_eui = 0;
  uint16_t dev_nonce = 0;
};
// Structure only (MHDR, length); the MIC is checked separately.
std::optional<JoinRequest> parse_join_request(const Bytes& phy);
bool join_request_mic_ok(const Bytes& phy, const Key& app_key);

struct JoinAccept {
  uint32_t join_nonce = 0;  // 24 bits
  uint32_t net_id = 0;      // 24 bits
  uint32_t dev_addr = 0;
  uint8_t dl_settings = 0;  // RX1DRoffset << 4 | RX2 data rate
  uint8_t rx_delay = 1;
  std::optional<std::array<uint8_t, 16>> cflist;
};
// The PHYPayload ready for the air: MIC with the AppKey, encrypted with it.
Bytes build_join_accept(const JoinAccept& ja, const Key& app_key);

struct SessionKeys {
  Key nwk_s_key{}, app_s_key{};
};
// LoRaWAN 1.0.x key derivation from the AppKey.
SessionKeys derive_session_keys(const Key& app_key, uint32_t join_nonce, uint32_t net_id, uint16_t dev_nonce);

// A data frame as it lies on the air, not yet authenticated.
struct DataFrame {
  MType mtype = MType::UnconfirmedUp;
  uint32_t dev_addr = 0;
  bool adr = false, adr_ack_req = false, ack = false, fpending_or_classb = false;
  uint16_t fcnt16 = 0;
  Bytes fopts;
  std::optional<uint8_t> fport;
  Bytes frm_payload;  // as sent (encrypted)
  uint32_t mic = 0;
  Bytes raw;  // the whole PHYPayload
  bool uplink() const { return mtype == MType::UnconfirmedUp || mtype == MType::ConfirmedUp; }
  bool confirmed() const { return mtype == MType::ConfirmedUp || mtype == MType::ConfirmedDown; }
};
// Structure of a data frame; nullopt with *why set when it is malformed.
std::optional<DataFrame> parse_data_frame(const Bytes& phy, std::string* why);
uint32_t data_mic(const Key& nwk_s_key, const uint8_t* msg, size_t len, uint32_t dev_addr, uint32_t fcnt32,
                  bool downlink);
bool data_mic_ok(const DataFrame& f, const Key& nwk_s_key, uint32_t fcnt32);
// FRMPayload encryption (its own inverse).
Bytes crypt_payload(const Key& key, uint32_t dev_addr, uint32_t fcnt32, bool downlink, const Bytes& data);

// A downlink to build: clear payload, 32-bit counter.
struct Downframe {
  bool confirmed = false;
  uint32_t dev_addr = 0;
  bool adr = false, ack = false, fpending = false;
  uint32_t fcnt32 = 0;
  Bytes fopts;  // at most 15 bytes
  std::optional<uint8_t> fport;
  Bytes payload;  // clear; encrypted with AppSKey, or the NwkSKey on port 0
};
Bytes build_downlink(const Downframe& d, const SessionKeys& keys);

// Little-endian helpers.
inline void put_le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Hex digits (upper or lower case, even count) to bytes; nullopt otherwise.
std::optional<Bytes> from_hex(const std::string& s);

}  // namespace netserver
