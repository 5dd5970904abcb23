// Decoding of a node's EEPROM image: the control block, the active chunk,
// the data block and the LoRaWAN nonces and session records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvik_eeprom {

constexpr size_t kImageSize = 32768;

struct Options {
  bool show_keys = false;  // key bytes in the clear (otherwise asterisks)
  bool dump = false;       // add the hex dump of the whole image
};

// Everything the image holds, as one JSON object (field names in
// docs/zarvik-eeprom.md). `img` holds kImageSize bytes.
nlohmann::json decode(const uint8_t* img, const Options& opt);

// The same as text for a technician.
std::string to_text(const nlohmann::json& j);

// The hex dump of `len` bytes from `address`, one line per 16 bytes in the
// console's layout (key bytes as asterisks unless `show_keys`).
std::vector<std::string> dump_lines(const uint8_t* img, uint32_t address, uint32_t len, bool show_keys);

}  // namespace zarvik_eeprom
