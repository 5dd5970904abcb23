// The radio library: hardware layer, module, transceiver interface, the
// SX127x drivers and the status codes.
#pragma once

#include "LoRaWANRecords.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibHal.h"
#include "RadioLibStatus.h"
#include "SX127x.h"
