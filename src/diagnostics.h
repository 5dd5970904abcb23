// Console printouts of the wake: wake source, PMU status, heap use, identity.
#pragma once

#include <stdint.h>

// One line with the PMU's power-on/off sources and the clock's flags.
void printWakeState();
// Two lines with the PMU's decoded status registers; always true.
bool printPMUstatus();
// One line with total and free heap; always true.
bool PrintMemInfo();
uint32_t getTotalHeap();
uint32_t getFreeHeap();
// The identity and region settings of the control block; keys never in the clear.
void printKeys();
