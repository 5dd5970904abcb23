// Virtual time of the board's world and the event queue that runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace sim {

using usec = uint64_t;

constexpr usec kMs = 1000;
constexpr usec kSecond = 1000 * kMs;
constexpr usec kMinute = 60 * kSecond;

// A set of actions due at given world times, delivered in time order; actions
// due at the same instant run in the order they were scheduled.
class EventQueue {
 public:
  using Action = std::function<void()>;
  using Id = uint64_t;

  Id schedule(usec at, Action action);
  bool cancel(Id id);
  bool empty() const { return m_events.empty(); }
  // Time of the earliest pending event; only valid when not empty().
  usec next_time() const;
  // Removes and returns the earliest event's action.
  Action pop(usec* at);
  void clear() { m_events.clear(); }

 private:
  struct Key {
    usec at;
    Id id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };
  std::map<Key, Action> m_events;
  std::map<Id, usec> m_times;
  Id m_next = 1;
};

}  // namespace sim
