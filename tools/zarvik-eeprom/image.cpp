#include "image.h"

#include <cstdio>
#include <sstream>

#include "LoRaWANBands.h"
#include "LoRaWANRecords.h"
#include "nvstore.h"
#include "zarvik.h"

namespace zarvik_eeprom {

namespace {

using json = nlohmann::json;
using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;
using LoRaWANRecords::get64;

const char* const kRegions[] = {"EU868",   "US915",   "EU433",   "AU915", "CN500", "AS923",
                                "AS923_2", "AS923_3", "AS923_4", "KR920", "IN865"};
constexpr size_t kRegionCount = sizeof kRegions / sizeof kRegions[0];
static_assert(kRegionCount == RADIOLIB_LORAWAN_NUM_BANDS, "a name for each band of the node's table");

// As the node takes them: a region ID of its band table (11 to 254 have no
// band, 255 is unset), and a sub-band that is set (255 is not), on a fixed
// plan from 0 (every channel) to the plan's number of groups.
bool region_valid(uint8_t id) { return id < kRegionCount; }
bool sub_band_valid(uint8_t id, uint8_t sb) {
  return region_valid(id) && sb != 0xFF && (LoRaWANBands[id]->planType != RADIOLIB_LORAWAN_PLAN_FIXED || sb <= LoRaWANBands[id]->numSubBands);
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

std::string hexnum(unsigned long long v, int digits) {
  char b[24];
  snprintf(b, sizeof b, "%0*llX", digits, v);
  return b;
}

std::string key(const uint8_t* p, size_t n, bool show) { return show ? hex(p, n) : std::string(2 * n, '*'); }

bool all(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// A record's state as a whole.
const char* fill_state(const uint8_t* p, size_t n) {
  if (all(p, n, 0xFF)) return "erased";
  if (all(p, n, 0x00)) return "cleared";
  return "present";
}

json region(uint8_t id) { return id < kRegionCount ? json(kRegions[id]) : json(nullptr); }

json nonces(const uint8_t* n) {
  json j;
  j["state"] = fill_state(n, RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  j["version"] = get16(n + RADIOLIB_LORAWAN_NONCES_VERSION);
  uint16_t mode = get16(n + RADIOLIB_LORAWAN_NONCES_MODE);
  j["mode"] = "0x" + hexnum(mode, 4);
  j["otaa"] = mode == RADIOLIB_LORAWAN_MODE_OTAA;
  j["class"] = "0x" + hexnum(n[RADIOLIB_LORAWAN_NONCES_CLASS], 2);
  j["classA"] = n[RADIOLIB_LORAWAN_NONCES_CLASS] == RADIOLIB_LORAWAN_CLASS_A;
  j["plan"] = n[RADIOLIB_LORAWAN_NONCES_PLAN];
  j["planRegion"] = region(n[RADIOLIB_LORAWAN_NONCES_PLAN]);
  j["keyChecksum"] = "0x" + hexnum(get16(n + RADIOLIB_LORAWAN_NONCES_CHECKSUM), 4);
  j["devNonce"] = get16(n + RADIOLIB_LORAWAN_NONCES_DEV_NONCE);
  j["joinNonce"] = get24(n + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE);
  j["active"] = n[RADIOLIB_LORAWAN_NONCES_ACTIVE];
  j["signature"] = "0x" + hexnum(get16(n + RADIOLIB_LORAWAN_NONCES_SIGNATURE), 4);
  j["signatureValid"] = LoRaWANRecords::nonces_signature_ok(n);
  return j;
}

uint32_t freq_hz(const uint8_t* p) { return get24(p) * 100u; }

json session(const uint8_t* s, const uint8_t* n, bool show_keys) {
  json j;
  j["state"] = fill_state(s, RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
  j["nwkSEncKey"] = key(s + RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, 16, show_keys);
  j["appSKey"] = key(s + RADIOLIB_LORAWAN_SESSION_APP_SKEY, 16, show_keys);
  j["fNwkSIntKey"] = key(s + RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY, 16, show_keys);
  j["sNwkSIntKey"] = key(s + RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY, 16, show_keys);
  j["devAddr"] = hexnum(get32(s + RADIOLIB_LORAWAN_SESSION_DEV_ADDR), 8);
  j["noncesSignature"] = "0x" + hexnum(get16(s + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE), 4);
  j["belongsToNonces"] = LoRaWANRecords::session_belongs_to(s, n);
  j["fCntUp"] = get32(s + RADIOLIB_LORAWAN_SESSION_FCNT_UP);
  j["nFCntDown"] = get32(s + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN);
  j["aFCntDown"] = get32(s + RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN);
  j["adrFCnt"] = get32(s + RADIOLIB_LORAWAN_SESSION_ADR_FCNT);
  j["confFCntUp"] = get32(s + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP);
  j["confFCntDown"] = get32(s + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN);
  j["rjCount0"] = get16(s + RADIOLIB_LORAWAN_SESSION_RJ_COUNT0);
  j["rjCount1"] = get16(s + RADIOLIB_LORAWAN_SESSION_RJ_COUNT1);
  j["homeNetID"] = "0x" + hexnum(get32(s + RADIOLIB_LORAWAN_SESSION_HOMENET_ID), 6);
  j["version"] = s[RADIOLIB_LORAWAN_SESSION_VERSION];

  const uint8_t* adr = s + RADIOLIB_LORAWAN_SESSION_LINK_ADR;
  j["linkAdr"] = {{"dataRate", adr[0] >> 4},
                  {"txPowerStep", adr[0] & 0x0F},
                  {"channelMask0to63", "0x" + hexnum(get64(adr + 1), 16)},
                  {"channelMask64to95", "0x" + hexnum(get32(adr + 9), 8)},
                  {"nbTrans", adr[13] & 0x0F}};
  j["dutyCycle"] = {{"maxDCycle", s[RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE] & 0x0F}};
  const uint8_t* rx = s + RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP;
  j["rxParamSetup"] = {
      {"rx1DrOffset", (rx[0] >> 4) & 0x07}, {"rx2DataRate", rx[0] & 0x0F}, {"rx2FrequencyHz", freq_hz(rx + 1)}};
  uint8_t delay = s[RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP] & 0x0F;
  j["rxTimingSetup"] = {{"rx1DelayS", delay == 0 ? 1 : delay}};
  uint8_t tx = s[RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP];
  j["txParamSetup"] = {
      {"downlinkDwellTime", (tx >> 5) & 1}, {"uplinkDwellTime", (tx >> 4) & 1}, {"maxEirpCode", tx & 0x0F}};
  uint8_t ap = s[RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP];
  j["adrParamSetup"] = {{"limitExp", ap >> 4}, {"delayExp", ap & 0x0F}};
  j["rejoinParamSetup"] = "0x" + hexnum(s[RADIOLIB_LORAWAN_SESSION_REJOIN_PARAM_SETUP], 2);

  json ul = json::array();
  for (int i = 0; i < RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS; ++i) {
    const uint8_t* e = s + RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + i * RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN;
    if (all(e, RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN, 0)) continue;
    ul.push_back(
        {{"entry", i}, {"index", e[0]}, {"frequencyHz", freq_hz(e + 1)}, {"minDr", e[4] & 0x0F}, {"maxDr", e[4] >> 4}});
  }
  j["uplinkChannels"] = ul;
  json dl = json::array();
  for (int i = 0; i < RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS; ++i) {
    const uint8_t* e = s + RADIOLIB_LORAWAN_SESSION_DL_CHANNELS + i * RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN;
    if (all(e, RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN, 0)) continue;
    dl.push_back({{"entry", i}, {"index", e[0]}, {"frequencyHz", freq_hz(e + 1)}});
  }
  j["downlinkChannels"] = dl;
  j["availableChannels"] = "0x" + hexnum(get16(s + RADIOLIB_LORAWAN_SESSION_AVAILABLE_CHANNELS), 4);
  uint8_t qlen = s[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN];
  j["macQueueLength"] = qlen;
  j["macQueue"] = hex(s + RADIOLIB_LORAWAN_SESSION_MAC_QUEUE,
                      qlen <= RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE ? qlen : RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE);
  j["signature"] = "0x" + hexnum(get16(s + RADIOLIB_LORAWAN_SESSION_SIGNATURE), 4);
  j["signatureValid"] = LoRaWANRecords::session_signature_ok(s);
  return j;
}

// The data block and the two records it carries.
json data_block(const uint8_t* d, bool show_keys) {
  json j;
  j["boot_count"] = get32(d + boot_count_address);
  j["boot_since_unsuccess"] = get16(d + boot_since_unsuccess_address);
  uint8_t mode = d[ZarvikCRGisAuto_address];
  j["ZarvikCRGisAuto"] = mode;
  j["chargingMode"] = mode == 0xFF ? "not set" : mode ? "automatic" : "manual";
  j["manualChargeCurrent"] = d[manualChargeCurrent_address];
  j["nonces"] = nonces(d + LWnonces_address);
  j["session"] = session(d + LWsession_address, d + LWnonces_address, show_keys);
  return j;
}

}  // namespace

std::vector<std::string> dump_lines(const uint8_t* img, uint32_t address, uint32_t len, bool show_keys) {
  std::vector<std::string> lines;
  const uint32_t end = address + len;
  for (uint32_t line = address; line < end; line += 16) {
    char b[16];
    snprintf(b, sizeof b, "%04X - ", static_cast<unsigned>(line));
    std::string l = b;
    uint32_t width = end - line < 16 ? end - line : 16;
    std::string text;
    for (uint32_t col = 0; col < 16; ++col) {
      if (col >= width) {
        l += "   ";
      } else if (!show_keys && isStoreKeyByte(line + col)) {
        l += "** ";
        text += '*';
      } else {
        uint8_t v = img[line + col];
        snprintf(b, sizeof b, "%02X ", v);
        l += b;
        text += v >= 0x20 && v <= 0x7E ? static_cast<char>(v) : '.';
      }
      if (col == 7) l += " ";
    }
    lines.push_back(l + text);
  }
  return lines;
}

json decode(const uint8_t* img, const Options& opt) {
  json j;
  j["size"] = kImageSize;
  j["keysShown"] = opt.show_keys;
  NVStore::_controlBlock cb;
  memcpy(&cb, img + NVStoreControlBlockAddress, sizeof cb);
  const bool formatted = cb.magicNumber == QuorvelNVMagic;
  j["formatted"] = formatted;
  json c;
  c["magicNumber"] = hexnum(cb.magicNumber, 8);
  c["activeChunk"] = cb.activeChunk;
  c["joinEUI"] = hexnum(cb.joinEUI, 16);
  c["devEUI"] = hexnum(cb.devEUI, 16);
  c["appKey"] = key(cb.appKey, 16, opt.show_keys);
  c["nwkKey"] = key(cb.nwkKey, 16, opt.show_keys);
  c["serialNumber"] = hex(cb.serial_number, 16);
  c["sleepInterval"] = cb.sleep_interval;
  c["lorawanRegionID"] = cb.lorawanRegionID;
  c["region"] = region(cb.lorawanRegionID);
  c["regionValid"] = region_valid(cb.lorawanRegionID);
  c["lorawanSubBand"] = cb.lorawanSubBand;
  c["subBandValid"] = sub_band_valid(cb.lorawanRegionID, cb.lorawanSubBand);
  c["reserved"] = hex(cb.reserved, sizeof cb.reserved);
  j["controlBlock"] = formatted ? c : json(nullptr);

  if (formatted) {
    // The node reads a chunk that lies wholly inside the device (up to 61).
    const uint64_t base = (static_cast<uint64_t>(cb.activeChunk) + 2) * CHChunkSize;
    json a;
    a["number"] = cb.activeChunk;
    a["inRange"] = cb.activeChunk < NVStoreChunkCapacity;
    a["readable"] = base + CHChunkSize <= kImageSize;
    if (base + CHChunkSize <= kImageSize) {
      const uint8_t* chunk = img + base;
      a["address"] = "0x" + hexnum(base, 4);
      a["headerMagic"] = hexnum(get32(chunk), 8);
      a["headerMagicValid"] = get32(chunk) == QuorvelNVMagic;
      a["writeCounter"] = get32(chunk + 4);
      a["writeLimit"] = NVStoreMaxChunkWrites;
      j["dataBlock"] = data_block(chunk + NVStoreChunkHeaderSize, opt.show_keys);
    } else {
      a["address"] = nullptr;
      j["dataBlock"] = nullptr;
    }
    j["activeChunk"] = a;
  } else {
    // Unformatted: a node formats it at its next power-up, carrying over the
    // legacy area of earlier firmware.
    json l;
    l["state"] = fill_state(img, NVStoreBaseOffset);
    l["sleepInterval"] = img[LegacySleepIntervalAddress];
    l["boot_count"] = get32(img + LegacyBootCountAddress);
    l["boot_since_unsuccess"] = get16(img + LegacyBootCountAddress + 4);
    l["nonces"] = nonces(img + LegacyNoncesAddress);
    l["session"] = session(img + LegacySessionAddress, img + LegacyNoncesAddress, opt.show_keys);
    j["legacy"] = l;
    j["activeChunk"] = nullptr;
    j["dataBlock"] = nullptr;
  }
  if (opt.dump) j["dump"] = dump_lines(img, 0, kImageSize, opt.show_keys);
  return j;
}

namespace {

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const char* state_text(const json& r) {
  const std::string st = r["state"].get<std::string>();
  return st == "erased" ? "erased (all 0xFF)" : st == "cleared" ? "cleared (all 0x00)" : "present";
}

const char* verdict(const json& r) { return r["signatureValid"].get<bool>() ? " (valid)" : " (invalid)"; }

void nonces_text(std::ostringstream& o, const json& n, const std::string& in) {
  o << in << "LoRaWAN nonces: " << state_text(n) << ", signature " << str(n["signature"]) << verdict(n) << "\n";
  if (n["state"] != "present") return;
  o << in << "  version " << n["version"] << ", mode " << str(n["mode"]) << (n["otaa"].get<bool>() ? " (OTAA)" : "")
    << ", class " << str(n["class"]) << (n["classA"].get<bool>() ? " (A)" : "") << ", plan " << n["plan"];
  if (!n["planRegion"].is_null()) o << " (" << str(n["planRegion"]) << ")";
  o << "\n";
  o << in << "  key checksum " << str(n["keyChecksum"]) << ", DevNonce " << n["devNonce"] << ", JoinNonce "
    << n["joinNonce"] << ", active " << n["active"] << "\n";
}

void session_text(std::ostringstream& o, const json& s, const std::string& in) {
  o << in << "LoRaWAN session: " << state_text(s) << ", signature " << str(s["signature"]) << verdict(s);
  if (s["state"] != "present") {
    o << "\n";
    return;
  }
  o << ", " << (s["belongsToNonces"].get<bool>() ? "belongs to the nonces" : "does not belong to the nonces")
    << " (nonces signature " << str(s["noncesSignature"]) << ")\n";
  const int rev = s["version"].get<int>();
  o << in << "  DevAddr " << str(s["devAddr"]) << ", LoRaWAN "
    << (rev == 0   ? std::string("1.0.x")
        : rev == 1 ? std::string("1.1")
                   : "revision " + std::to_string(rev))
    << ", Home NetID " << str(s["homeNetID"]) << "\n";
  o << in << "  NwkSEncKey  " << str(s["nwkSEncKey"]) << "\n";
  o << in << "  AppSKey     " << str(s["appSKey"]) << "\n";
  o << in << "  FNwkSIntKey " << str(s["fNwkSIntKey"]) << "\n";
  o << in << "  SNwkSIntKey " << str(s["sNwkSIntKey"]) << "\n";
  o << in << "  FCntUp " << s["fCntUp"] << ", NFCntDown " << s["nFCntDown"] << ", AFCntDown " << s["aFCntDown"]
    << ", ADR FCnt " << s["adrFCnt"] << ", confirmed FCntUp " << s["confFCntUp"] << ", confirmed FCntDown "
    << s["confFCntDown"] << ", RJcount0 " << s["rjCount0"] << ", RJcount1 " << s["rjCount1"] << "\n";
  const json& a = s["linkAdr"];
  o << in << "  link: data rate " << a["dataRate"] << ", TX power step " << a["txPowerStep"] << ", channels 0-63 "
    << str(a["channelMask0to63"]) << ", 64-95 " << str(a["channelMask64to95"]) << ", NbTrans " << a["nbTrans"] << "\n";
  o << in << "  duty cycle " << s["dutyCycle"]["maxDCycle"] << ", RX1 DR offset " << s["rxParamSetup"]["rx1DrOffset"]
    << ", RX2 DR " << s["rxParamSetup"]["rx2DataRate"] << " at " << s["rxParamSetup"]["rx2FrequencyHz"]
    << " Hz, RX1 delay " << s["rxTimingSetup"]["rx1DelayS"] << " s\n";
  o << in << "  TX params: downlink dwell " << s["txParamSetup"]["downlinkDwellTime"] << ", uplink dwell "
    << s["txParamSetup"]["uplinkDwellTime"] << ", max EIRP code " << s["txParamSetup"]["maxEirpCode"]
    << "; ADR params: limit exp " << s["adrParamSetup"]["limitExp"] << ", delay exp " << s["adrParamSetup"]["delayExp"]
    << "; rejoin params " << str(s["rejoinParamSetup"]) << "\n";
  for (const json& c : s["uplinkChannels"])
    o << in << "  uplink channel entry " << c["entry"] << ": index " << c["index"] << ", " << c["frequencyHz"]
      << " Hz, DR " << c["minDr"] << "-" << c["maxDr"] << "\n";
  for (const json& c : s["downlinkChannels"])
    o << in << "  downlink channel entry " << c["entry"] << ": index " << c["index"] << ", " << c["frequencyHz"]
      << " Hz\n";
  o << in << "  available channels " << str(s["availableChannels"]) << ", MAC queue " << s["macQueueLength"]
    << " bytes";
  if (!s["macQueue"].get<std::string>().empty()) o << " " << str(s["macQueue"]);
  o << "\n";
}

void body_text(std::ostringstream& o, const json& j) {
  if (!j["formatted"].get<bool>()) {
    const json& l = j["legacy"];
    o << "Control block (0x0200): not formatted (no magic number); a node formats the store at its next power-up\n";
    o << "Legacy area (0x0000), carried over by that format: " << state_text(l) << "\n";
    if (l["state"] != "present") return;
    o << "  sleep interval " << l["sleepInterval"] << ", boot_count " << l["boot_count"] << ", boot_since_unsuccess "
      << l["boot_since_unsuccess"] << "\n";
    nonces_text(o, l["nonces"], "  ");
    session_text(o, l["session"], "  ");
    return;
  }
  const json& c = j["controlBlock"];
  o << "Control block (0x0200): formatted, magic " << str(c["magicNumber"]) << "\n";
  o << "  Active chunk:      " << c["activeChunk"] << "\n";
  o << "  JoinEUI:           " << str(c["joinEUI"]) << "\n";
  o << "  DevEUI:            " << str(c["devEUI"]) << "\n";
  o << "  AppKey:            " << str(c["appKey"]) << "\n";
  o << "  NwkKey:            " << str(c["nwkKey"]) << "\n";
  o << "  Serial number:     " << str(c["serialNumber"]) << "\n";
  o << "  Sleep interval:    " << c["sleepInterval"] << " min\n";
  o << "  LoRaWAN region ID: " << c["lorawanRegionID"];
  if (!c["region"].is_null())
    o << " (" << str(c["region"]) << ")";
  else if (c["lorawanRegionID"] == 255)
    o << " (not set)";
  else
    o << " (invalid: no region of the node's table, 0 to " << kRegionCount - 1 << "; the node is not configured)";
  o << "\n";
  o << "  LoRaWAN sub-band:  " << c["lorawanSubBand"];
  if (c["lorawanSubBand"] == 255)
    o << " (not set)";
  else if (c["regionValid"].get<bool>() && !c["subBandValid"].get<bool>())
    o << " (invalid: beyond the groups of the region's channel plan; the node is not configured)";
  o << "\n";
  const json& a = j["activeChunk"];
  if (!a["readable"].get<bool>()) {
    o << "Active chunk " << a["number"] << ": outside the device; a node cannot open this store\n";
    return;
  }
  o << "Active chunk " << a["number"] << " at " << str(a["address"])
    << (a["inRange"].get<bool>() ? "" : " (beyond the 60 chunks)") << ": header magic " << str(a["headerMagic"])
    << (a["headerMagicValid"].get<bool>() ? " (valid)" : " (invalid)") << ", write counter " << a["writeCounter"]
    << " of " << a["writeLimit"] << "\n";
  const json& d = j["dataBlock"];
  o << "Data block:\n";
  o << "  boot_count:           " << d["boot_count"] << "\n";
  o << "  boot_since_unsuccess: " << d["boot_since_unsuccess"] << "\n";
  o << "  ZarvikCRGisAuto:      " << d["ZarvikCRGisAuto"] << " (" << str(d["chargingMode"]) << ")\n";
  o << "  manualChargeCurrent:  " << d["manualChargeCurrent"] << "\n";
  nonces_text(o, d["nonces"], "  ");
  session_text(o, d["session"], "  ");
}

}  // namespace

std::string to_text(const json& j) {
  std::ostringstream o;
  body_text(o, j);
  if (j.contains("dump")) {
    o << "Dump:\n";
    for (const json& l : j["dump"]) o << l.get<std::string>() << "\n";
  }
  return o.str();
}

}  // namespace zarvik_eeprom
