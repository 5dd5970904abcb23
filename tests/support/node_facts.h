// The facts the node shares with its world and tools, written out again for
// the tests from the node's published description, independently of
// contract/: the tests that use them, and the contract's own test that
// compares the two, catch a change made on one side only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace node_facts {

// Service console commands: code, what it does, the reply's payload length.
struct ConsoleCommand {
  uint8_t code;
  bool read, write;
  size_t replyBytes;
  bool key;  // its data or reply is a network key
};
inline constexpr ConsoleCommand kConsoleCommands[] = {
    {1, true, true, 1, false},      // wake-up interval
    {2, true, true, 8, false},      // JoinEUI
    {3, true, true, 8, false},      // DevEUI
    {4, true, true, 16, true},      // AppKey
    {5, true, true, 16, true},      // NwkKey
    {6, true, true, 16, false},     // serial number
    {7, true, true, 1, false},      // region ID
    {8, true, true, 1, false},      // sub-band
    {100, true, false, 16, false},  // firmware version
    {101, true, false, 1, false},   // battery present
    {200, false, true, 2, false},   // erase the session: "OK"
    {201, false, true, 2, false},   // erase the nonces: "OK"
};

// Configuration mode: a 250 ms tick, left after 30 s without a command; a
// reply frame 500 ms after the command is taken, 100 ms before the next.
inline constexpr unsigned kConsoleTickMs = 250, kConsoleIdleMs = 30000;
inline constexpr unsigned kConsolePauseBeforeReplyMs = 500, kConsolePauseAfterReplyMs = 100;

inline size_t console_reply_bytes(uint8_t code) {
  for (const ConsoleCommand& c : kConsoleCommands)
    if (c.code == code) return c.replyBytes;
  return 0;
}

// Regions: ID, name, fixed channel plan, its groups of eight channels.
struct Region {
  const char* name;
  bool fixed;
  unsigned subBands;
};
inline constexpr Region kRegions[] = {
    {"EU868", false, 0},   {"US915", true, 8},  {"EU433", false, 0},   {"AU915", true, 8},
    {"CN500", true, 12},   {"AS923", false, 0}, {"AS923_2", false, 0}, {"AS923_3", false, 0},
    {"AS923_4", false, 0}, {"KR920", false, 0}, {"IN865", false, 0},
};

// LoRaWAN ports and downlink command bytes.
inline constexpr uint8_t kPortReport = 10, kPortOutput = 13, kPortSleep = 20, kPortCharging = 30;
inline constexpr size_t kReportBytes = 48;
inline constexpr uint8_t kOutputOn = 0x50, kChargeAutomatic = 0x05;

// Manual charge selectors: port-30 byte, selector, current, the PMU's
// constant-charge code.
struct ChargeSelector {
  uint8_t command, selector;
  unsigned milliamps;
  uint8_t pmuCode;
};
inline constexpr ChargeSelector kChargeSelectors[] = {
    {0x10, 0, 0, 0},    {0x11, 1, 100, 4},  {0x12, 2, 200, 8},    {0x13, 3, 300, 9},
    {0x14, 4, 400, 10}, {0x15, 5, 500, 11}, {0x1A, 10, 1000, 16},
};

inline constexpr uint8_t kSyncWordLoRaWAN = 0x34, kSyncWordPrivate = 0x12;

// The radio library's status codes that the console names, with the names.
struct StatusName {
  int16_t code;
  const char* text;
};
inline constexpr StatusName kStatusNames[] = {
    {0, "ERR_NONE"},
    {-2, "ERR_CHIP_NOT_FOUND"},
    {-4, "ERR_PACKET_TOO_LONG"},
    {-6, "ERR_RX_TIMEOUT"},
    {-7, "ERR_CRC_MISMATCH"},
    {-8, "ERR_INVALID_BANDWIDTH"},
    {-9, "ERR_INVALID_SPREADING_FACTOR"},
    {-10, "ERR_INVALID_CODING_RATE"},
    {-12, "ERR_INVALID_FREQUENCY"},
    {-13, "ERR_INVALID_OUTPUT_POWER"},
    {-1101, "RADIOLIB_ERR_NETWORK_NOT_JOINED"},
    {-1102, "RADIOLIB_ERR_DOWNLINK_MALFORMED"},
    {-1103, "RADIOLIB_ERR_INVALID_REVISION"},
    {-1104, "RADIOLIB_ERR_INVALID_PORT"},
    {-1105, "RADIOLIB_ERR_NO_RX_WINDOW"},
    {-1107, "RADIOLIB_ERR_INVALID_CID"},
    {-1108, "RADIOLIB_ERR_UPLINK_UNAVAILABLE"},
    {-1109, "RADIOLIB_ERR_COMMAND_QUEUE_FULL"},
    {-1110, "RADIOLIB_ERR_COMMAND_QUEUE_ITEM_NOT_FOUND"},
    {-1111, "RADIOLIB_ERR_JOIN_NONCE_INVALID"},
    {-1112, "RADIOLIB_ERR_N_FCNT_DOWN_INVALID"},
    {-1113, "RADIOLIB_ERR_A_FCNT_DOWN_INVALID"},
    {-1114, "RADIOLIB_ERR_DWELL_TIME_EXCEEDED"},
    {-1115, "RADIOLIB_ERR_CHECKSUM_MISMATCH"},
    {-1116, "RADIOLIB_ERR_NO_JOIN_ACCEPT"},
    {-1117, "RADIOLIB_LORAWAN_SESSION_RESTORED"},
    {-1118, "RADIOLIB_LORAWAN_NEW_SESSION"},
    {-1119, "RADIOLIB_ERR_NONCES_DISCARDED"},
    {-1120, "RADIOLIB_ERR_SESSION_DISCARDED"},
};

// The EEPROM image: control block fields by EEPROM address, data-block
// fields by store address, the legacy area, the records' fields.
struct Field {
  const char* name;
  uint32_t at;
  uint32_t bytes;
};
inline constexpr Field kControlBlock[] = {
    {"magicNumber", 0x0200, 4},    {"activeChunk", 0x0204, 4},    {"joinEUI", 0x0208, 8},
    {"devEUI", 0x0210, 8},         {"appKey", 0x0218, 16},        {"nwkKey", 0x0228, 16},
    {"serial_number", 0x0238, 16}, {"sleep_interval", 0x0248, 1}, {"lorawanRegionID", 0x0249, 1},
    {"lorawanSubBand", 0x024A, 1}, {"reserved", 0x024B, 5},
};
inline constexpr Field kDataBlock[] = {
    {"boot_count", 0, 4},  {"boot_since_unsuccess", 4, 2}, {"LWsession", 6, 290},
    {"LWnonces", 296, 16}, {"ZarvikCRGisAuto", 312, 1},    {"manualChargeCurrent", 313, 1},
};
inline constexpr Field kLegacy[] = {
    {"sleep interval", 0x0000, 1}, {"boot count", 0x0001, 4}, {"boots since unsuccess", 0x0005, 2},
    {"session", 0x0007, 290},      {"nonces", 0x0129, 16},
};
inline constexpr Field kNonces[] = {
    {"version", 0, 2},  {"mode", 2, 2},       {"class", 4, 1},   {"plan", 5, 1},       {"checksum", 6, 2},
    {"devNonce", 8, 2}, {"joinNonce", 10, 3}, {"active", 13, 1}, {"signature", 14, 2},
};
inline constexpr Field kSession[] = {
    {"nwkSEncKey", 0, 16},
    {"appSKey", 16, 16},
    {"fNwkSIntKey", 32, 16},
    {"sNwkSIntKey", 48, 16},
    {"devAddr", 64, 4},
    {"noncesSignature", 68, 2},
    {"fCntUp", 70, 4},
    {"nFCntDown", 74, 4},
    {"aFCntDown", 78, 4},
    {"adrFCnt", 82, 4},
    {"confFCntUp", 86, 4},
    {"confFCntDown", 90, 4},
    {"rjCount0", 94, 2},
    {"rjCount1", 96, 2},
    {"homeNetID", 98, 4},
    {"version", 102, 1},
    {"linkAdr", 103, 14},
    {"dutyCycle", 117, 1},
    {"rxParamSetup", 118, 4},
    {"rxTimingSetup", 122, 1},
    {"txParamSetup", 123, 1},
    {"adrParamSetup", 124, 1},
    {"rejoinParamSetup", 125, 1},
    {"uplinkChannels", 126, 80},
    {"downlinkChannels", 206, 64},
    {"availableChannels", 270, 2},
    {"macQueue", 272, 15},
    {"macQueueLen", 287, 1},
    {"signature", 288, 2},
};
inline constexpr uint32_t kStoreMagic = 0x7E51A9C3;
inline constexpr uint32_t kChunkCount = 60, kChunkBytes = 512, kChunkHeaderBytes = 8, kFirstChunkAt = 0x0400;

// The PMU's registers as its datasheet names them.
struct PmuRegister {
  const char* name;
  uint8_t address;
};
inline constexpr PmuRegister kPmuRegisters[] = {
    {"status 1", 0x00},
    {"status 2", 0x01},
    {"common configuration", 0x10},
    {"battery FET control", 0x12},
    {"charger control", 0x18},
    {"power-on source", 0x20},
    {"power-off source", 0x21},
    {"IRQ status 0", 0x48},
    {"IRQ status 1", 0x49},
    {"IRQ status 2", 0x4A},
    {"pre-charge current", 0x61},
    {"constant charge current", 0x62},
    {"termination current", 0x63},
    {"charge voltage", 0x64},
    {"LDO enables", 0x90},
    {"battery percentage", 0xA4},
};

}  // namespace node_facts
