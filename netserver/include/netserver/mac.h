// MAC commands of LoRaWAN 1.0.x class A, both directions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netserver/crypto.h"

namespace netserver {

enum Cid : uint8_t {
  kLinkCheck = 0x02,
  kLinkAdr = 0x03,
  kDutyCycle = 0x04,
  kRxParamSetup = 0x05,
  kDevStatus = 0x06,
  kNewChannel = 0x07,
  kRxTimingSetup = 0x08,
  kTxParamSetup = 0x09,
  kDlChannel = 0x0A,
  kDeviceTime = 0x0D,
};

struct MacCommand {
  uint8_t cid = 0;
  Bytes args;
};

struct MacParse {
  std::vector<MacCommand> commands;
  // Set when parsing stopped early: an unknown command, or one cut short.
  std::string stopped;
};
// Commands as the device sends them (answers and its own requests).
MacParse parse_uplink_mac(const Bytes& b);
// Commands as the network sends them.
MacParse parse_downlink_mac(const Bytes& b);

Bytes encode_mac(const std::vector<MacCommand>& cmds);
MacCommand link_adr_req(uint8_t dr, uint8_t tx_power, uint16_t ch_mask, uint8_t ch_mask_cntl, uint8_t nb_trans);
MacCommand dev_status_req();
MacCommand link_check_ans(uint8_t margin_db, uint8_t gw_count);

}  // namespace netserver
