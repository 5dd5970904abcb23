// The radio library: hardware layer, module, transceiver interface, the
// SX127x drivers, the status codes and the LoRaWAN node.
#pragma once

#include "LoRaWANNode.h"
#include "LoRaWANRecords.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibHal.h"
#include "RadioLibStatus.h"
#include "SX127x.h"
