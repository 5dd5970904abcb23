// Adaptive data rate on the network's side: a margin-based choice of data
// rate and transmit power from the best recent SNR.
#pragma once

#include <cstdint>

#include "netserver/region.h"

namespace netserver {

struct AdrChoice {
  uint8_t dr = 0;
  uint8_t tx_power = 0;  // TXPower index: 0 is the band's maximum
};

// `snr_max`: best SNR of the recent uplinks; `margin_db`: the installation
// margin. Each whole 3 dB step of margin raises the data rate up to the
// plan's fastest narrow-channel rate, then lowers the power one index at a
// time; a negative step raises the power back. The data rate is never
// lowered (the device's own back-off does that).
AdrChoice adr_decide(const Band& band, uint8_t dr, uint8_t tx_power, double snr_max, double margin_db);

}  // namespace netserver
