#include "netserver/adr.h"

#include <cmath>

namespace netserver {

AdrChoice adr_decide(const Band& band, uint8_t dr, uint8_t tx_power, double snr_max, double margin_db) {
  AdrChoice c{dr, tx_power};
  if (dr >= 16 || !band.dr[dr].lora() || dr > band.max_adr_dr) return c;  // a wide channel: left alone
  double margin = snr_max - required_snr_db(band.dr[dr].sf) - margin_db;
  // Truncated toward zero, as the common servers count their steps.
  int steps = static_cast<int>(std::trunc(margin / 3.0));
  while (steps > 0 && c.dr < band.max_adr_dr) {
    ++c.dr;
    --steps;
  }
  while (steps > 0 && c.tx_power < band.max_power_index) {
    ++c.tx_power;
    --steps;
  }
  while (steps < 0 && c.tx_power > 0) {
    --c.tx_power;
    ++steps;
  }
  return c;
}

}  // namespace netserver
