// A scripted technician at the service console, for virtual-time runs: holds
// the configuration input (GPIO 11) high at a power-up, waits for the
// console's entry line, then sends its commands one at a time, each once the
// node has printed "Ready!" for the one before (or 5 s after it without), and
// records what came back. Raw byte scripts at given times exercise the
// framing (noise, split frames, bursts).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/console.h"
#include "sim/time.h"
#include "sim/wiring.h"

namespace sim {
class Board;
class PowerUpRunner;
}  // namespace sim

namespace world {

// One request: the 18 record bytes of a service frame.
struct ServiceCommand {
  uint8_t rw = 0;  // 'r' or 'w'; 0 in an exchange that no scripted command opened
  uint8_t code = 0;
  std::array<uint8_t, contract::console::kDataBytes> data{};

  static ServiceCommand read(uint8_t code);
  // `bytes` fill data[0...]; the rest stays 0.
  static ServiceCommand write(uint8_t code, const std::vector<uint8_t>& bytes);
  // The 20 bytes on the wire: 0xAA 0x55, then the record.
  std::vector<uint8_t> frame() const;
};

// Payload bytes of the reply to command `code`; 0 for a code without reply.
size_t service_reply_length(uint8_t code);
// Commands whose data or reply is a network key (AppKey, NwkKey).
bool service_carries_key(uint8_t code);

// A command and what the node answered to it.
struct ServiceExchange {
  ServiceCommand command;
  sim::usec sent_at = 0;  // time since boot
  bool replied = false;
  sim::usec reply_at = 0;  // start of the reply frame, time since boot
  uint8_t reply_code = 0;
  std::vector<uint8_t> payload;
  bool ready = false;              // "Ready!" followed
  std::vector<std::string> lines;  // other console lines in between
  // One line, key bytes masked.
  std::string describe() const;
};

class Technician {
 public:
  static constexpr unsigned kConfigPin = sim::wiring::kConfigRequest;
  static constexpr sim::usec kReadyWait = 5 * sim::kSecond;

  explicit Technician(sim::Board& board);
  Technician(const Technician&) = delete;
  Technician& operator=(const Technician&) = delete;

  void add_command(const ServiceCommand& c) { m_commands.push_back(c); }
  // Forgets the commands, raw scripts and records: a new session's script.
  void clear() {
    m_commands.clear();
    m_raw.clear();
    m_done.clear();
    m_entered = m_left = false;
  }
  // Bytes arriving on UART0 from `at` (time since boot) on, whatever the
  // console says.
  void add_raw(sim::usec at, const std::vector<uint8_t>& bytes) { m_raw.push_back({at, bytes}); }

  // Acts at the next power-up, or at once when the board is on.
  void arm();
  // Collects what the technician records inside the power-ups `runner` runs.
  void listen(sim::PowerUpRunner& runner);

  const std::vector<ServiceExchange>& exchanges() const { return m_done; }
  bool active() const { return m_active; }    // answering the console in this power-up
  bool entered() const { return m_entered; }  // "### Entered Config mode ###" seen
  bool left() const { return m_left; }        // the configuration time-out line seen
  // Every exchange, one line each, key bytes masked.
  std::string transcript() const;

 private:
  void begin();
  void on_byte(sim::usec t, uint8_t b);
  void on_line(const std::string& line);
  void send_next();
  void finish_current();
  void record(const ServiceExchange& e);
  void report_state();

  struct Raw {
    sim::usec at;
    std::vector<uint8_t> bytes;
  };
  sim::Board& m_board;
  std::vector<ServiceCommand> m_commands;
  std::vector<Raw> m_raw;
  std::vector<ServiceExchange> m_done;
  bool m_active = false;
  bool m_entered = false, m_left = false;
  size_t m_next = 0;
  bool m_waiting = false;  // m_current is out, no "Ready!" yet
  ServiceExchange m_current;
  uint64_t m_timer = 0;
  uint64_t m_serial = 0;  // identifies the exchange a fall-back timer belongs to
  // Console parser.
  enum class Rx { Text, AfterAA, Code, Payload } m_rx = Rx::Text;
  std::string m_line;
  sim::usec m_frame_start = 0;
  uint8_t m_code = 0;
  size_t m_left_bytes = 0;
  std::vector<uint8_t> m_payload;
};

}  // namespace world
