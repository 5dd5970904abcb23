#include "netserver/mac.h"

#include <cstdio>

namespace netserver {
namespace {

// Argument length of each command, or -1 when not a command of that direction.
int up_len(uint8_t cid) {
  switch (cid) {
    case kLinkCheck:
      return 0;
    case kLinkAdr:
      return 1;
    case kDutyCycle:
      return 0;
    case kRxParamSetup:
      return 1;
    case kDevStatus:
      return 2;
    case kNewChannel:
      return 1;
    case kRxTimingSetup:
      return 0;
    case kTxParamSetup:
      return 0;
    case kDlChannel:
      return 1;
    case kDeviceTime:
      return 0;
    default:
      return -1;
  }
}

int down_len(uint8_t cid) {
  switch (cid) {
    case kLinkCheck:
      return 2;
    case kLinkAdr:
      return 4;
    case kDutyCycle:
      return 1;
    case kRxParamSetup:
      return 4;
    case kDevStatus:
      return 0;
    case kNewChannel:
      return 5;
    case kRxTimingSetup:
      return 1;
    case kTxParamSetup:
      return 1;
    case kDlChannel:
      return 4;
    case kDeviceTime:
      return 5;
    default:
      return -1;
  }
}

MacParse parse(const Bytes& b, int (*len)(uint8_t)) {
  MacParse r;
  size_t i = 0;
  while (i < b.size()) {
    int n = len(b[i]);
    char buf[64];
    if (n < 0) {
      std::snprintf(buf, sizeof buf, "unknown command 0x%02X", static_cast<unsigned>(b[i]));
      r.stopped = buf;
      break;
    }
    if (i + 1 + static_cast<size_t>(n) > b.size()) {
      std::snprintf(buf, sizeof buf, "command 0x%02X cut short", static_cast<unsigned>(b[i]));
      r.stopped = buf;
      break;
    }
    r.commands.push_back(
        MacCommand{b[i], Bytes(b.begin() + static_cast<long>(i) + 1, b.begin() + static_cast<long>(i) + 1 + n)});
    i += 1 + static_cast<size_t>(n);
  }
  return r;
}

}  // namespace

MacParse parse_uplink_mac(const Bytes& b) { return parse(b, up_len); }
MacParse parse_downlink_mac(const Bytes& b) { return parse(b, down_len); }

Bytes encode_mac(const std::vector<MacCommand>& cmds) {
  Bytes b;
  for (const MacCommand& c : cmds) {
    b.push_back(c.cid);
    b.insert(b.end(), c.args.begin(), c.args.end());
  }
  return b;
}

MacCommand link_adr_req(uint8_t dr, uint8_t tx_power, uint16_t ch_mask, uint8_t ch_mask_cntl, uint8_t nb_trans) {
  return MacCommand{
      kLinkAdr,
      {static_cast<uint8_t>(dr << 4 | (tx_power & 0x0F)), static_cast<uint8_t>(ch_mask & 0xFF),
       static_cast<uint8_t>(ch_mask >> 8), static_cast<uint8_t>((ch_mask_cntl & 7) << 4 | (nb_trans & 15))}};
}

MacCommand dev_status_req() { return MacCommand{kDevStatus, {}}; }

MacCommand link_check_ans(uint8_t margin_db, uint8_t gw_count) { return MacCommand{kLinkCheck, {margin_db, gw_count}}; }

}  // namespace netserver
