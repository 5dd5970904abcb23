// The RP2040 image on the emulated chip as a power-up's driver. Each
// power-up runs, as with the host-built firmware, in the board's process
// forked from the world's (ForkedHost's runner), so that the models'
// per-power-up state and what survives behave alike; that process serves
// the emulator's link: the chip's bus events are applied to the board's
// models at the chip's time, and the models' answers, input levels, UART
// bytes and the time of the world's next event go back (docs/zarvik-sim.md,
// "The emulated RP2040", describes the messages). The emulator (node
// sim/rp2040/harness.mjs --cosim IMAGE) is one process for the whole run,
// started with the first power-up from the world's process; it runs a fresh
// chip for every power-up on the same pipes. A power-up whose link did not
// end cleanly (the chip's E or the world's O) ends that process; the next
// power-up starts another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/persist.h"
#include "world/world.h"

namespace world {

class ForkedHost;

struct Rp2040Setup {
  std::string node = "node";  // the node program (searched on PATH without a '/')
  std::string harness;        // sim/rp2040/harness.mjs
  std::string image;          // the firmware's RP2040 image (zarvik.elf)
  int gdb_port = 0;           // > 0: the first power-up holds the chip for a debugger there
};

// The link's message types (one letter each).
namespace link {
// Chip to world.
constexpr char kTime = 'T', kDrive = 'G', kFunction = 'F', kPulls = 'L', kI2cStart = 'S', kI2cWrite = 'W',
               kI2cRead = 'R', kI2cStop = 'P', kSpiByte = 'X', kUartTx = 'U', kRate = 'B', kWaiting = 'Z',
               kEnd = 'E';
// World to chip.
constexpr char kNext = 'N', kAck = 'K', kData = 'D', kInput = 'I', kUartRx = 'V', kOff = 'O', kQuiet = 'Q';
// Chip events that the world declares quiet (`Q`): sent without waiting for
// a reply, because their handling never brings the world's next event nearer.
constexpr uint8_t kQuietUartTx = 0x01, kQuietRate = 0x10, kQuietWaiting = 0x20;
// One message: type, payload length (2 bytes, little-endian), payload.
std::string message(char type, const std::string& payload);
void put_u64(std::string& s, uint64_t v);
}  // namespace link

// One power-up's link, in the board's process: serves the messages from
// `from_chip` and answers on `to_chip` until the power goes (does not
// return); `on_end` runs as it goes, once the chip has been told. `*clean`
// (when given) is set once the link has ended cleanly: the chip's E read or
// the world's O written, with nothing of the power-up left in the pipes.
[[noreturn]] void serve_chip_link(World& world, int from_chip, int to_chip, std::function<void()> on_end = {},
                                  uint8_t* clean = nullptr);

class Rp2040Host : public PowerUpDriver {
 public:
  Rp2040Host(ForkedHost& forked, Rp2040Setup setup);

  // What keeps the emulated chip from running (node, the harness or its
  // modules, the image), each with how to get it; empty when nothing does.
  static std::string missing(const Rp2040Setup& setup);

  // In place of the emulator: `chip` runs in a process of its own with the
  // link's two ends (a scripted chip, for tests).
  using Chip = std::function<void(int from_world, int to_world)>;
  void set_chip(Chip chip) { m_chip = std::move(chip); }

  Ran run(World& world, sim::WakeReason why, uint64_t token) override;

  ~Rp2040Host() override;
  Rp2040Host(const Rp2040Host&) = delete;
  Rp2040Host& operator=(const Rp2040Host&) = delete;

 private:
  Ran run_scripted(World& world, sim::WakeReason why, uint64_t token);
  bool start_emulator(int gdb);
  void stop_emulator();

  ForkedHost& m_forked;
  Rp2040Setup m_setup;
  Chip m_chip;
  int m_runs = 0;
  // The emulator's process and the link's ends on the world's side.
  int m_pid = -1, m_to_chip = -1, m_from_chip = -1;
  // Set by the board's process when the power-up's link ended cleanly.
  sim::SharedRegion m_clean;
};

}  // namespace world
