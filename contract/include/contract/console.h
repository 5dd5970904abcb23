// The service console's protocol on UART0: a request frame is the start pair,
// the read/write byte, the command code and 16 data bytes; a reply frame the
// start pair, the command code and the command's payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace contract::console {

inline constexpr uint8_t kStart[2] = {0xAA, 0x55};
inline constexpr uint8_t kRead = 'r';
inline constexpr uint8_t kWrite = 'w';
inline constexpr size_t kDataBytes = 16;
inline constexpr size_t kRecordBytes = 2 + kDataBytes;     // rw, code, data
inline constexpr size_t kRequestBytes = 2 + kRecordBytes;  // start pair first

// Command codes.
inline constexpr uint8_t kSleepInterval = 1;
inline constexpr uint8_t kJoinEui = 2;
inline constexpr uint8_t kDevEui = 3;
inline constexpr uint8_t kAppKey = 4;
inline constexpr uint8_t kNwkKey = 5;
inline constexpr uint8_t kSerialNumber = 6;
inline constexpr uint8_t kRegionId = 7;
inline constexpr uint8_t kSubBand = 8;
inline constexpr uint8_t kFirmwareVersion = 100;
inline constexpr uint8_t kBatteryPresent = 101;
inline constexpr uint8_t kEraseSession = 200;
inline constexpr uint8_t kEraseNonces = 201;

// Configuration mode's timing: one command taken per tick, the mode left
// after this many ticks without one; each reply frame sent between two
// pauses.
inline constexpr uint32_t kTickMs = 250;
inline constexpr uint32_t kIdleTicks = 120;
inline constexpr uint32_t kPauseBeforeReplyMs = 500;
inline constexpr uint32_t kPauseAfterReplyMs = 100;

// Payload of the erase commands' reply.
inline constexpr uint8_t kOk[2] = {'O', 'K'};

enum class Direction : uint8_t { Read = 1, Write = 2, ReadWrite = 3 };

struct Command {
  uint8_t code;
  const char* name;  // as the technician's tool calls it
  Direction direction;
  uint8_t replyBytes;  // payload of the reply frame (a write echoes its data)
  bool secret;         // data or reply is a network key
};

inline constexpr Command kCommands[] = {
    {kSleepInterval, "interval", Direction::ReadWrite, 1, false},
    {kJoinEui, "joineui", Direction::ReadWrite, 8, false},
    {kDevEui, "deveui", Direction::ReadWrite, 8, false},
    {kAppKey, "appkey", Direction::ReadWrite, 16, true},
    {kNwkKey, "nwkkey", Direction::ReadWrite, 16, true},
    {kSerialNumber, "serial", Direction::ReadWrite, 16, false},
    {kRegionId, "region", Direction::ReadWrite, 1, false},
    {kSubBand, "subband", Direction::ReadWrite, 1, false},
    {kFirmwareVersion, "version", Direction::Read, 16, false},
    {kBatteryPresent, "battery", Direction::Read, 1, false},
    {kEraseSession, "erase-session", Direction::Write, sizeof kOk, false},
    {kEraseNonces, "erase-nonces", Direction::Write, sizeof kOk, false},
};

constexpr const Command* find(uint8_t code) {
  for (const Command& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

// Payload bytes of the reply to `code`; 0 for a code without a command.
constexpr size_t replyBytes(uint8_t code) {
  const Command* c = find(code);
  return c ? c->replyBytes : 0;
}

constexpr bool carriesSecret(uint8_t code) {
  const Command* c = find(code);
  return c && c->secret;
}

constexpr bool readable(const Command& c) { return (static_cast<uint8_t>(c.direction) & 1) != 0; }
constexpr bool writable(const Command& c) { return (static_cast<uint8_t>(c.direction) & 2) != 0; }

}  // namespace contract::console
