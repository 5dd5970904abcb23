#include "satrace.h"

#include <stdio.h>

#include "pico/stdlib.h"

bool quorvelTraceMap[TraceMax];
bool quorvelTraceEnabled;

void QuorvelTrace_Init(bool isEnabled) {
  for (bool& on : quorvelTraceMap) on = false;
  quorvelTraceEnabled = isEnabled;
}

void QuorvelTrace_GroupOn(unsigned int groupID) {
  if (groupID < TraceMax) quorvelTraceMap[groupID] = true;
}

void QuorvelTrace_GroupOff(unsigned int groupID) {
  if (groupID < TraceMax) quorvelTraceMap[groupID] = false;
}

void QuorvelTrace_GlobalOn() { quorvelTraceEnabled = true; }

void QuorvelTrace_GlobalOff() { quorvelTraceEnabled = false; }

bool QuorvelTrace_IsGroupOn(unsigned int groupID) { return groupID < TraceMax && quorvelTraceMap[groupID]; }

void QuorvelTrace_Entry(unsigned int groupID, const char* msg) {
  if (groupID >= TraceMax) return;
  if (!quorvelTraceEnabled) return;
  if (!quorvelTraceMap[groupID]) return;
  printf("%08lld: ", static_cast<long long>(time_us_64()));
  printf("%s", msg);
}
