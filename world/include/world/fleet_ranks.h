// The processes a fleet's nodes are shared among (world/fleet.h): rank 0
// holds the air, the gateways and the network and decides every uplink;
// every rank, 0 included, owns the nodes whose index modulo the number of
// ranks is its own and runs their jobs on its node hosts. Whatever carries
// the messages (Open MPI: world/fleet_mpi.h) implements this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace world {

class FleetRanks {
 public:
  // A node host's child's question (its type, 16 and up, and payload) and
  // the fleet's answer.
  using Answer = std::function<std::string(uint8_t type, const std::string& payload)>;
  // A job run on one of this rank's node hosts, for `slot`: false with
  // *why when it ended without a result.
  using RunHere = std::function<bool(int slot, const std::string& request, const Answer& answer, std::string* result,
                                     std::string* why)>;

  virtual ~FleetRanks() = default;
  virtual int size() const = 0;
  virtual int rank() const = 0;
  // On rank 0: runs a job on rank `to` for `slot` (each slot one job at a
  // time), answering its questions; as NodeHost::run.
  virtual bool run(int to, int slot, const std::string& request, const Answer& answer, std::string* result,
                   std::string* why) = 0;
  // On the other ranks: runs the jobs rank 0 sends until it ends the run.
  virtual void serve(const RunHere& run_here) = 0;
  // On rank 0: the run is over; the other ranks' serve() returns.
  virtual void end() = 0;
};

}  // namespace world
