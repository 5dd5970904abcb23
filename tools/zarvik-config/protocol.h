// The node's service protocol as the technician's tool speaks it: the fields
// a command reads or writes, what a user may type for each, how a reply is
// shown, and the finder that picks reply frames out of the console's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/console.h"

namespace zarvik_config {

using Bytes = std::vector<uint8_t>;

enum class Kind { Interval, Eui, Key, Serial, Region, SubBand, Version, Battery };

struct Field {
  const char* name;
  uint8_t code;  // command code of its "r" and "w" commands
  Kind kind;
  bool writable;
  size_t length;  // payload bytes of its reply
};

// Every readable field, in the order `show` lists them.
const std::vector<Field>& fields();
const Field* find_field(const std::string& name);

// Erase commands.
constexpr uint8_t kEraseSession = contract::console::kEraseSession;
constexpr uint8_t kEraseNonces = contract::console::kEraseNonces;

// Payload length of the reply to command `code`; nullopt for a code the
// protocol does not have.
std::optional<size_t> reply_length(uint8_t code);

// The regions the node knows, by ID.
const std::vector<std::string>& region_names();

// What the user typed for `field`, as the bytes of its "w" command (EUIs
// most significant byte first, keys and serial in key order). On bad input
// returns nullopt and sets *error to a message that names what is wrong and
// never repeats a key.
std::optional<Bytes> parse_value(const Field& field, const std::string& text, std::string* error);

// A reply payload for people: keys masked unless `show_keys`.
std::string format_value(const Field& field, const Bytes& payload, bool show_keys);

// 0xAA 0x55, rw, code, 16 data bytes (`data` padded with zeros).
Bytes request_frame(uint8_t rw, uint8_t code, const Bytes& data);

std::string to_hex(const Bytes& b);

// Splits the console stream into text lines (CR LF or LF ends a line, the CR
// is dropped) and reply frames (0xAA 0x55, command code, payload of the
// code's length). Bytes may come in any pieces.
class ReplyScanner {
 public:
  struct Event {
    enum Type { Line, Frame, BadFrame } type;
    std::string line;  // Line
    uint8_t code = 0;  // Frame, BadFrame (a code without a reply)
    Bytes payload;     // Frame
  };
  void feed(const uint8_t* data, size_t n);
  // Events found so far, oldest first; taken out.
  std::vector<Event> take();

 private:
  void text(uint8_t b);
  enum class State { Text, AfterAA, Code, Payload } m_state = State::Text;
  std::string m_line;
  uint8_t m_code = 0;
  size_t m_left = 0;
  Bytes m_payload;
  std::vector<Event> m_events;
};

}  // namespace zarvik_config
