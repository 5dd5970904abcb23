#include "netserver/frame.h"

#include <cstring>

namespace netserver {
namespace {

uint32_t mic_of(const Block& cmac) { return static_cast<uint32_t>(get_le(cmac.data(), 4)); }

}  // namespace

std::optional<JoinRequest> parse_join_request(const Bytes& phy) {
  if (phy.size() != 23 || mtype_of(phy[0]) != MType::JoinRequest || (phy[0] & 0x03) != 0) return std::nullopt;
  JoinRequest r;
  r.join_eui = get_le(&phy[1], 8);
  r.dev_eui = get_le(&phy[9], 8);
  r.dev_nonce = static_cast<uint16_t>(get_le(&phy[17], 2));
  return r;
}

bool join_request_mic_ok(const Bytes& phy, const Key& app_key) {
  if (phy.size() != 23) return false;
  return mic_of(aes_cmac(app_key, phy.data(), 19)) == get_le(&phy[19], 4);
}

Bytes build_join_accept(const JoinAccept& ja, const Key& app_key) {
  Bytes m{0x20};
  put_le(m, ja.join_nonce, 3);
  put_le(m, ja.net_id, 3);
  put_le(m, ja.dev_addr, 4);
  m.push_back(ja.dl_settings);
  m.push_back(ja.rx_delay);
  if (ja.cflist) m.insert(m.end(), ja.cflist->begin(), ja.cflist->end());
  put_le(m, mic_of(aes_cmac(app_key, m)), 4);
  // The device encrypts to read it, so the network decrypts to write it.
  Bytes out{m[0]};
  for (size_t i = 1; i < m.size(); i += 16) {
    Block b{};
    std::memcpy(b.data(), &m[i], 16);
    Block e = aes_decrypt(app_key, b);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

SessionKeys derive_session_keys(const Key& app_key, uint32_t join_nonce, uint32_t net_id, uint16_t dev_nonce) {
  auto derive = [&](uint8_t kind) {
    Bytes b{kind};
    put_le(b, join_nonce, 3);
    put_le(b, net_id, 3);
    put_le(b, dev_nonce, 2);
    Block in{};
    std::memcpy(in.data(), b.data(), b.size());
    return aes_encrypt(app_key, in);
  };
  SessionKeys k;
  k.nwk_s_key = derive(0x01);
  k.app_s_key = derive(0x02);
  return k;
}

std::optional<DataFrame> parse_data_frame(const Bytes& phy, std::string* why) {
  auto fail = [why](const char* w) {
    if (why) *why = w;
    return std::nullopt;
  };
  if (phy.size() < 12) return fail("frame too short");
  DataFrame f;
  f.mtype = mtype_of(phy[0]);
  if (f.mtype == MType::JoinRequest || f.mtype == MType::JoinAccept || f.mtype == MType::RejoinRequest ||
      f.mtype == MType::Proprietary)
    return fail("not a data frame");
  if ((phy[0] & 0x03) != 0) return fail("unknown LoRaWAN major version");
  f.dev_addr = static_cast<uint32_t>(get_le(&phy[1], 4));
  uint8_t fctrl = phy[5];
  f.adr = fctrl & 0x80;
  f.adr_ack_req = fctrl & 0x40;
  f.ack = fctrl & 0x20;
  f.fpending_or_classb = fctrl & 0x10;
  size_t fopts_len = fctrl & 0x0F;
  f.fcnt16 = static_cast<uint16_t>(get_le(&phy[6], 2));
  size_t mac_end = phy.size() - 4;
  if (8 + fopts_len > mac_end) return fail("FOpts longer than the frame");
  f.fopts.assign(phy.begin() + 8, phy.begin() + 8 + static_cast<long>(fopts_len));
  size_t p = 8 + fopts_len;
  if (p < mac_end) {
    f.fport = phy[p];
    f.frm_payload.assign(phy.begin() + static_cast<long>(p) + 1, phy.begin() + static_cast<long>(mac_end));
    if (*f.fport == 0 && fopts_len != 0) return fail("MAC commands both in FOpts and on port 0");
  }
  f.mic = static_cast<uint32_t>(get_le(&phy[mac_end], 4));
  f.raw = phy;
  return f;
}

uint32_t data_mic(const Key& key, const uint8_t* msg, size_t len, uint32_t dev_addr, uint32_t fcnt32, bool downlink) {
  Bytes b{0x49, 0, 0, 0, 0, static_cast<uint8_t>(downlink ? 1 : 0)};
  put_le(b, dev_addr, 4);
  put_le(b, fcnt32, 4);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(len));
  b.insert(b.end(), msg, msg + len);
  return mic_of(aes_cmac(key, b));
}

bool data_mic_ok(const DataFrame& f, const Key& nwk_s_key, uint32_t fcnt32) {
  return data_mic(nwk_s_key, f.raw.data(), f.raw.size() - 4, f.dev_addr, fcnt32, !f.uplink()) == f.mic;
}

Bytes crypt_payload(const Key& key, uint32_t dev_addr, uint32_t fcnt32, bool downlink, const Bytes& data) {
  Bytes out(data.size());
  for (size_t i = 0; i < data.size(); i += 16) {
    Bytes a{0x01, 0, 0, 0, 0, static_cast<uint8_t>(downlink ? 1 : 0)};
    put_le(a, dev_addr, 4);
    put_le(a, fcnt32, 4);
    a.push_back(0);
    a.push_back(static_cast<uint8_t>(i / 16 + 1));
    Block ab{};
    std::memcpy(ab.data(), a.data(), 16);
    Block s = aes_encrypt(key, ab);
    for (size_t j = i; j < data.size() && j < i + 16; ++j) out[j] = data[j] ^ s[j - i];
  }
  return out;
}

Bytes build_downlink(const Downframe& d, const SessionKeys& keys) {
  Bytes m{static_cast<uint8_t>((d.confirmed ? 5 : 3) << 5)};
  put_le(m, d.dev_addr, 4);
  m.push_back(static_cast<uint8_t>((d.adr ? 0x80 : 0) | (d.ack ? 0x20 : 0) | (d.fpending ? 0x10 : 0) |
                                   (d.fopts.size() & 0x0F)));
  put_le(m, d.fcnt32 & 0xFFFF, 2);
  m.insert(m.end(), d.fopts.begin(), d.fopts.end());
  if (d.fport) {
    m.push_back(*d.fport);
    Bytes enc = crypt_payload(*d.fport == 0 ? keys.nwk_s_key : keys.app_s_key, d.dev_addr, d.fcnt32, true, d.payload);
    m.insert(m.end(), enc.begin(), enc.end());
  }
  put_le(m, data_mic(keys.nwk_s_key, m.data(), m.size(), d.dev_addr, d.fcnt32, true), 4);
  return m;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::optional<Bytes> from_hex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes b;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    b.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return b;
}

}  // namespace netserver
