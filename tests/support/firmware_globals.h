// The firmware's globals as a power-on leaves them. On the board every wake
// starts from freshly constructed globals; tests that run firmware code in
// the test process (and power-ups forked from it, which inherit its copy)
// get the same start: every test of a binary that links
// firmware_globals.cpp begins with them reset.
#pragma once

namespace zarvik_test {

// The receive state and command ring of the service console, the trace
// groups, the store and its data block, the sub-band: as constructed.
void reset_firmware_globals();

}  // namespace zarvik_test
