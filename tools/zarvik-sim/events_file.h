// zarvik-sim --events FILE: the network's decisions as JSON lines, one
// object per committed event, each line flushed as it is written.
#pragma once

#include <cstdint>
#include <string>

#include "netserver/server.h"

namespace zsim {

class EventsFile {
 public:
  EventsFile() = default;
  ~EventsFile();
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // Creates (or empties) `path`; false with *error.
  bool open(const std::string& path, std::string* error);
  // Writes the line of `e` (world time from `epoch_us`, the world's start);
  // a failed write is kept in error() and nothing more is written.
  void write(const netserver::Event& e, int64_t epoch_us);
  const std::string& error() const { return m_error; }

 private:
  int m_fd = -1;
  std::string m_path, m_error;
};

// The line's object: time (ISO 8601 UTC, microseconds), event, devEUI,
// reason (refusals and drops), kind and text (as the console shows them),
// time_us (world time).
std::string event_line(const netserver::Event& e, int64_t epoch_us);

}  // namespace zsim
