// A simulated node for the tool's end-to-end tests: the virtual board with
// its store, UART0 on a pseudo-terminal in real time, and the firmware's
// configuration mode, in a child process of the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "sim/board.h"
#include "sim/chips/axp2101.h"
#include "sim/console/pty.h"
#include "sim/eeprom.h"
#include "uart.h"

namespace zarvik_config_test {

// The node's store; the node's process has its own copy.
inline NVStore g_store;

class SimulatedNode {
 public:
  SimulatedNode() {
    char dir[] = "/tmp/zarvik-config-e2e-XXXXXX";
    if (mkdtemp(dir)) m_dir = dir;
    m_image = m_dir + "/eeprom.bin";
    m_chip = std::make_unique<sim::Eeprom24xx256>(m_board, m_image);
  }
  ~SimulatedNode() {
    stop();
    m_chip.reset();
    std::remove(m_image.c_str());
    rmdir(m_dir.c_str());
  }

  // Starts the node with the configuration input high or low at power-up.
  bool start(bool config_input_high) {
    if (!m_chip->valid()) {
      m_error = m_chip->error();
      return false;
    }
    if (!m_pty.open(&m_error)) return false;
    fflush(stdout);
    fflush(stderr);
    m_pid = fork();
    if (m_pid < 0) {
      m_error = "fork failed";
      return false;
    }
    if (m_pid == 0) {
      run(config_input_high);
      _exit(0);
    }
    return true;
  }

  // Ends the node (the power goes).
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  const std::string& pty_path() const { return m_pty.path(); }
  const std::string& error() const { return m_error; }
  std::string battery_text() const { return "present"; }
  const std::string& image_path() const { return m_image; }

  // The control block as the EEPROM holds it (EUIs little-endian).
  void check_store_holds(const std::vector<uint8_t>& joineui_le, const std::vector<uint8_t>& deveui_le,
                         const std::vector<uint8_t>& appkey, uint8_t region, uint8_t subband, uint8_t interval) {
    const uint8_t* cb = m_chip->bytes() + 0x0200;
    EXPECT_EQ(std::vector<uint8_t>(cb + 8, cb + 16), joineui_le);
    EXPECT_EQ(std::vector<uint8_t>(cb + 16, cb + 24), deveui_le);
    EXPECT_EQ(std::vector<uint8_t>(cb + 24, cb + 40), appkey);
    EXPECT_EQ(cb[72], interval);
    EXPECT_EQ(cb[73], region);
    EXPECT_EQ(cb[74], subband);
  }
  // The nonces record (data-block bytes 296..311) of the active chunk.
  std::vector<uint8_t> stored_nonces() const {
    uint32_t active;
    memcpy(&active, m_chip->bytes() + 0x0204, 4);
    const uint8_t* p = m_chip->bytes() + (active + 2) * 512 + 8 + 296;
    return std::vector<uint8_t>(p, p + 16);
  }

 private:
  void run(bool config_input_high) {
    m_pty.attach(m_board, 0);
    m_board.power_on(sim::WakeReason::FirstPower);
    if (config_input_high) m_board.gpio().drive(11, sim::Drive::High);
    stdio_init_all();
    QuorvelTrace_Init(true);
    QuorvelTrace_GroupOn(MainSections);
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
    uart_setup();
    gpio_init(11);
    g_store.init(i2c0, 0x50);
    if (gpio_get(11)) uart_handler.config_loop(g_store);
    for (;;) sleep_ms(1000);  // the rest of the wake plays no part here
  }

  sim::Persistent m_persist;
  sim::Board m_board{m_persist};
  sim::Axp2101 m_pmu{m_board};
  std::string m_dir, m_image;
  std::unique_ptr<sim::Eeprom24xx256> m_chip;
  sim::UartPty m_pty;
  pid_t m_pid = -1;
  std::string m_error;
};

}  // namespace zarvik_config_test
