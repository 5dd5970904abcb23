#include "uart.h"

#include <stdio.h>
#include <string.h>

#include "hardware/gpio.h"
#include "hardware/irq.h"
#include "hardware/sync.h"
#include "hardware/uart.h"
#include "libs/axp/axp2101.h"
#include "nvstore.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "zarvik.h"

UARTHandler uart_handler;

bool is_prev_aa = false;
bool is_legit = false;
char uart_buffer[256];
uint8_t buffer_pointer = 0;

namespace {

namespace cmd_code = contract::console;

constexpr uint8_t kRecordSize = sizeof(uart_command);

// Keeps the compiler from moving ring accesses across the update of `count`
// (the interrupt and the main thread run on the same core).
inline void compiler_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The data bytes of a frame for a command that carries a network key: the
// receive trace shows them masked.
bool collecting_key_bytes() {
  if (!is_legit || buffer_pointer < 2) return false;
  return cmd_code::carriesSecret(static_cast<uint8_t>(uart_buffer[1]));
}

}  // namespace

// ---- ring -------------------------------------------------------------------

bool UARTHandler::push(const uart_command& cmd) {
  if (count >= BUFFER_SIZE) return false;
  buffer[write_ptr] = cmd;
  write_ptr = (write_ptr + 1) % BUFFER_SIZE;
  // The entry is complete before the main thread can see it counted.
  compiler_fence();
  count = count + 1;
  return true;
}

bool UARTHandler::pop(uart_command& cmd) {
  if (count == 0) return false;
  cmd = buffer[read_ptr];
  read_ptr = (read_ptr + 1) % BUFFER_SIZE;
  compiler_fence();
  // The interrupt may push between the read and the write of `count`: it is
  // masked for the update so that its increment is not lost.
  uint32_t saved = save_and_disable_interrupts();
  count = count - 1;
  restore_interrupts(saved);
  return true;
}

bool UARTHandler::peek(uart_command& cmd) const {
  if (count == 0) return false;
  cmd = buffer[read_ptr];
  return true;
}

void UARTHandler::clear() {
  uint32_t saved = save_and_disable_interrupts();
  write_ptr = 0;
  read_ptr = 0;
  count = 0;
  restore_interrupts(saved);
}

// ---- UARTs ------------------------------------------------------------------

void uart_setup() {
  // uart_init resets the UART: console text still in UART0's transmit FIFO
  // would be lost, so it is let out first.
  uart_tx_wait_blocking(uart0);
  uart_init(uart1, 115200);
  uart_init(uart0, 115200);

  gpio_set_function(0, GPIO_FUNC_UART);
  gpio_set_function(1, GPIO_FUNC_UART);
  gpio_set_function(8, GPIO_FUNC_UART);
  gpio_set_function(9, GPIO_FUNC_UART);

  uart_set_format(uart0, 8, 1, UART_PARITY_NONE);
  uart_set_format(uart1, 8, 1, UART_PARITY_NONE);
  uart_set_hw_flow(uart0, false, false);
  uart_set_hw_flow(uart1, false, false);

  uart_set_fifo_enabled(uart0, true);
  uart_set_fifo_enabled(uart1, false);

  irq_set_exclusive_handler(UART0_IRQ, uart0_irq_routine);
  irq_set_enabled(UART0_IRQ, true);
  uart_set_irq_enables(uart0, true, false);

  irq_set_exclusive_handler(UART1_IRQ, uart1_irq_routine);
  irq_set_enabled(UART1_IRQ, true);
  uart_set_irq_enables(uart1, true, false);
}

void uart0_irq_routine() {
  while (uart_is_readable(uart0)) {
    uint8_t ch = static_cast<uint8_t>(uart_getc(uart0));
    if (QuorvelTrace_IsGroupOn(UART)) {
      if (collecting_key_bytes()) {
        printf("Char received on UART0 *, **, Buffer: %d\n", static_cast<int>(buffer_pointer));
      } else {
        printf("Char received on UART0 %c, %02X, Buffer: %d\n", static_cast<char>(ch), static_cast<unsigned int>(ch),
               static_cast<int>(buffer_pointer));
      }
    }
    if (is_legit) {
      uart_buffer[buffer_pointer] = static_cast<char>(ch);
      buffer_pointer++;
      if (buffer_pointer == kRecordSize) {
        if (QuorvelTrace_IsGroupOn(UART)) printf("command size %d\n", static_cast<int>(kRecordSize));
        uart_command cmd;
        memcpy(&cmd, uart_buffer, kRecordSize);
        if (!uart_handler.push(cmd)) puts("Error adding new command");
        if (QuorvelTrace_IsGroupOn(UART)) {
          printf("Breaking down command: %c %d ", static_cast<char>(cmd.rw_command), static_cast<int>(cmd.command));
          bool key = cmd_code::carriesSecret(cmd.command);
          for (uint8_t b : cmd.data) {
            if (key) {
              printf("**");
            } else {
              printf("%02X", static_cast<unsigned int>(b));
            }
          }
          printf("\n");
        }
        buffer_pointer = 0;
        is_legit = false;
        is_prev_aa = false;
      }
    } else if (ch == UART_START[0]) {
      is_prev_aa = true;
    } else if (ch == UART_START[1] && is_prev_aa) {
      is_legit = true;
    } else {
      is_prev_aa = false;
    }
  }
}

void uart1_irq_routine() {
  while (uart_is_readable(uart1)) {
    uint8_t ch = static_cast<uint8_t>(uart_getc(uart1));
    if (QuorvelTrace_IsGroupOn(UART)) {
      printf("Char received on UART1 %c, %02X\n", static_cast<char>(ch), static_cast<unsigned int>(ch));
    }
  }
}

// ---- configuration mode -----------------------------------------------------

namespace {

constexpr int kIdleTicks = static_cast<int>(cmd_code::kIdleTicks);  // 30 s of 250 ms ticks
constexpr uint32_t kTickMs = cmd_code::kTickMs;
constexpr uint32_t kPauseBeforeReplyMs = cmd_code::kPauseBeforeReplyMs;
constexpr uint32_t kPauseAfterReplyMs = cmd_code::kPauseAfterReplyMs;

constexpr uint32_t kSessionSize = sizeof eeprom_data::LWsession;
constexpr uint32_t kNoncesSize = sizeof eeprom_data::LWnonces;

const uint8_t kFirmwareVersion[16] = {'v', '1', '.', '1', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// EUIs travel most significant byte first; the store keeps them as
// little-endian 64-bit numbers.
void eui_to_wire(uint64_t eui, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(eui >> (8 * (7 - i)));
}

void reversed8(const uint8_t in[8], uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = in[7 - i];
}

// The reply frame of `code`, with the payload length of its command.
void reply_with(uint8_t code, uint8_t* payload) {
  uart_readback(code, payload, static_cast<uint8_t>(cmd_code::replyBytes(code)));
}

// The echo of a write is sent whatever the store did; a store that failed
// says so on the console, so that the technician is not told only "done".
void report_store_failure(bool ok, const uart_command& cmd) {
  if (!ok) {
    printf("UART Error: Command %c %d failed in the store\n", static_cast<char>(cmd.rw_command),
           static_cast<int>(cmd.command));
  }
}

// Erases a data-block record and writes the store back at once.
void erase_record(NVStore& eeprom, const uart_command& cmd, uint32_t address, uint32_t size) {
  static const uint8_t zeros[kSessionSize] = {};
  bool ok = eeprom.writeBlock(zeros, address, size);
  ok = eeprom.closeSession() && ok;
  report_store_failure(ok, cmd);
  uart_sendOK(cmd.command);
}

}  // namespace

void uart_readback(uint8_t command, uint8_t* data, uint8_t len) {
  sleep_ms(kPauseBeforeReplyMs);
  fflush(stdout);
  uart_putc_raw(uart0, static_cast<char>(UART_START[0]));
  uart_putc_raw(uart0, static_cast<char>(UART_START[1]));
  uart_putc_raw(uart0, static_cast<char>(command));
  for (uint8_t i = 0; i < len; ++i) uart_putc_raw(uart0, static_cast<char>(data[i]));
  uart_tx_wait_blocking(uart0);
  sleep_ms(kPauseAfterReplyMs);
  fflush(stdout);
}

void uart_sendOK(uint8_t command) {
  uint8_t ok[sizeof cmd_code::kOk] = {cmd_code::kOk[0], cmd_code::kOk[1]};
  uart_readback(command, ok, sizeof ok);
}

void uart_parse_command(uart_command cmd, NVStore& eeprom) {
  uint8_t reply[16];
  if (cmd.rw_command == cmd_code::kRead) {
    switch (cmd.command) {
      case cmd_code::kSleepInterval:
        reply[0] = eeprom.getSleepInterval();
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kJoinEui:
        eui_to_wire(eeprom.getJoinEUI(), reply);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kDevEui:
        eui_to_wire(eeprom.getDevEUI(), reply);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kAppKey:
        // The key goes to the service tool only, in the reply frame.
        memcpy(reply, eeprom.getAppKey(), 16);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kNwkKey:
        memcpy(reply, eeprom.getNwkKey(), 16);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kSerialNumber:
        memcpy(reply, eeprom.getSerialNumber(), 16);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kRegionId:
        reply[0] = eeprom.getLoRaWANRegionID();
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kSubBand:
        reply[0] = eeprom.getLoRaWANSubBand();
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kFirmwareVersion:
        memcpy(reply, kFirmwareVersion, 16);
        reply_with(cmd.command, reply);
        return;
      case cmd_code::kBatteryPresent: {
        int present = axp2101_battery_present(i2c0);
        reply[0] = present < 0 ? 0xFF : static_cast<uint8_t>(present);
        reply_with(cmd.command, reply);
        return;
      }
      default:
        break;
    }
  } else if (cmd.rw_command == cmd_code::kWrite) {
    uint8_t eui[8];
    switch (cmd.command) {
      case cmd_code::kSleepInterval:
        report_store_failure(eeprom.setSleepInterval(&cmd.data[0]), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kJoinEui:
        reversed8(cmd.data, eui);
        report_store_failure(eeprom.setJoinEUI(eui), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kDevEui:
        reversed8(cmd.data, eui);
        report_store_failure(eeprom.setDevEUI(eui), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kAppKey:
        report_store_failure(eeprom.setAppKey(cmd.data), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kNwkKey:
        report_store_failure(eeprom.setNwkKey(cmd.data), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kSerialNumber:
        report_store_failure(eeprom.setSerialNumber(cmd.data), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kRegionId:
        report_store_failure(eeprom.setLoRaWANRegionID(&cmd.data[0]), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kSubBand:
        report_store_failure(eeprom.setLoRaWANSubBand(&cmd.data[0]), cmd);
        reply_with(cmd.command, cmd.data);
        return;
      case cmd_code::kEraseSession:
        erase_record(eeprom, cmd, LWsession_address, kSessionSize);
        return;
      case cmd_code::kEraseNonces:
        erase_record(eeprom, cmd, LWnonces_address, kNoncesSize);
        return;
      default:
        break;
    }
  } else {
    printf("UART Error: Malformed RW command %c\n", static_cast<char>(cmd.rw_command));
    return;
  }
  printf("UART Error: Command %c %d is not implemented\n", static_cast<char>(cmd.rw_command),
         static_cast<int>(cmd.command));
}

void UARTHandler::config_loop(NVStore& eeprom) {
  puts("### Entered Config mode ###");
  int idle = 0;
  while (idle < kIdleTicks) {
    uart_command cmd;
    if (pop(cmd)) {
      uart_parse_command(cmd, eeprom);
      puts("Ready!");
      idle = 0;
    } else {
      idle++;
    }
    sleep_ms(kTickMs);
  }
  puts("### Config Timeout. Returning to normal operation. ###");
}
