#include "world/forked_host.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace world {

namespace {

constexpr uint8_t kMsgPowerUpEnd = 49;    // the world's end observation
constexpr uint8_t kMsgConsoleFlush = 34;  // no content: brings the console text along

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// In the child, in real time: the console text goes to the parent as it
// comes (at most every 20 ms), not only with the next message.
void send_console_live(sim::Board& board) {
  static bool pending = false;
  static int64_t last = 0;
  board.uart(0).add_sink([](sim::usec, uint8_t) { pending = true; });
  board.add_realtime_poller([] {
    if (!pending) return;
    int64_t now = wall_us();
    if (now - last < 20000) return;
    last = now;
    pending = false;
    sim::host::post(kMsgConsoleFlush, std::string());
  });
}

}  // namespace

ForkedHost::ForkedHost(World& world, const Config& config)
    : m_runner(world.board()), m_firmware(config.firmware), m_config_setup(config.child_setup) {
  m_runner.set_max_awake(config.max_awake);
  m_runner.on_uart([this](unsigned u, const std::string& bytes) {
    if (u == 0 && m_console) m_console(bytes);
  });
  m_runner.on_message(kMsgPowerUpEnd, [this](const std::string& p) {
    EndObservation o;
    if (EndObservation::decode(p, &o)) m_seen = std::move(o);
    return std::string();
  });
  if (config.fork_server && m_firmware)
    m_runner.start_server(
        m_firmware, [this, &world] { in_child(world); },
        [&world](const std::string& token) {
          uint64_t t = 0;
          memcpy(&t, token.data(), token.size() < sizeof t ? token.size() : sizeof t);
          world.prepare(t);
        });
}

// In the power-up's child, before power-on.
void ForkedHost::in_child(World& world) const {
  if (m_config_setup) m_config_setup();
  if (m_child_setup) m_child_setup();
  sim::Board& board = world.board();
  if (m_live) send_console_live(board);
  board.on_power_loss(
      [&world](sim::PowerEnd how) { sim::host::post(kMsgPowerUpEnd, world.observe_end(how).encode()); });
}

PowerUpDriver::Ran ForkedHost::run(World& world, sim::WakeReason why, uint64_t token) {
  if (!m_firmware) {
    fprintf(stderr, "world: no firmware to run in the power-up\n");
    abort();
  }
  return run(world, why, token, m_firmware);
}

PowerUpDriver::Ran ForkedHost::run(World& world, sim::WakeReason why, uint64_t token,
                                   const std::function<void()>& firmware) {
  m_seen.reset();
  std::string request(reinterpret_cast<const char*>(&token), sizeof token);
  sim::PowerUpResult r = m_runner.run(
      why, firmware, [this, &world] { in_child(world); }, request);
  Ran ran;
  ran.end = r.end;
  ran.awake_us = r.awake_us;
  ran.console = std::move(r.uart[0]);
  ran.seen = std::move(m_seen);
  m_seen.reset();
  return ran;
}

}  // namespace world
