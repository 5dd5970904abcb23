// A fleet's node host: a small process, forked while the fleet's process
// holds no node's world, that forks a child for each job it is sent, as many
// at once as are sent. The child builds the node's world from its files,
// runs what the job asks (a power-up, or only the plan of the next one) and
// hands the result back over a socket of its own, which the host passes to
// the fleet; while it runs, it may ask the fleet questions (the verdict on an
// uplink) over the same socket. So the fleet's process keeps no world per
// node (a sleeping node is its files and a few numbers), and forks nothing
// while it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace world {

class NodeHost {
 public:
  // Runs in each job's child with the job's request; it ends by calling
  // node_link::finish.
  using Job = std::function<void(const std::string& request)>;
  // The fleet's answers to a child's questions, by their type (16 and up).
  using Answer = std::function<std::string(uint8_t type, const std::string& payload)>;

  explicit NodeHost(Job job);
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  // Sends a job and answers its child's questions until the child is gone;
  // false with *why when it ended without a result. Several threads may
  // run jobs on one host at once.
  bool run(const std::string& request, const Answer& answer, std::string* result, std::string* why);

 private:
  pid_t m_pid = -1;
  int m_control = -1;  // jobs to the host, each job's socket from it
  std::mutex m_mutex;  // one job's request and socket at a time
};

// In a job's child.
namespace node_link {
// A question to the fleet; blocks until it answers.
std::string ask(uint8_t type, const std::string& payload);
// The job's result; the child then ends.
[[noreturn]] void finish(const std::string& result);
}  // namespace node_link

}  // namespace world
