// The scenario's translation into the world: the device for the network,
// and for each power-up the models' environment and faults, the
// technician's script and the world's inputs.
#pragma once

#include "netserver/settings.h"
#include "scenario.h"
#include "world/world.h"

namespace zsim {

// The network's view of the scenario's device.
netserver::DeviceConfig device_config(const Device& d);

// Sets the world up for power-up n of the scenario (counted from 1) and
// gives its inputs; `config_at`: the power-up with the configuration input
// held high (0: none).
world::Inputs prepare_power_up(world::World& w, const Scenario& scenario, int n, int config_at);

}  // namespace zsim
