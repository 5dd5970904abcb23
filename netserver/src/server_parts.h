// What the server's parts (its state, joins, data uplinks, the device's MAC
// answers) share inside the network server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netserver/mac.h"
#include "netserver/region.h"

namespace netserver::detail {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kJoinAcceptDelay1 = 5 * kSecond, kJoinAcceptDelay2 = 6 * kSecond;
constexpr size_t kSnrHistory = 20;  // uplinks the ADR looks back on
// Uplinks without an answer after which a LinkADRReq block's pending
// requests count as lost (the downlink or its answers did not make it) and
// the block is sent again: a device owing answers sends at least one in each
// uplink.
constexpr unsigned kAdrQuietUplinks = 1;
// LinkADRReq acknowledged but not kept this many times in a row: ADR is
// suspended until the next join.
constexpr unsigned kAdrNotKeptLimit = 3;
bool link_adr_pending(const std::vector<MacCommand>& awaiting);
constexpr size_t kEventsKept = 1000;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string addr_hex(uint32_t a);
inline double mhz(uint32_t hz) { return hz / 1e6; }
// Whether the device answers this downlink MAC command.
bool answered(uint8_t cid);
uint32_t freq24(const Bytes& a, size_t off);
// Takes the first awaited request with this command identifier.
std::optional<MacCommand> take(std::vector<MacCommand>& awaiting, uint8_t cid);
// The LinkADRReq commands that set a fixed plan's channel mask.
std::vector<MacCommand> fixed_mask_block(const Band& b, const std::vector<bool>& mask, uint8_t dr, uint8_t pw);

}  // namespace netserver::detail
