#include "sim/time.h"

namespace sim {

EventQueue::Id EventQueue::schedule(usec at, Action action) {
  Id id = m_next++;
  m_events.emplace(Key{at, id}, std::move(action));
  m_times.emplace(id, at);
  return id;
}

bool EventQueue::cancel(Id id) {
  auto t = m_times.find(id);
  if (t == m_times.end()) return false;
  m_events.erase(Key{t->second, id});
  m_times.erase(t);
  return true;
}

usec EventQueue::next_time() const { return m_events.begin()->first.at; }

EventQueue::Action EventQueue::pop(usec* at) {
  auto it = m_events.begin();
  *at = it->first.at;
  Action a = std::move(it->second);
  m_times.erase(it->first.id);
  m_events.erase(it);
  return a;
}

}  // namespace sim
