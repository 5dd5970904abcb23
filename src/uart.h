// Service console: both UARTs, the UART0 receive interrupt that picks command
// frames out of the byte stream and queues them, and the configuration loop
// that carries them out and answers with reply frames.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract/console.h"

class NVStore;

// Start pair of every command and reply frame.
inline constexpr uint8_t UART_START[2] = {contract::console::kStart[0], contract::console::kStart[1]};

// One command: bytes 2..19 of a request frame.
struct uart_command {
  uint8_t rw_command;  // 'r' or 'w'
  uint8_t command;     // command code
  uint8_t data[contract::console::kDataBytes];  // arguments, always all 16 received
};
static_assert(sizeof(uart_command) == contract::console::kRecordBytes,
              "uart_command is the 18 record bytes of a frame");

// Ring of the commands received and not yet carried out. The UART0 interrupt
// pushes, the configuration loop pops.
class UARTHandler {
 public:
  static constexpr size_t BUFFER_SIZE = 10;

  UARTHandler() : write_ptr(0), read_ptr(0), count(0) {}

  bool push(const uart_command& cmd);  // false, nothing changed, when full
  bool pop(uart_command& cmd);         // false, `cmd` untouched, when empty
  bool peek(uart_command& cmd) const;
  void clear();
  bool isEmpty() const { return count == 0; }
  bool isFull() const { return count >= BUFFER_SIZE; }
  size_t size() const { return count; }

  // Configuration mode: carries out queued commands, one per 250 ms tick,
  // until 30 s pass without one.
  void config_loop(NVStore& eeprom);

 private:
  uart_command buffer[BUFFER_SIZE];
  size_t write_ptr;
  size_t read_ptr;
  // Written by the interrupt (push) and the main thread (pop).
  volatile size_t count;
};

extern UARTHandler uart_handler;

// Receive state of the UART0 interrupt.
extern bool is_prev_aa;
extern bool is_legit;
extern char uart_buffer[256];
extern uint8_t buffer_pointer;

// Both UARTs at 115200 8N1, no flow control, their receive interrupts on.
// Leaves the receive state and the ring as they are.
void uart_setup();
void uart0_irq_routine();
void uart1_irq_routine();

// Carries out one command and sends its reply frame or error line.
void uart_parse_command(uart_command cmd, NVStore& eeprom);
// One reply frame: start pair, `command`, then `len` bytes of `data`, sent
// between two flushes of the console (500 ms before, 100 ms after).
void uart_readback(uint8_t command, uint8_t* data, uint8_t len);
void uart_sendOK(uint8_t command);
