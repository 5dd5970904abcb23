// UART0 and UART1 (PL011).
#include "hardware/uart.h"

#include "regs.h"
#include "runtime.h"

using namespace rp2040;

uart_inst_t uart0_inst = {0};
uart_inst_t uart1_inst = {1};

namespace {
inline __attribute__((always_inline)) Block block(uart_inst_t* u) {
  return u->index == 0 ? Block{uart::kBase0, resets::kUart0} : Block{uart::kBase1, resets::kUart1};
}
// The line format, the divisors and the control bits are changed only with
// the UART disabled and idle (the PL011's programming sequence): the last
// byte is let out first. `change(cr)` returns the control register wanted
// afterwards (cr itself to keep it), written once the change is made.
template <typename Change>
void reprogram(uart_inst_t* u, Change change) {
  const uint32_t cr = block(u)[uart::kCr];
  const bool enabled = (cr & uart::kCrUarten) != 0;
  if (enabled) {
    while (block(u)[uart::kFr] & uart::kFrBusy) {
    }
    block(u)[uart::kCr] = cr & ~uart::kCrUarten;
  }
  const uint32_t wanted = change(cr);
  if (enabled || wanted != cr) block(u)[uart::kCr] = wanted;
}

}  // namespace

extern "C" {

uint uart_set_baudrate(uart_inst_t* u, uint baudrate) {
  if (baudrate == 0) return 0;
  // Divisor clk_peri / (16 × rate) as 16.6 fixed point, rounded.
  const uint32_t div = static_cast<uint32_t>((8ull * kPeriHz) / baudrate);
  uint32_t ibrd = div >> 7, fbrd;
  if (ibrd == 0) {
    ibrd = 1;
    fbrd = 0;
  } else if (ibrd >= 65535) {
    ibrd = 65535;
    fbrd = 0;
  } else {
    fbrd = ((div & 0x7f) + 1) / 2;
  }
  reprogram(u, [u, ibrd, fbrd](uint32_t cr) {
    block(u)[uart::kIbrd] = ibrd;
    block(u)[uart::kFbrd] = fbrd;
    // The divisors take effect on the next write of LCR_H.
    block(u)[uart::kLcrH] = block(u)[uart::kLcrH];
    return cr;
  });
  return static_cast<uint>((4ull * kPeriHz) / (64 * ibrd + fbrd));
}

void uart_set_format(uart_inst_t* u, uint data_bits, uint stop_bits, uart_parity_t parity) {
  if (data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) return;
  uint32_t v = (data_bits - 5) << uart::kLcrHWlenShift;
  if (stop_bits == 2) v |= uart::kLcrHStp2;
  if (parity != UART_PARITY_NONE) v |= uart::kLcrHPen;
  if (parity == UART_PARITY_EVEN) v |= uart::kLcrHEps;
  reprogram(u, [u, v](uint32_t cr) {
    hw_write_masked(block(u).base + uart::kLcrH, v,
                    (3u << uart::kLcrHWlenShift) | uart::kLcrHStp2 | uart::kLcrHPen | uart::kLcrHEps);
    return cr;
  });
}

uint uart_init(uart_inst_t* u, uint baudrate) {
  reset_blocks(block(u).reset_bit);
  const uint rate = uart_set_baudrate(u, baudrate);
  block(u)[uart::kLcrH] = (3u << uart::kLcrHWlenShift) | uart::kLcrHFen;
  block(u)[uart::kCr] = uart::kCrUarten | uart::kCrTxe | uart::kCrRxe;
  block(u)[uart::kDmacr] = 0;
  return rate;
}

void uart_deinit(uart_inst_t* u) { hw_set(resets::kReset, block(u).reset_bit); }

void uart_set_hw_flow(uart_inst_t* u, bool cts, bool rts) {
  reprogram(u, [cts, rts](uint32_t cr) {
    const uint32_t flow = (cts ? uart::kCrCtsen : 0u) | (rts ? uart::kCrRtsen : 0u);
    return (cr & ~(uart::kCrCtsen | uart::kCrRtsen)) | flow;
  });
}

void uart_set_fifo_enabled(uart_inst_t* u, bool enabled) {
  reprogram(u, [u, enabled](uint32_t cr) {
    hw_write_masked(block(u).base + uart::kLcrH, enabled ? uart::kLcrHFen : 0u, uart::kLcrHFen);
    return cr;
  });
}

void uart_set_irq_enables(uart_inst_t* u, bool rx_has_data, bool tx_needs_data) {
  // Receive trigger at 1/8 full, its lowest level; the receive time-out
  // reports what stays below it.
  hw_write_masked(block(u).base + uart::kIfls, 0u, 7u << 3);
  block(u)[uart::kImsc] = (rx_has_data ? uart::kImscRx | uart::kImscRt : 0u) | (tx_needs_data ? uart::kImscTx : 0u);
}

bool uart_is_enabled(uart_inst_t* u) {
  return (reg(resets::kReset) & block(u).reset_bit) == 0 && (block(u)[uart::kCr] & uart::kCrUarten) != 0;
}
uint uart_get_index(uart_inst_t* u) { return u->index; }
bool uart_is_readable(uart_inst_t* u) { return (block(u)[uart::kFr] & uart::kFrRxfe) == 0; }
bool uart_is_writable(uart_inst_t* u) { return (block(u)[uart::kFr] & uart::kFrTxff) == 0; }

void uart_tx_wait_blocking(uart_inst_t* u) {
  if (!uart_is_enabled(u)) return;
  while (block(u)[uart::kFr] & uart::kFrBusy) {
  }
}

void uart_putc_raw(uart_inst_t* u, char c) {
  if (!uart_is_enabled(u)) return;
  while (!uart_is_writable(u)) {
  }
  block(u)[uart::kDr] = static_cast<uint8_t>(c);
}

void uart_write_blocking(uart_inst_t* u, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; ++i) uart_putc_raw(u, static_cast<char>(src[i]));
}

void uart_putc(uart_inst_t* u, char c) {
  if (c == '\n') uart_putc_raw(u, '\r');
  uart_putc_raw(u, c);
}

void uart_puts(uart_inst_t* u, const char* s) {
  while (*s != '\0') uart_putc(u, *s++);
}

void uart_read_blocking(uart_inst_t* u, uint8_t* dst, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    while (!uart_is_readable(u)) {
    }
    dst[i] = static_cast<uint8_t>(block(u)[uart::kDr]);
  }
}

char uart_getc(uart_inst_t* u) {
  uint8_t c;
  uart_read_blocking(u, &c, 1);
  return static_cast<char>(c);
}

}  // extern "C"
