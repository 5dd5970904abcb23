// A fleet spread over Open MPI's processes (world/fleet_ranks.h): started by
// `mpirun -np K zarvik-fleet ...`. Rank 0 sends each job to the rank that
// owns its node and answers its questions; every message between them is
// one MPI message on MPI_COMM_WORLD, tagged with the job's slot (one job at
// a time per slot).
#pragma once

#include <memory>
#include <string>

#include "world/fleet_ranks.h"

namespace world {

// The rank and the number of processes as the launcher gave them, before
// MPI is initialised (so that the node hosts are forked first); false when
// this process was not started by mpirun.
bool mpi_launched(int* rank, int* size);

// Initialises MPI (with threads: every slot's messages from its own
// thread); null with *error when it cannot. Finalises as it goes.
std::unique_ptr<FleetRanks> open_mpi_ranks(int* argc, char*** argv, std::string* error);

}  // namespace world
