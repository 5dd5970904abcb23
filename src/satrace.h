// Trace groups: console output sorted into groups that are switched on and
// off at start-up, and time-stamped trace entries.
#pragma once

#include <stdint.h>

enum QuorvelTraceGroup : uint8_t {
  System = 0,
  Startup = 1,
  MainSections = 2,
  GPIO = 3,
  HWComponents = 4,
  Charging = 5,
  PMU = 6,
  KeyHandling = 7,
  MemUsage = 8,
  Radio = 9,
  EEPROM = 10,
  UART = 11,
  TraceMax = 12,  // number of groups; not a group
};

extern bool quorvelTraceMap[TraceMax];
extern bool quorvelTraceEnabled;

// Every group off; the global switch set to `isEnabled`.
void QuorvelTrace_Init(bool isEnabled);
// Group numbers above 11 are ignored by each operation.
void QuorvelTrace_GroupOn(unsigned int groupID);
void QuorvelTrace_GroupOff(unsigned int groupID);
void QuorvelTrace_GlobalOn();
void QuorvelTrace_GlobalOff();
// The group's flag; does not look at the global switch.
bool QuorvelTrace_IsGroupOn(unsigned int groupID);
// Prints "%08lld: " (microseconds since boot) and then `msg`, when the group
// is valid, the global switch is on and the group is on.
void QuorvelTrace_Entry(unsigned int groupID, const char* msg);
