// The gateway's other backend: instead of the embedded network server, an
// external one reached with the Semtech UDP packet-forwarder protocol
// (version 2). Each uplink the gateway hears goes out as PUSH_DATA with an
// `rxpk`; the server's PULL_RESP `txpk` is checked against the gateway's
// transmit schedule, answered with TX_ACK and, when taken, sent on the air at
// its time. PULL_DATA keeps the route to the server open; `stat` reports go
// out as world time passes.
//
// Times: the concentrator's counter (`tmst`) is the world's microsecond
// clock modulo 2^32. While the gateway waits for the server's answer to an
// uplink, world time stands still (the power-up's child is blocked on the
// bridge); the wait lasts wall time, up to its bound. The keepalive runs in
// wall time, the stat reports in world time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "netserver/region.h"
#include "netserver/server.h"
#include "sim/time.h"
#include "world/network_host.h"

namespace world {

// The gateway EUI when none is given ("ZRVK" and 1).
constexpr uint64_t kDefaultGatewayEui = 0x5A52564B00000001ull;

struct UdpGatewayConfig {
  std::string host, port;  // the server's UDP address
  uint64_t gateway_eui = kDefaultGatewayEui;
  int wait_ms = 1000;                          // wall time: the longest wait for the answer to an uplink
  int keepalive_ms = 10000;                    // wall time between PULL_DATA
  sim::usec stat_interval_us = 30 * sim::kSecond;  // world time between stat reports
  int max_power_dbm = 27;                      // the gateway's highest transmit power
  sim::usec max_advance_us = 30 * sim::kSecond;    // a txpk further ahead is TOO_EARLY
  // Where the gateway's messages go (one line each, no newline); none: standard error.
  std::function<void(const std::string&)> log;
};

// "HOST:PORT" or "[IPv6]:PORT"; false with *error saying what is wrong.
bool parse_host_port(const std::string& s, std::string* host, std::string* port, std::string* error);

namespace semtech {

constexpr uint8_t kVersion = 2;
enum Type : uint8_t { PushData = 0, PushAck = 1, PullData = 2, PullResp = 3, PullAck = 4, TxAck = 5 };

// TX_ACK's `error` values.
enum class TxError { None, TooLate, TooEarly, CollisionPacket, CollisionBeacon, TxFreq, TxPower, GpsUnlocked };
const char* to_string(TxError e);

std::string base64_encode(const netserver::Bytes& b);
// Padding optional; nullopt on any other character or a stray length.
std::optional<netserver::Bytes> base64_decode(const std::string& s);

// "SF7BW125" and back.
std::string datr(uint8_t sf, uint32_t bw_hz);
bool parse_datr(const std::string& s, uint8_t* sf, uint32_t* bw_hz);

// A PULL_RESP's `txpk`, as far as this gateway reads it.
struct Txpk {
  bool imme = false;
  std::optional<uint32_t> tmst;
  bool gps_time = false;  // `time` or `tmms` given (and no tmst)
  uint32_t freq_hz = 0;
  unsigned rfch = 0;
  std::optional<int> power_dbm;  // none: the band's usual gateway power
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  uint8_t cr = 5;
  bool ipol = false;
  uint16_t preamble = 8;
  bool ncrc = false;
  netserver::Bytes phy;
};
// Reads a PULL_RESP's JSON; nullopt with *why naming the field and the fault.
std::optional<Txpk> parse_txpk(const std::string& json, std::string* why);

// The gateway's transmit schedule: whether a txpk can go out (TX_ACK's
// error) and, when it can, the frame, booked so that nothing else overlaps it.
class TxSchedule {
 public:
  TxSchedule(const netserver::Band& band, int max_power_dbm, sim::usec max_advance_us);
  // At world time `now`.
  TxError take(const Txpk& p, sim::usec now, netserver::Transmission* tx);

 private:
  const netserver::Band& m_band;
  int m_max_power;
  sim::usec m_max_advance;
  std::vector<std::pair<sim::usec, sim::usec>> m_booked;  // start, end
};

// The frequency range the gateway transmits in for a band (Hz).
std::pair<uint32_t, uint32_t> tx_range(const netserver::Band& band);

}  // namespace semtech

class UdpGateway {
 public:
  // Resolves the server, opens the socket, sends the first PULL_DATA and
  // waits (up to the bound) for its PULL_ACK; null with *error when the
  // address cannot be used.
  static std::unique_ptr<UdpGateway> open(const UdpGatewayConfig& c, const netserver::Band& band,
                                          const GatewayConfig& gateway, int64_t start_epoch_us, std::string* error);
  ~UdpGateway();
  UdpGateway(const UdpGateway&) = delete;
  UdpGateway& operator=(const UdpGateway&) = delete;

  // An uplink the gateway took, measured: PUSH_DATA, then the wait for the
  // server's txpk; the downlinks it took (the answer, and any other txpk
  // still ahead that came in since the last uplink).
  std::vector<netserver::Transmission> uplink(const netserver::Uplink& up, const HeardFrame& h);
  // The gateway's housekeeping at world time `now` (between power-ups):
  // datagrams that came in since, the keepalive, a stat report when due.
  void service(sim::usec now);

  // A datagram from the server, taken as the socket's are at world time
  // `now` (the fuzz target's way in); a txpk it takes goes to *taken.
  void datagram(const uint8_t* d, size_t n, sim::usec now, std::optional<netserver::Transmission>* taken) {
    handle(d, n, now, taken);
  }

  // Since the start, for the record.
  struct Totals {
    unsigned push_data = 0, push_ack = 0, pull_data = 0, pull_ack = 0, pull_resp = 0, tx_ack = 0, stats = 0;
    unsigned refused = 0;  // datagrams from the server that could not be used
    unsigned refusals = 0;  // datagrams that the server's host refused (nothing listening)
  };
  const Totals& totals() const { return m_totals; }

 private:
  UdpGateway(const UdpGatewayConfig& c, const netserver::Band& band, const GatewayConfig& gateway,
             int64_t start_epoch_us);
  // Lines of one kind (their first kKindChars characters) come at most ten
  // a second; the rest are counted and the count said.
  static constexpr size_t kKindChars = 24;
  static constexpr unsigned kBurstLines = 10;
  struct Burst {
    int64_t since_ms = 0;
    unsigned said = 0, suppressed = 0;
  };
  void log(const std::string& s) const;
  void emit(const std::string& s) const;
  void say_suppressed(const std::string& kind, Burst& b) const;
  uint16_t token();
  void send(const std::vector<uint8_t>& d);
  void refused();
  void send_pull_data();
  void push(const std::string& json);
  // Reads one datagram, waiting up to `timeout_ms` (0: only what is there);
  // false when none came. A taken txpk goes to *taken.
  bool receive(int timeout_ms, sim::usec now, std::optional<netserver::Transmission>* taken);
  void handle(const uint8_t* d, size_t n, sim::usec now, std::optional<netserver::Transmission>* taken);
  void handle_pull_resp(const uint8_t* d, size_t n, sim::usec now, std::optional<netserver::Transmission>* taken);
  void keepalive();
  void stat_if_due(sim::usec now);
  std::string rxpk(const netserver::Uplink& up, const HeardFrame& h) const;
  // The IF channel (0..7 narrow, 8 wide) and its centre frequency.
  int channel_of(uint32_t freq_hz, uint32_t bw_hz, uint32_t* centre_hz) const;

  UdpGatewayConfig m_config;
  GatewayConfig m_gateway;
  int64_t m_epoch_us;
  std::string m_where;  // HOST:PORT for messages
  int m_fd = -1;
  std::mt19937 m_rng;
  semtech::TxSchedule m_schedule;
  std::vector<uint16_t> m_push_tokens;  // PUSH_DATA not yet acknowledged
  std::optional<uint16_t> m_pull_token;
  int64_t m_last_pull_wall_ms = 0;
  bool m_unreachable = false;
  bool m_refused = false;  // a refusal came during the present wait
  std::optional<sim::usec> m_last_stat;
  // Since the last stat report.
  unsigned m_rxnb = 0, m_rxfw = 0, m_dwnb = 0, m_txnb = 0, m_pushed = 0, m_acked = 0;
  Totals m_totals;
  mutable std::map<std::string, Burst> m_bursts;  // by kind
};

}  // namespace world
