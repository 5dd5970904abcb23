// Whether a state folder's board and network belong together.
#pragma once

#include <string>
#include <vector>

#include "netserver/settings.h"

namespace zsim {

// The board's EEPROM (DIR/eeprom.bin) holds a session or DevNonces only of
// a network that knows its device: otherwise the network that node joined
// is gone (a missing or emptied network.db) and a new one would answer
// none of its frames. False with *error saying what was found and how to go
// on, unless `new_network` allows it. `known`: the devices network.db holds.
bool board_agrees(const std::string& dir, const std::vector<netserver::DeviceConfig>& known, bool new_network,
                  std::string* error);

}  // namespace zsim
