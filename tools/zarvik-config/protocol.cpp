#include "protocol.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "contract/regions.h"

namespace zarvik_config {

namespace cmd = contract::console;

// Every readable field (name, reply length and whether it is written come
// from the node's command table), in the order `show` lists them.
const std::vector<Field>& fields() {
  static const std::vector<Field> f = [] {
    const std::pair<uint8_t, Kind> order[] = {
        {cmd::kJoinEui, Kind::Eui},
        {cmd::kDevEui, Kind::Eui},
        {cmd::kAppKey, Kind::Key},
        {cmd::kNwkKey, Kind::Key},
        {cmd::kSerialNumber, Kind::Serial},
        {cmd::kRegionId, Kind::Region},
        {cmd::kSubBand, Kind::SubBand},
        {cmd::kSleepInterval, Kind::Interval},
        {cmd::kFirmwareVersion, Kind::Version},
        {cmd::kBatteryPresent, Kind::Battery},
    };
    std::vector<Field> v;
    for (const auto& [code, kind] : order) {
      const cmd::Command* c = cmd::find(code);
      v.push_back({c->name, code, kind, cmd::writable(*c), c->replyBytes});
    }
    return v;
  }();
  return f;
}

const Field* find_field(const std::string& name) {
  for (const Field& f : fields())
    if (name == f.name) return &f;
  return nullptr;
}

std::optional<size_t> reply_length(uint8_t code) {
  if (!cmd::find(code)) return std::nullopt;
  return cmd::replyBytes(code);
}

// Region IDs are the node's band numbers.
const std::vector<std::string>& region_names() {
  static const std::vector<std::string> r = [] {
    std::vector<std::string> names;
    for (const contract::regions::Region& region : contract::regions::kRegions) names.push_back(region.name);
    return names;
  }();
  return r;
}

namespace {

std::optional<unsigned> parse_number(const std::string& s, unsigned max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Bytes> parse_hex(const Field& field, const std::string& s, size_t bytes, bool secret,
                               std::string* error) {
  std::string digits = s;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.size() != 2 * bytes) {
    *error = std::string(field.name) + ": expected " + std::to_string(2 * bytes) + " hex digits, got " +
             std::to_string(digits.size());
    return std::nullopt;
  }
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = digits[k];
      if (!isxdigit(static_cast<unsigned char>(c))) {
        *error = std::string(field.name) + ": character " + std::to_string(k + 1) + " is not a hex digit";
        if (!secret && isprint(static_cast<unsigned char>(c))) *error += std::string(" ('") + c + "')";
        return std::nullopt;
      }
      v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string printable(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) {
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return s;
}

}  // namespace

std::optional<Bytes> parse_value(const Field& field, const std::string& text, std::string* error) {
  switch (field.kind) {
    case Kind::Eui:
      return parse_hex(field, text, 8, false, error);
    case Kind::Key:
      return parse_hex(field, text, 16, true, error);
    case Kind::Serial:
      return parse_hex(field, text, 16, false, error);
    // The node stores any byte for the interval and the sub-band (0 minutes
    // makes it use 5; 255 marks a sub-band as not configured): the tool takes
    // every value a byte holds and nothing else.
    case Kind::Interval: {
      auto v = parse_number(text, 255);
      if (!v) {
        *error = std::string(field.name) + ": expected minutes from 0 to 255, got '" + text + "'";
        return std::nullopt;
      }
      return Bytes{static_cast<uint8_t>(*v)};
    }
    case Kind::SubBand: {
      auto v = parse_number(text, 255);
      if (!v) {
        *error = std::string(field.name) + ": expected a number from 0 to 255, got '" + text + "'";
        return std::nullopt;
      }
      return Bytes{static_cast<uint8_t>(*v)};
    }
    case Kind::Region: {
      const auto& names = region_names();
      if (auto id = parse_number(text, 255)) {
        if (*id < names.size()) return Bytes{static_cast<uint8_t>(*id)};
      } else {
        std::string u = upper(text);
        for (size_t i = 0; i < names.size(); ++i)
          if (u == names[i]) return Bytes{static_cast<uint8_t>(i)};
      }
      *error = std::string(field.name) + ": no region '" + text + "'; known are";
      for (size_t i = 0; i < names.size(); ++i) *error += " " + names[i] + " (" + std::to_string(i) + ")";
      return std::nullopt;
    }
    case Kind::Version:
    case Kind::Battery:
      break;
  }
  *error = std::string(field.name) + " cannot be written";
  return std::nullopt;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof h, "%02X", static_cast<unsigned>(c));
    s += h;
  }
  return s;
}

std::string format_value(const Field& field, const Bytes& p, bool show_keys) {
  if (p.size() != field.length) return "(malformed reply)";
  switch (field.kind) {
    case Kind::Interval:
      return std::to_string(p[0]);
    case Kind::Eui:
    case Kind::Serial:
      return to_hex(p);
    case Kind::Key: {
      if (show_keys) return to_hex(p);
      bool unset = true;
      for (uint8_t b : p) unset = unset && b == 0xFF;
      return unset ? "not set" : std::string(32, '*');
    }
    case Kind::Region: {
      if (p[0] < region_names().size()) return region_names()[p[0]] + " (" + std::to_string(p[0]) + ")";
      return std::string(p[0] == 0xFF ? "not set" : "unknown") + " (" + std::to_string(p[0]) + ")";
    }
    case Kind::SubBand:
      return p[0] == 0xFF ? "not set (255)" : std::to_string(p[0]);
    case Kind::Version:
      return printable(p);
    case Kind::Battery:
      if (p[0] == 1) return "present";
      if (p[0] == 0) return "absent";
      if (p[0] == 0xFF) return "unknown (the power-management unit did not answer)";
      return "unknown (" + std::to_string(p[0]) + ")";
  }
  return {};
}

Bytes request_frame(uint8_t rw, uint8_t code, const Bytes& data) {
  Bytes f = {cmd::kStart[0], cmd::kStart[1], rw, code};
  for (size_t i = 0; i < cmd::kDataBytes; ++i) f.push_back(i < data.size() ? data[i] : 0);
  return f;
}

void ReplyScanner::text(uint8_t b) {
  if (b == '\n') {
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    m_events.push_back({Event::Line, m_line, 0, {}});
    m_line.clear();
  } else {
    m_line.push_back(static_cast<char>(b));
  }
}

void ReplyScanner::feed(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    switch (m_state) {
      case State::Text:
        if (b == cmd::kStart[0]) {
          m_state = State::AfterAA;
        } else {
          text(b);
        }
        break;
      case State::AfterAA:
        if (b == cmd::kStart[1]) {
          m_state = State::Code;
        } else if (b != cmd::kStart[0]) {
          text(cmd::kStart[0]);
          text(b);
          m_state = State::Text;
        } else {
          text(cmd::kStart[0]);
        }
        break;
      case State::Code: {
        m_code = b;
        m_payload.clear();
        auto len = reply_length(b);
        if (!len) {
          m_events.push_back({Event::BadFrame, {}, b, {}});
          m_state = State::Text;
        } else {
          m_left = *len;
          m_state = State::Payload;
        }
        break;
      }
      case State::Payload:
        m_payload.push_back(b);
        if (--m_left == 0) {
          m_events.push_back({Event::Frame, {}, m_code, m_payload});
          m_state = State::Text;
        }
        break;
    }
  }
}

std::vector<ReplyScanner::Event> ReplyScanner::take() {
  std::vector<Event> out;
  out.swap(m_events);
  return out;
}

}  // namespace zarvik_config
