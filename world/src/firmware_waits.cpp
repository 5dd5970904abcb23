#include "world/firmware_waits.h"

#include "contract/axp2101.h"
#include "contract/console.h"
#include "sim/air.h"
#include "sim/chips/aht10.h"
#include "sim/chips/axp2101.h"
#include "sim/eeprom.h"
#include "sim/i2c.h"
#include "sim/sx1276.h"
#include "sim/wiring.h"

namespace world {

namespace {

using sim::kMinute;
using sim::kMs;
using sim::kSecond;
using sim::usec;
namespace wiring = sim::wiring;

constexpr usec kRadioSupplyWait = 500 * kMs;
constexpr usec kAhtResetWaits = (20 + 100 + 10 + 350 + 10) * kMs;  // soft reset, status request, one poll
constexpr usec kAhtInitWaits = (10 + 10 + 350 + 10) * kMs;         // initialisation, status request, one poll
constexpr usec kAhtInitAltWait = 10 * kMs;                         // the other initialisation form
constexpr usec kAhtRetryWait = 1000 * kMs;                         // before the sensor is tried again
constexpr usec kInaConfigWait = 5 * kMs;
constexpr usec kEepromWritePause = 5 * kMs;
constexpr usec kShutdownWait = 100 * kMs;  // before the power-off steps
constexpr usec kPowerOffRetry = 2000 * kMs;
constexpr usec kActivationRetry = 60 * kSecond;
namespace console = contract::console;
constexpr usec kConfigIdle = console::kIdleTicks * console::kTickMs * kMs;  // the configuration loop's idle time-out
constexpr usec kConfigTick = console::kTickMs * kMs;                        // per command taken
constexpr usec kReplyPauses = (console::kPauseBeforeReplyMs + console::kPauseAfterReplyMs) * kMs;
constexpr usec kPresenceStep = 1000 * kMs;

constexpr uint8_t kPmuCommon = contract::axp2101::reg::kCommon, kPmuIrqStatus0 = contract::axp2101::reg::kIrqStatus0;
constexpr uint8_t kClockTimerControl = 0x0E, kTimerEnable = 0x80;
constexpr uint8_t kFrameStart0 = console::kStart[0], kFrameStart1 = console::kStart[1];
constexpr unsigned kCommandRecord = console::kRecordBytes;  // bytes after the start pair

}  // namespace

FirmwareWaits::FirmwareWaits(sim::Board& board, sim::Eeprom24xx256& eeprom, sim::Air& air, sim::Sx1276& radio)
    : m_board(board), m_eeprom(eeprom), m_air(air), m_radio(radio) {
  m_tap = std::make_unique<sim::I2cTap>(
      board.i2c(0), [this](uint8_t, bool) { m_last_activity = m_board.now(); },
      [this](uint8_t addr, const std::vector<uint8_t>& b) { on_write(addr, b); });
  m_radio_observer = radio.add_state_observer([this] {
    if (m_board.powered()) m_radio_changes.push_back(m_board.now());
  });
  board.on_signal(wiring::kRadioSupply, [this](bool on) {
    if (on && m_board.powered()) m_fixed += kRadioSupplyWait;
  });
  board.uart(0).add_sink([this](usec, uint8_t b) { on_tx(b); });
  board.uart(0).add_rx_sink([this](usec, uint8_t b) { on_rx(b); });
  board.gpio().add_listener([this](unsigned pin, bool level) {
    if (pin == wiring::kPresence && m_board.powered()) m_presence.push_back({m_board.now(), level});
  });
  board.on_power_on([this] { start(); });
  if (board.powered()) start();
}

FirmwareWaits::~FirmwareWaits() {
  m_tap.reset();
  m_radio.remove_state_observer(m_radio_observer);
}

void FirmwareWaits::start() {
  m_on = m_last_activity = m_board.now();
  m_first_frame = m_air.frames().size();
  m_fixed = 0;
  m_aht_resets = 0;
  m_off_seen = false;
  m_off_requests.clear();
  m_irq_clears.clear();
  m_radio_changes.clear();
  m_presence.assign(1, Edge{m_on, m_board.gpio().level(wiring::kPresence)});
  m_countdown_started = m_config_mode = false;
  m_commands = m_rx_frame = 0;
  m_rx_after_aa = m_tx_after_aa = false;
}

void FirmwareWaits::on_write(uint8_t addr, const std::vector<uint8_t>& c) {
  usec t = m_board.now();
  m_last_activity = t;
  if (addr == wiring::kClimateAddress) {
    if (c.size() == 1 && c[0] == 0xBA) {
      m_fixed += kAhtResetWaits + (m_aht_resets++ > 0 ? kAhtRetryWait : 0);
    } else if (c.size() == 3 && c[0] == 0xAC && c[1] == 0x33 && c[2] == 0x00) {
      m_fixed += sim::Aht10::kMeasureUs;
    } else if (c.size() == 3 && c[0] == 0xBE) {
      m_fixed += kAhtInitWaits;
    } else if (c.size() == 3 && c[0] == 0xE1) {
      m_fixed += kAhtInitAltWait;
    }
  } else if (addr == wiring::kPowerMonitorAddress) {
    if (c.size() >= 3 && c[0] == 0x00) m_fixed += kInaConfigWait;
  } else if (addr == m_eeprom.address()) {
    if (m_eeprom.busy()) m_fixed += kEepromWritePause;
  } else if (addr == wiring::kPmuAddress) {
    for (size_t i = 1; i < c.size(); ++i) {
      uint8_t reg = static_cast<uint8_t>(c[0] + i - 1);
      if (reg == kPmuCommon && (c[i] & contract::axp2101::kCommonPowerOff)) {
        m_off_requests.push_back(t);
        if (!m_off_seen) m_fixed += kShutdownWait + sim::Axp2101::kPowerDownUs;
        m_off_seen = true;
      }
      if (reg == kPmuIrqStatus0) m_irq_clears.push_back(t);
    }
  } else if (addr == wiring::kClockAddress) {
    for (size_t i = 1; i < c.size(); ++i)
      if (static_cast<uint8_t>(c[0] + i - 1) == kClockTimerControl && (c[i] & kTimerEnable) && !m_countdown_started) {
        m_countdown_started = true;
        if (m_board.gpio().level(wiring::kConfigRequest)) {
          m_config_mode = true;
          m_fixed += kConfigIdle;
        }
      }
  }
}

void FirmwareWaits::on_tx(uint8_t b) {
  m_last_activity = m_board.now();
  if (m_tx_after_aa && b == kFrameStart1) m_fixed += kReplyPauses;  // a reply frame of the service protocol
  m_tx_after_aa = b == kFrameStart0;
}

void FirmwareWaits::on_rx(uint8_t b) {
  if (m_rx_frame > 0) {
    if (++m_rx_frame == kCommandRecord + 1) {
      m_rx_frame = 0;
      if (m_config_mode) m_fixed += kConfigTick;
    }
    return;
  }
  if (m_rx_after_aa && b == kFrameStart1) m_rx_frame = 1;
  m_rx_after_aa = b == kFrameStart0;
}

usec FirmwareWaits::total(sim::PowerEnd how) const {
  usec now = m_board.now();
  usec w = m_fixed;

  // Activations that failed: a join request whose windows brought nothing.
  const std::vector<sim::AirFrame>& frames = m_air.frames();
  usec last_up_end = m_on;
  for (size_t i = m_first_frame; i < frames.size(); ++i) {
    const sim::AirFrame& f = frames[i];
    if (f.dir != sim::AirDir::Up) continue;
    last_up_end = f.t_us + f.airtime_us;
    if (f.phy.empty() || f.phy[0] >> 5 != 0) continue;
    bool answered = false;
    for (size_t j = i + 1; j < frames.size() && frames[j].dir != sim::AirDir::Up; ++j)
      answered = answered || frames[j].heard;
    if (!answered) w += kActivationRetry;
  }

  for (usec t : m_off_requests)
    if (t + kPowerOffRetry <= now) w += kPowerOffRetry;

  // The wait for the presence input: from the end of the report's radio
  // work to the shut-down's first step (clearing the PMU's flags).
  usec shut = now;
  for (usec t : m_irq_clears)
    if (t >= last_up_end) {
      shut = t;
      break;
    }
  usec from = m_on;
  for (usec t : m_radio_changes)
    if (t <= shut) from = t;
  bool high = false;
  usec fall = shut;
  for (const Edge& e : m_presence) {
    if (e.t <= from) {
      high = e.high;
    } else if (high && !e.high && e.t < fall) {
      fall = e.t;
      break;
    }
  }
  if (high && fall > from) w += (fall - from + kPresenceStep - 1) / kPresenceStep * kPresenceStep;

  // A watchdog reboot ends the fallback wait of whole minutes.
  if (how == sim::PowerEnd::Watchdog && now > m_last_activity)
    w += (now - m_last_activity + kMinute / 2) / kMinute * kMinute;
  return w;
}

}  // namespace world
