#include "sim/pcapng.h"

#include <algorithm>
#include <cmath>

#include "sim/air.h"

namespace sim {
namespace {

void u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void pad4(std::vector<uint8_t>& v) {
  while (v.size() % 4) v.push_back(0);
}
// An option (code, value padded to 32 bits).
void option(std::vector<uint8_t>& v, uint16_t code, const std::string& value) {
  u16(v, code);
  u16(v, static_cast<uint16_t>(value.size()));
  v.insert(v.end(), value.begin(), value.end());
  pad4(v);
}
// A block: type, total length, body, total length again (pcapng, little-endian).
std::vector<uint8_t> block(uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b;
  const uint32_t len = static_cast<uint32_t>(12 + body.size());
  u32(b, type);
  u32(b, len);
  b.insert(b.end(), body.begin(), body.end());
  u32(b, len);
  return b;
}
uint8_t clamp_byte(long v) { return static_cast<uint8_t>(std::clamp(v, 0L, 255L)); }

}  // namespace

std::vector<uint8_t> loratap_v0_header(const AirFrame& f) {
  // Multi-byte fields big-endian. RSSI in the SX127x's form: −139 dBm plus
  // the byte (a quarter dB a step when the SNR is negative); SNR in quarter dB.
  std::vector<uint8_t> h;
  h.push_back(0);  // version
  h.push_back(0);  // padding
  h.push_back(0);
  h.push_back(static_cast<uint8_t>(kLoRaTapV0Size));
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<uint8_t>(f.freq_hz >> (8 * i)));
  h.push_back(static_cast<uint8_t>(f.bw_hz / 125000));
  h.push_back(f.sf);
  const double above_floor = f.rssi_dbm + 139.0;
  const uint8_t rssi = clamp_byte(std::lround(f.snr_db >= 0 ? above_floor : above_floor * 4));
  h.push_back(rssi);                                       // packet RSSI
  h.push_back(clamp_byte(std::lround(above_floor)));       // the receiver's maximum RSSI during the frame
  h.push_back(clamp_byte(std::lround(above_floor)));       // its current RSSI
  h.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(f.snr_db * 4), -128L, 127L))));
  h.push_back(f.sync_word);
  return h;
}

std::string capture_comment(const AirFrame& f) {
  std::string c = f.dir == AirDir::Up ? "up" : "down";
  c += ", CR 4/" + std::to_string(f.cr);
  if (f.iq_inverted) c += ", IQ inverted";
  if (f.truncated) c += ", cut short by its transmitter (received by nobody)";
  else if (!f.heard) c += ", heard by nobody";
  return c;
}

std::vector<uint8_t> pcapng_preamble() {
  std::vector<uint8_t> shb;
  u32(shb, 0x1A2B3C4D);  // byte-order magic
  u16(shb, 1);
  u16(shb, 0);
  u32(shb, 0xFFFFFFFF);  // section length unknown
  u32(shb, 0xFFFFFFFF);
  option(shb, 4, "zarvik-sim");  // shb_userappl
  u32(shb, 0);                   // end of options
  std::vector<uint8_t> idb;
  u16(idb, kLinkTypeLoRaTap);
  u16(idb, 0);
  u32(idb, 0);             // no snap length
  option(idb, 2, "air");   // if_name
  option(idb, 9, std::string(1, '\x06'));  // if_tsresol: microseconds
  u32(idb, 0);
  std::vector<uint8_t> out = block(0x0A0D0D0A, shb);
  std::vector<uint8_t> i = block(1, idb);
  out.insert(out.end(), i.begin(), i.end());
  return out;
}

std::vector<uint8_t> pcapng_packet(int64_t epoch_us, const std::vector<uint8_t>& data, const std::string& comment) {
  std::vector<uint8_t> epb;
  const uint64_t ts = static_cast<uint64_t>(epoch_us);
  u32(epb, 0);  // interface
  u32(epb, static_cast<uint32_t>(ts >> 32));
  u32(epb, static_cast<uint32_t>(ts));
  u32(epb, static_cast<uint32_t>(data.size()));
  u32(epb, static_cast<uint32_t>(data.size()));
  epb.insert(epb.end(), data.begin(), data.end());
  pad4(epb);
  if (!comment.empty()) {
    option(epb, 1, comment);  // opt_comment
    u32(epb, 0);
  }
  return block(6, epb);
}

}  // namespace sim
