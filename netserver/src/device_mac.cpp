// The device's MAC commands in an uplink: its requests answered, its
// answers to the network's requests taken into the session.
#include <algorithm>

#include "netserver/server.h"
#include "server_parts.h"

namespace netserver {

using namespace detail;

void Server::take_dev_status(DeviceState& d, Session& s, const MacCommand& c, const Uplink& up) {
  d.battery = c.args[0];
  int m = c.args[1] & 0x3F;
  if (m & 0x20) m -= 64;
  d.margin = m;
  d.dev_status_us = up.end_us;
  take(s.awaiting, kDevStatus);
  std::string bat = c.args[0] == 0     ? "external power"
                    : c.args[0] == 255 ? "unknown"
                                       : fmt("level %u of 254", c.args[0]);
  event(&d, "mac", "DevStatusAns: battery " + bat + fmt(", margin %d dB", m), up.end_us);
}

// The answers to the requests that change the device's radio settings: the
// session takes the request's settings once the device has accepted them.
void Server::take_setting_answer(DeviceState& d, Session& s, const MacCommand& c, const Uplink& up,
                                 bool* need_downlink) {
  const uint8_t st = c.args.empty() ? 0 : c.args[0];
  switch (c.cid) {
    case kRxParamSetup: {
      *need_downlink = true;  // answered until a downlink comes
      std::optional<MacCommand> req = take(s.awaiting, kRxParamSetup);
      if (!req) {
        event(&d, "mac", fmt("RXParamSetupAns 0x%02X repeated", st), up.end_us);
      } else if ((st & 7) == 7) {
        s.rx1_dr_offset = (req->args[0] >> 4) & 7;
        s.rx2_dr = req->args[0] & 0x0F;
        s.rx2_freq_hz = freq24(req->args, 1);
        event(&d, "mac",
              fmt("RXParamSetupAns: RX1 offset %u, RX2 DR%u at %.4f MHz in use", s.rx1_dr_offset, s.rx2_dr,
                  mhz(s.rx2_freq_hz)),
              up.end_us);
      } else {
        event(&d, "mac", fmt("RXParamSetupAns 0x%02X: refused, settings unchanged", st), up.end_us);
      }
      return;
    }
    case kRxTimingSetup: {
      *need_downlink = true;
      std::optional<MacCommand> req = take(s.awaiting, kRxTimingSetup);
      if (req) {
        s.rx_delay = (req->args[0] & 0x0F) == 0 ? 1 : req->args[0] & 0x0F;
        event(&d, "mac", fmt("RXTimingSetupAns: RX1 delay %u s in use", s.rx_delay), up.end_us);
      } else {
        event(&d, "mac", "RXTimingSetupAns repeated", up.end_us);
      }
      return;
    }
    case kDlChannel: {
      *need_downlink = true;
      std::optional<MacCommand> req = take(s.awaiting, kDlChannel);
      if (req && (st & 3) == 3) {
        s.dl_freq[req->args[0]] = freq24(req->args, 1);
        event(&d, "mac", fmt("DlChannelAns: channel %u answers on %.4f MHz", req->args[0], mhz(freq24(req->args, 1))),
              up.end_us);
      } else {
        event(&d, "mac", fmt(req ? "DlChannelAns 0x%02X: refused" : "DlChannelAns 0x%02X repeated", st), up.end_us);
      }
      return;
    }
    case kNewChannel: {
      std::optional<MacCommand> req = take(s.awaiting, kNewChannel);
      if (req && (st & 3) == 3 && req->args[0] < 16) {
        uint8_t i = req->args[0];
        if (s.channels.size() <= i) s.channels.resize(i + 1);
        s.channels[i] = Channel{freq24(req->args, 1), static_cast<uint8_t>(req->args[4] & 0x0F),
                                static_cast<uint8_t>(req->args[4] >> 4)};
        event(&d, "mac", fmt("NewChannelAns: channel %u at %.4f MHz in use", i, mhz(s.channels[i].freq_hz)), up.end_us);
      } else {
        event(&d, "mac", fmt("NewChannelAns 0x%02X: %s", st, req ? "refused" : "without a request"), up.end_us);
      }
      return;
    }
    case kTxParamSetup: {
      std::optional<MacCommand> req = take(s.awaiting, kTxParamSetup);
      if (req) {
        s.dwell_down = req->args[0] & 0x20;
        s.dwell_up = req->args[0] & 0x10;
      }
      event(&d, "mac",
            fmt("TxParamSetupAns: uplink dwell %s, downlink dwell %s", s.dwell_up ? "on" : "off",
                s.dwell_down ? "on" : "off"),
            up.end_us);
      return;
    }
    default:
      return;
  }
}

// The LinkADRAns of one uplink, each matched to the first pending request of
// the block (a block is answered by as many answers, in order, and the
// device carries it out whole: every answer has the same status, and the
// block's last request gives the settings). The first answers decide; those
// that come in later uplinks only complete the block.
void Server::take_link_adr_answers(DeviceState& d, Session& s, const std::vector<uint8_t>& answers, const Uplink& up) {
  std::optional<MacCommand> last;
  for (const MacCommand& c : s.awaiting)
    if (c.cid == kLinkAdr) last = c;
  size_t matched = 0;
  while (matched < answers.size() && take(s.awaiting, kLinkAdr)) ++matched;
  if (matched == 0) {
    event(&d, "mac", fmt("LinkADRAns 0x%02X without a request", answers.back()), up.end_us);
    return;
  }
  bool first = s.adr_answered == 0;
  s.adr_answered += static_cast<unsigned>(matched);
  size_t left = std::count_if(s.awaiting.begin(), s.awaiting.end(), [](const MacCommand& c) { return c.cid == kLinkAdr; });
  std::string rest = left ? fmt(" (%u answered, %zu to come in later uplinks)", s.adr_answered, left) : "";
  if (!first) {
    event(&d, "mac", fmt("LinkADRAns 0x%02X: %zu more of the block, a wake late", answers.front(), matched) + rest,
          up.end_us);
    return;
  }
  bool ok = std::all_of(answers.begin(), answers.begin() + static_cast<long>(matched),
                        [](uint8_t a) { return (a & 7) == 7; });
  if (ok) {
    uint8_t dr = last->args[0] >> 4, pw = last->args[0] & 0x0F;
    if (dr != 0x0F) s.dr = dr;
    if (pw != 0x0F) s.tx_power = pw;
    if (s.awaiting_mask) s.mask = *s.awaiting_mask;
    s.mask_sent = true;
    if (!s.adr_suspended) s.adr_agreed_dr = s.dr;
    s.snr_history.assign(1, up.snr);  // only this uplink was sent with the new settings
    event(&d, "mac", fmt("LinkADRAns: DR%u, TXPower %u and the channel mask in use", s.dr, s.tx_power) + rest,
          up.end_us);
  } else {
    uint8_t a = answers.front();
    // Not asked again: a device that refuses would be asked after every
    // uplink for ever. ADR resumes with the next join.
    s.mask_sent = true;
    s.adr_suspended = true;
    s.adr_suspended_why = fmt("LinkADRAns 0x%02X refused", a);
    event(&d, "mac",
          fmt("LinkADRAns 0x%02X refused (power %s, data rate %s, channel mask %s); ADR suspended until the next "
              "join",
              a, a & 4 ? "ok" : "no", a & 2 ? "ok" : "no", a & 1 ? "ok" : "no") +
              rest,
          up.end_us);
  }
}

void Server::handle_mac(DeviceState& d, Session& s, const Bytes& cmds, const Uplink& up, bool* need_downlink,
                        std::vector<MacCommand>* replies) {
  MacParse p = parse_uplink_mac(cmds);
  std::vector<uint8_t> adr_answers;
  for (const MacCommand& c : p.commands) {
    switch (c.cid) {
      case kLinkCheck: {
        double m = up.snr - required_snr_db(up.sf);
        uint8_t margin = static_cast<uint8_t>(std::clamp(m, 0.0, 254.0));
        replies->push_back(link_check_ans(margin, 1));
        event(&d, "mac", fmt("LinkCheckReq: answered with margin %u dB, 1 gateway", margin), up.end_us);
        break;
      }
      case kLinkAdr:
        adr_answers.push_back(c.args.empty() ? 0 : c.args[0]);
        break;
      case kDevStatus:
        take_dev_status(d, s, c, up);
        break;
      case kDutyCycle:
        take(s.awaiting, kDutyCycle);
        event(&d, "mac", "DutyCycleAns", up.end_us);
        break;
      case kDeviceTime:
        event(&d, "mac", "DeviceTimeReq not answered: the network keeps no GPS time", up.end_us);
        break;
      default:
        take_setting_answer(d, s, c, up, need_downlink);
        break;
    }
  }
  if (!adr_answers.empty()) take_link_adr_answers(d, s, adr_answers, up);
  if (!p.stopped.empty()) event(&d, "mac", "MAC commands from the device: stopped at " + p.stopped, up.end_us);
}

}  // namespace netserver
