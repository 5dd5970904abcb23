// The air between the node's transceiver and the network's gateway: LoRa
// frames with their start time, time on air and modulation, delivered to
// every station attached, each deciding with its own receive settings
// whether it takes a frame. Frames can be logged, one JSON object a line.
//
// The air lives in the process of a power-up: the frames of one power-up are
// its own. The log file is opened (and emptied) once, in the parent, before
// the first power-up; every power-up appends to the same descriptor, one
// write() per finished frame, so the lines survive the child's end at
// power-off and come out in the order of the power-ups. A frame is written
// when it has ended and every frame that began before it has been written.
// When the board's power goes, every frame still to end is written as the
// air carries it: the node's own cut short there (its transmitter lost its
// supply; one not yet begun never goes out), another station's whole and
// heard by nobody (a downlink that ends after the node has gone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/radio.h"
#include "sim/time.h"

namespace sim {

class Board;
class AirStation;

// Who sent a frame: the node ("up") or the network's gateway ("down").
enum class AirDir : uint8_t { Up, Down };

struct AirFrame {
  uint64_t id = 0;       // given by the air
  usec t_us = 0;         // world time at which the preamble begins
  usec airtime_us = 0;   // 0: the air computes it from the settings
  uint32_t freq_hz = 0;  // carrier as synthesised
  uint8_t sf = 7;        // spreading factor 6..12
  uint32_t bw_hz = 125000;
  uint8_t cr = 5;  // 5..8 for 4/5..4/8
  bool iq_inverted = false;
  uint8_t sync_word = contract::radio::kSyncWordLoRaWAN;
  bool crc = true;  // payload CRC on
  bool implicit_header = false;
  bool ldro = false;      // low-data-rate optimisation
  uint16_t preamble = 8;  // symbols as programmed (the modem adds 4.25)
  int power_dbm = 14;     // conducted output power of the transmitter
  AirDir dir = AirDir::Up;
  // What a receiver measures for this frame.
  double rssi_dbm = -95.0;
  double snr_db = 7.5;
  std::vector<uint8_t> phy;
  // Filled by the air.
  bool truncated = false;  // the transmitter stopped before the end
  bool heard = false;      // a station other than the sender took it
  const AirStation* sender = nullptr;
};

// A receiver's settings at the moment a preamble begins.
struct AirRxSettings {
  uint32_t freq_hz = 0;
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  uint8_t cr = 5;  // matters with an implicit header only
  bool iq_inverted = false;
  uint8_t sync_word = contract::radio::kSyncWordLoRaWAN;
  bool implicit_header = false;
  bool ldro = false;
};

// A receiver takes a frame when spreading factor, bandwidth, IQ polarity,
// sync word, header mode and low-data-rate optimisation match (the coding
// rate too with an implicit header), and its frequency is within a quarter
// of the bandwidth of the frame's. (That the preamble begins while it
// listens is the receiver's own part.)
bool air_hears(const AirRxSettings& rx, const AirFrame& f);

// Time on air of a LoRa frame (µs, rounded to the nearest).
usec lora_airtime_us(uint8_t sf, uint32_t bw_hz, uint8_t cr, uint16_t preamble, size_t payload_len, bool crc,
                     bool implicit_header, bool ldro);
// LoRa symbol time (µs, exact as a fraction: (2^sf * 1e6) / bw_hz).
double lora_symbol_us(uint8_t sf, uint32_t bw_hz);
// Whether LoRa's rule asks for the low-data-rate optimisation (symbol time above 16 ms).
bool lora_ldro_required(uint8_t sf, uint32_t bw_hz);

// Anything that listens on the air: the transceiver model, the gateway.
class AirStation {
 public:
  virtual ~AirStation() = default;
  // A frame's preamble begins (its own frames too).
  virtual void on_frame_start(const AirFrame& f) { (void)f; }
  // A frame has ended (or was cut short: f.truncated). Returns true when
  // this station received it.
  virtual bool on_frame_end(const AirFrame& f) = 0;
};

class Air {
 public:
  explicit Air(Board& board);
  ~Air();
  Air(const Air&) = delete;
  Air& operator=(const Air&) = delete;

  void attach(AirStation* s);
  void detach(AirStation* s);

  // Puts a frame on the air at f.t_us (now if earlier); returns its id.
  uint64_t transmit(AirFrame f);
  // What the receiver that took frame `id` measured of it (its RSSI and
  // SNR), for the log; called by that receiver as the frame ends.
  void set_measured(uint64_t id, double rssi_dbm, double snr_db);
  // The board's power is gone (see above).
  void power_gone();
  // The transmitter of frame `id` stopped now: nobody receives it.
  void cut(uint64_t id);

  // Path loss that frames sent by a transceiver meet (their RSSI is the
  // power less this), and the SNR that their receiver measures.
  double path_loss_db() const { return kPathLossDb; }
  double path_snr_db() const { return kPathSnrDb; }

  // Frame log: creates or empties `path` (call once, before the power-ups).
  bool open_log(const std::string& path, std::string* error);
  void close_log();
  static std::string log_line(const AirFrame& f);
  // The same frames as a pcapng capture (sim/pcapng.h); world time 0 is
  // `epoch_us` (µs since 1970) in its time stamps.
  bool open_pcap(const std::string& path, int64_t epoch_us, std::string* error);

  // The frames of this process, in the order of their start times.
  const std::vector<AirFrame>& frames() const { return m_frames; }
  // Frames whose preamble has begun and that have not ended.
  std::vector<const AirFrame*> on_air() const;

 private:
  static constexpr double kPathLossDb = 110.0, kPathSnrDb = 7.5;
  struct State {
    bool started = false, ended = false, logged = false;
    uint64_t end_event = 0;
  };
  AirFrame* find(uint64_t id, State** st = nullptr);
  void start(uint64_t id);
  void end(uint64_t id);
  void flush_log();
  Board& m_board;
  std::vector<AirStation*> m_stations;
  std::vector<AirFrame> m_frames;
  std::vector<State> m_state;
  uint64_t m_next_id = 1;
  int m_log_fd = -1;
  int m_pcap_fd = -1;
  std::string m_log_path, m_pcap_path;
  int64_t m_pcap_epoch_us = 0;
};

}  // namespace sim
