// The host-built firmware as a power-up's driver: each power-up runs in a
// child process forked from the one that holds the world (sim::PowerUpRunner),
// so that the firmware's globals start freshly constructed; the child's UART
// bytes, the network's traffic and the world's end observation cross to the
// parent over the runner's pipe.
#pragma once

#include <functional>
#include <string>

#include "sim/powerup.h"
#include "world/world.h"

namespace world {

class ForkedHost : public PowerUpDriver {
 public:
  // With config.fork_server, forks the server at once.
  ForkedHost(World& world, const Config& config);

  sim::PowerUpRunner& runner() { return m_runner; }
  // UART0's bytes as they reach the parent.
  void on_console(std::function<void(const std::string&)> fn) { m_console = std::move(fn); }
  // Runs in the child before power-on (after Config::child_setup); not with
  // a fork server, whose children run what it was given.
  void set_child_setup(std::function<void()> fn) { m_child_setup = std::move(fn); }
  // In real time: the child sends its console to the parent as it comes (a
  // few times a second), not only with its next message. Not with a fork
  // server.
  void set_live(bool on) { m_live = on; }

  Ran run(World& world, sim::WakeReason why, uint64_t token) override;
  // The same, with `firmware` in the child in place of the host-built one
  // (another driver of the board's buses, such as an emulated chip's link).
  // Not with a fork server, whose children run the host-built firmware.
  Ran run(World& world, sim::WakeReason why, uint64_t token, const std::function<void()>& firmware);

 private:
  void in_child(World& world) const;
  sim::PowerUpRunner m_runner;
  std::function<void()> m_firmware;
  std::function<void()> m_config_setup;
  std::function<void(const std::string&)> m_console;
  std::function<void()> m_child_setup;
  bool m_live = false;
  std::optional<EndObservation> m_seen;
};

}  // namespace world
