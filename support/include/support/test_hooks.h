// Test-only fault points, read once from the environment:
//
//   ZARVIK_TEST_KILL_AT=WHERE:N   SIGKILL this process at the Nth pass (from 1)
//                                 of the point WHERE (commit, uplink, powerup)
//   ZARVIK_TEST_FAIL_WRITE=ERR:NAME:N
//                                 the Nth write (from 1) to a file whose name
//                                 (without its folder) begins with NAME, and
//                                 every later one, fails with ERR (ENOSPC,
//                                 EROFS or EIO); each process counts its own
//                                 (a power-up's child from where its parent
//                                 stood when it was forked)
//
// Neither is set outside the tests; unset, every check is one load and a
// compare. docs/power-cuts.md and docs/network.md describe the tests that use them.
#pragma once

#include <string>

namespace support::test_hooks {

// Where a kill can fall: "commit" (inside the network's transaction, before
// it is committed), "uplink" (a frame reached the network, not yet handled),
// "powerup" (a power-up is about to start).
void kill_point(const char* where);

// 0, or the errno that a write of `n` bytes to `path` must fail with now
// (each call counts as one write to that file).
int failed_write(const std::string& path);

}  // namespace support::test_hooks
