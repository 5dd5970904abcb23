// The air's frames as a pcapng capture: one interface of link type
// LINKTYPE_LORATAP (270), each frame behind a LoRaTap version 0 header, time
// stamped (µs since 1970) at the start of its preamble, with what version 0
// cannot carry in the packet's comment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct AirFrame;

constexpr uint16_t kLinkTypeLoRaTap = 270;
constexpr size_t kLoRaTapV0Size = 15;

// The 15-byte LoRaTap v0 header of `f` as its receiver saw it.
std::vector<uint8_t> loratap_v0_header(const AirFrame& f);
// "up, CR 4/5", and whether it was heard or cut short.
std::string capture_comment(const AirFrame& f);

// The section and interface blocks that open the file.
std::vector<uint8_t> pcapng_preamble();
// One enhanced packet block.
std::vector<uint8_t> pcapng_packet(int64_t epoch_us, const std::vector<uint8_t>& data, const std::string& comment);

}  // namespace sim
