#include "events_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "scenario.h"
#include "support/write_file.h"

namespace zsim {

std::string event_line(const netserver::Event& e, int64_t epoch_us) {
  const int64_t t = epoch_us + static_cast<int64_t>(e.time_us);
  const int64_t whole = t - ((t % 1000000) + 1000000) % 1000000;
  std::string iso = format_iso8601_utc(whole);
  char frac[16];
  snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(t - whole));
  iso.pop_back();  // the Z
  nlohmann::json j = {{"time", iso + frac}, {"event", e.name}, {"devEUI", e.dev_eui.empty() ? nullptr : nlohmann::json(e.dev_eui)}};
  if (!e.reason.empty()) j["reason"] = e.reason;
  j["kind"] = e.kind;
  j["text"] = e.text;
  j["time_us"] = e.time_us;
  return j.dump() + "\n";
}

EventsFile::~EventsFile() {
  if (m_fd >= 0) close(m_fd);
}

bool EventsFile::open(const std::string& path, std::string* error) {
  m_path = path;
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) {
    *error = path + ": cannot be written: " + strerror(errno);
    return false;
  }
  return true;
}

void EventsFile::write(const netserver::Event& e, int64_t epoch_us) {
  if (m_fd < 0 || !m_error.empty()) return;
  const std::string line = event_line(e, epoch_us);
  // Unbuffered: each line is in the file once written.
  if (!support::write_all(m_fd, line.data(), line.size(), m_path, &m_error))
    m_error += " (the events from " + format_iso8601_utc(epoch_us + static_cast<int64_t>(e.time_us)) +
               " on are not in it)";
}

}  // namespace zsim
