#include "uart.h"

#include <stdio.h>
#include <string.h>

#include "hardware/gpio.h"
#include "hardware/irq.h"
#include "hardware/sync.h"
#include "hardware/uart.h"
#include "satrace.h"

UARTHandler uart_handler;

bool is_prev_aa = false;
bool is_legit = false;
char uart_buffer[256];
uint8_t buffer_pointer = 0;

namespace {

constexpr uint8_t kRecordSize = sizeof(uart_command);

// Keeps the compiler from moving ring accesses across the update of `count`
// (the interrupt and the main thread run on the same core).
inline void compiler_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The data bytes of a frame for command 4 or 5 are a network key: the
// receive trace shows them masked.
bool collecting_key_bytes() {
  if (!is_legit || buffer_pointer < 2) return false;
  uint8_t code = static_cast<uint8_t>(uart_buffer[1]);
  return code == 4 || code == 5;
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
          bool key = cmd.command == 4 || cmd.command == 5;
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
