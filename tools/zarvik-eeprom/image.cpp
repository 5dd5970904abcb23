#include "image.h"

#include <cstdio>
#include <sstream>

#include "contract/bytes.h"
#include "contract/records.h"
#include "contract/regions.h"
#include "contract/store.h"

namespace zarvik_eeprom {

namespace {

using json = nlohmann::json;
using contract::get16;
using contract::get24;
using contract::get32;
using contract::get64;
namespace store = contract::store;
namespace cb = contract::store::control;
namespace nf = contract::records::nonces;
namespace sf = contract::records::session;
namespace regions = contract::regions;

static_assert(kImageSize == store::kDeviceSize, "an image is the whole EEPROM");

// As the node takes them: a region ID of its band table (11 to 254 have no
// band, 255 is unset), and a sub-band that is set (255 is not), on a fixed
// plan from 0 (every channel) to the plan's number of groups.
bool region_valid(uint8_t id) { return regions::byId(id) != nullptr; }
bool sub_band_valid(uint8_t id, uint8_t sb) { return regions::subBandValid(id, sb); }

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

json region(uint8_t id) {
  const regions::Region* r = regions::byId(id);
  return r ? json(r->name) : json(nullptr);
}

json nonces(const uint8_t* n) {
  json j;
  j["state"] = fill_state(n, nf::kBytes);
  j["version"] = get16(n + nf::kVersion);
  uint16_t mode = get16(n + nf::kMode);
  j["mode"] = "0x" + hexnum(mode, 4);
  j["otaa"] = mode == nf::kModeOtaa;
  j["class"] = "0x" + hexnum(n[nf::kClass], 2);
  j["classA"] = n[nf::kClass] == nf::kClassA;
  j["plan"] = n[nf::kPlan];
  j["planRegion"] = region(n[nf::kPlan]);
  j["keyChecksum"] = "0x" + hexnum(get16(n + nf::kChecksum), 4);
  j["devNonce"] = get16(n + nf::kDevNonce);
  j["joinNonce"] = get24(n + nf::kJoinNonce);
  j["active"] = n[nf::kActive];
  j["signature"] = "0x" + hexnum(get16(n + nf::kSignature), 4);
  j["signatureValid"] = contract::records::noncesSignatureOk(n);
  return j;
}

uint32_t freq_hz(const uint8_t* p) { return get24(p) * 100u; }

json session(const uint8_t* s, const uint8_t* n, bool show_keys) {
  json j;
  j["state"] = fill_state(s, sf::kBytes);
  j["nwkSEncKey"] = key(s + sf::kNwkSEncKey, 16, show_keys);
  j["appSKey"] = key(s + sf::kAppSKey, 16, show_keys);
  j["fNwkSIntKey"] = key(s + sf::kFNwkSIntKey, 16, show_keys);
  j["sNwkSIntKey"] = key(s + sf::kSNwkSIntKey, 16, show_keys);
  j["devAddr"] = hexnum(get32(s + sf::kDevAddr), 8);
  j["noncesSignature"] = "0x" + hexnum(get16(s + sf::kNoncesSignature), 4);
  j["belongsToNonces"] = contract::records::sessionBelongsTo(s, n);
  j["fCntUp"] = get32(s + sf::kFCntUp);
  j["nFCntDown"] = get32(s + sf::kNFCntDown);
  j["aFCntDown"] = get32(s + sf::kAFCntDown);
  j["adrFCnt"] = get32(s + sf::kAdrFCnt);
  j["confFCntUp"] = get32(s + sf::kConfFCntUp);
  j["confFCntDown"] = get32(s + sf::kConfFCntDown);
  j["rjCount0"] = get16(s + sf::kRjCount0);
  j["rjCount1"] = get16(s + sf::kRjCount1);
  j["homeNetID"] = "0x" + hexnum(get32(s + sf::kHomeNetId), 6);
  j["version"] = s[sf::kVersion];

  const uint8_t* adr = s + sf::kLinkAdr;
  j["linkAdr"] = {{"dataRate", adr[0] >> 4},
                  {"txPowerStep", adr[0] & 0x0F},
                  {"channelMask0to63", "0x" + hexnum(get64(adr + 1), 16)},
                  {"channelMask64to95", "0x" + hexnum(get32(adr + 9), 8)},
                  {"nbTrans", adr[13] & 0x0F}};
  j["dutyCycle"] = {{"maxDCycle", s[sf::kDutyCycle] & 0x0F}};
  const uint8_t* rx = s + sf::kRxParamSetup;
  j["rxParamSetup"] = {
      {"rx1DrOffset", (rx[0] >> 4) & 0x07}, {"rx2DataRate", rx[0] & 0x0F}, {"rx2FrequencyHz", freq_hz(rx + 1)}};
  uint8_t delay = s[sf::kRxTimingSetup] & 0x0F;
  j["rxTimingSetup"] = {{"rx1DelayS", delay == 0 ? 1 : delay}};
  uint8_t tx = s[sf::kTxParamSetup];
  j["txParamSetup"] = {
      {"downlinkDwellTime", (tx >> 5) & 1}, {"uplinkDwellTime", (tx >> 4) & 1}, {"maxEirpCode", tx & 0x0F}};
  uint8_t ap = s[sf::kAdrParamSetup];
  j["adrParamSetup"] = {{"limitExp", ap >> 4}, {"delayExp", ap & 0x0F}};
  j["rejoinParamSetup"] = "0x" + hexnum(s[sf::kRejoinParamSetup], 2);

  json ul = json::array();
  for (int i = 0; i < static_cast<int>(sf::kChannelEntries); ++i) {
    const uint8_t* e = s + sf::kUplinkChannels + i * sf::kUplinkChannelBytes;
    if (all(e, sf::kUplinkChannelBytes, 0)) continue;
    ul.push_back(
        {{"entry", i}, {"index", e[0]}, {"frequencyHz", freq_hz(e + 1)}, {"minDr", e[4] & 0x0F}, {"maxDr", e[4] >> 4}});
  }
  j["uplinkChannels"] = ul;
  json dl = json::array();
  for (int i = 0; i < static_cast<int>(sf::kChannelEntries); ++i) {
    const uint8_t* e = s + sf::kDownlinkChannels + i * sf::kDownlinkChannelBytes;
    if (all(e, sf::kDownlinkChannelBytes, 0)) continue;
    dl.push_back({{"entry", i}, {"index", e[0]}, {"frequencyHz", freq_hz(e + 1)}});
  }
  j["downlinkChannels"] = dl;
  j["availableChannels"] = "0x" + hexnum(get16(s + sf::kAvailableChannels), 4);
  uint8_t qlen = s[sf::kMacQueueLen];
  j["macQueueLength"] = qlen;
  j["macQueue"] = hex(s + sf::kMacQueue, qlen <= sf::kMacQueueBytes ? qlen : sf::kMacQueueBytes);
  j["signature"] = "0x" + hexnum(get16(s + sf::kSignature), 4);
  j["signatureValid"] = contract::records::sessionSignatureOk(s);
  return j;
}

// The data block and the two records it carries.
json data_block(const uint8_t* d, bool show_keys) {
  json j;
  namespace db = store::data;
  j["boot_count"] = get32(d + db::kBootCount);
  j["boot_since_unsuccess"] = get16(d + db::kBootSinceUnsuccess);
  uint8_t mode = d[db::kChargeAuto];
  j["ZarvikCRGisAuto"] = mode;
  j["chargingMode"] = mode == 0xFF ? "not set" : mode ? "automatic" : "manual";
  j["manualChargeCurrent"] = d[db::kManualChargeCurrent];
  j["nonces"] = nonces(d + db::kNonces);
  j["session"] = session(d + db::kSession, d + db::kNonces, show_keys);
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
      } else if (!show_keys && store::isKeyByte(line + col)) {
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
  const uint8_t* cbp = img + store::kControlBlockAddress;
  const uint32_t magic = get32(cbp + cb::kMagicNumber);
  const uint32_t active = get32(cbp + cb::kActiveChunk);
  const uint8_t regionId = cbp[cb::kRegionId], subBand = cbp[cb::kSubBand];
  const bool formatted = magic == store::kMagic;
  j["formatted"] = formatted;
  json c;
  c["magicNumber"] = hexnum(magic, 8);
  c["activeChunk"] = active;
  c["joinEUI"] = hexnum(get64(cbp + cb::kJoinEui), 16);
  c["devEUI"] = hexnum(get64(cbp + cb::kDevEui), 16);
  c["appKey"] = key(cbp + cb::kAppKey, cb::kKeyBytes, opt.show_keys);
  c["nwkKey"] = key(cbp + cb::kNwkKey, cb::kKeyBytes, opt.show_keys);
  c["serialNumber"] = hex(cbp + cb::kSerialNumber, cb::kSerialBytes);
  c["sleepInterval"] = cbp[cb::kSleepInterval];
  c["lorawanRegionID"] = regionId;
  c["region"] = region(regionId);
  c["regionValid"] = region_valid(regionId);
  c["lorawanSubBand"] = subBand;
  c["subBandValid"] = sub_band_valid(regionId, subBand);
  c["reserved"] = hex(cbp + cb::kReserved, cb::kReservedBytes);
  j["controlBlock"] = formatted ? c : json(nullptr);

  if (formatted) {
    // The node reads a chunk that lies wholly inside the device (up to 61).
    const uint64_t base = (static_cast<uint64_t>(active) + 2) * store::kChunkSize;
    json a;
    a["number"] = active;
    a["inRange"] = active < store::kChunkCount;
    a["readable"] = base + store::kChunkSize <= kImageSize;
    if (base + store::kChunkSize <= kImageSize) {
      const uint8_t* chunk = img + base;
      a["address"] = "0x" + hexnum(base, 4);
      a["headerMagic"] = hexnum(get32(chunk + store::chunk::kMagicNumber), 8);
      a["headerMagicValid"] = get32(chunk + store::chunk::kMagicNumber) == store::kMagic;
      a["writeCounter"] = get32(chunk + store::chunk::kWriteCounter);
      a["writeLimit"] = store::kMaxChunkWrites;
      j["dataBlock"] = data_block(chunk + store::kChunkHeaderSize, opt.show_keys);
    } else {
      a["address"] = nullptr;
      j["dataBlock"] = nullptr;
    }
    j["activeChunk"] = a;
  } else {
    // Unformatted: a node formats it at its next power-up, carrying over the
    // legacy area of earlier firmware.
    json l;
    namespace legacy = store::legacy;
    l["state"] = fill_state(img, store::kLegacyAreaSize);
    l["sleepInterval"] = img[legacy::kSleepInterval];
    l["boot_count"] = get32(img + legacy::kBootCount);
    l["boot_since_unsuccess"] = get16(img + legacy::kBootSinceUnsuccess);
    l["nonces"] = nonces(img + legacy::kNonces);
    l["session"] = session(img + legacy::kSession, img + legacy::kNonces, opt.show_keys);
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
  else if (c["lorawanRegionID"] == regions::kUnset)
    o << " (not set)";
  else
    o << " (invalid: no region of the node's table, 0 to " << regions::kCount - 1 << "; the node is not configured)";
  o << "\n";
  o << "  LoRaWAN sub-band:  " << c["lorawanSubBand"];
  if (c["lorawanSubBand"] == regions::kUnset)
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
