// Whether a state folder's board and network belong together.
#pragma once

#include <string>
#include <vector>

#include "netserver/server.h"

namespace zsim {

// The board's EEPROM (DIR/eeprom.bin) holds a session or DevNonces only of
// a network that knows its device: otherwise the network that node joined
// is gone (a missing or emptied network.db) and a new one would answer
// none of its frames; refused unless `new_network` allows it. And a
// network that knows it holds the board's session (its DevAddr), with
// counters no older than the node's: a network behind its node (a lost
// -wal, an older copy of network.db) would send downlinks the node refuses
// and never know the node's session; a board behind its network (an older
// eeprom.bin) would send uplinks the network drops as replays. False with
// *error saying what was found and how to go on. `known`: the devices
// network.db holds.
bool board_agrees(const std::string& dir, const std::vector<netserver::DeviceState>& known, bool new_network,
                  std::string* error);

}  // namespace zsim
