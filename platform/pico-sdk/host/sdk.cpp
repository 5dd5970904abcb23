// The board SDK's operations, carried out on the virtual board.
#include <cstdio>
#include <cstdlib>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "hardware/irq.h"
#include "hardware/spi.h"
#include "hardware/sync.h"
#include "hardware/timer.h"
#include "hardware/uart.h"
#include "hardware/watchdog.h"
#include "pico/stdlib.h"
#include "sim/board.h"
#include "sim/wiring.h"

using sim::board;
using sim::usec;

i2c_inst_t i2c0_inst = {0, false};
i2c_inst_t i2c1_inst = {1, false};
uart_inst_t uart0_inst = {0};
uart_inst_t uart1_inst = {1};
spi_inst_t spi0_inst = {0};
spi_inst_t spi1_inst = {1};

// ---- time -------------------------------------------------------------------

extern "C" uint64_t time_us_64(void) {
  sim::Board& b = board();
  uint64_t t = b.since_boot();
  // Each read takes a microsecond, so that a polling loop ends.
  b.advance(1);
  return t;
}

extern "C" uint32_t time_us_32(void) { return static_cast<uint32_t>(time_us_64()); }

// The SDK's sleeps wait for the timer's alarm in WFE; the busy waits spin.
static void wait_in_wfe(usec us) {
  sim::Board& b = board();
  b.set_signal(sim::wiring::kProcessorWaiting, true);
  b.advance(us);
  b.set_signal(sim::wiring::kProcessorWaiting, false);
}

extern "C" void sleep_us(uint64_t us) { wait_in_wfe(us); }
extern "C" void sleep_ms(uint32_t ms) { wait_in_wfe(static_cast<usec>(ms) * 1000); }
extern "C" void busy_wait_us(uint64_t us) { board().advance(us); }
extern "C" void busy_wait_ms(uint32_t ms) { board().advance(static_cast<usec>(ms) * 1000); }
extern "C" void tight_loop_contents(void) { board().advance(1); }

// ---- interrupts -------------------------------------------------------------

extern "C" void irq_set_exclusive_handler(uint num, irq_handler_t handler) { board().nvic().set_handler(num, handler); }
extern "C" irq_handler_t irq_get_exclusive_handler(uint num) { return board().nvic().handler(num); }
extern "C" void irq_remove_handler(uint num, irq_handler_t handler) {
  if (board().nvic().handler(num) == handler) board().nvic().set_handler(num, nullptr);
}
extern "C" void irq_set_enabled(uint num, bool enabled) {
  board().nvic().set_enabled(num, enabled);
  board().poll();
}
extern "C" bool irq_is_enabled(uint num) { return board().nvic().enabled(num); }

extern "C" uint32_t save_and_disable_interrupts(void) {
  bool was = board().nvic().masked();
  board().nvic().set_masked(true);
  return was ? 1u : 0u;
}

extern "C" void restore_interrupts(uint32_t status) {
  board().nvic().set_masked(status != 0);
  if (!status) board().poll();
}

// ---- GPIO -------------------------------------------------------------------

namespace {
gpio_irq_callback_t g_gpio_callback = nullptr;

// The SDK's own handler of IO_IRQ_BANK0: acknowledges each pending edge and
// hands it to the core's callback.
void gpio_bank_irq() {
  sim::Gpio& g = board().gpio();
  for (uint pin = 0; pin < sim::Gpio::kPins; ++pin) {
    uint32_t ev = g.irq_status(pin);
    if (!ev) continue;
    g.acknowledge(pin, ev);
    if (g_gpio_callback) g_gpio_callback(pin, ev);
  }
}

bool valid_pin(uint gpio) { return gpio < sim::Gpio::kPins; }
}  // namespace

extern "C" void gpio_init(uint gpio) {
  if (!valid_pin(gpio)) return;
  sim::Gpio& g = board().gpio();
  g.set_output_enable(gpio, false);
  g.set_output(gpio, false);
  g.set_function(gpio, sim::PinFunction::Sio);
}

extern "C" void gpio_deinit(uint gpio) {
  if (valid_pin(gpio)) board().gpio().set_function(gpio, sim::PinFunction::Null);
}

extern "C" void gpio_set_function(uint gpio, gpio_function_t fn) {
  if (valid_pin(gpio)) board().gpio().set_function(gpio, static_cast<sim::PinFunction>(fn));
}

extern "C" gpio_function_t gpio_get_function(uint gpio) {
  return static_cast<gpio_function_t>(board().gpio().function(gpio));
}

extern "C" void gpio_set_dir(uint gpio, bool out) {
  if (valid_pin(gpio)) board().gpio().set_output_enable(gpio, out);
}
extern "C" bool gpio_get_dir(uint gpio) { return board().gpio().output_enable(gpio); }
extern "C" bool gpio_is_dir_out(uint gpio) { return board().gpio().output_enable(gpio); }
extern "C" void gpio_put(uint gpio, bool value) {
  if (valid_pin(gpio)) board().gpio().set_output(gpio, value);
}
extern "C" bool gpio_get_out_level(uint gpio) { return board().gpio().output(gpio); }

extern "C" bool gpio_get(uint gpio) {
  if (!valid_pin(gpio)) return false;
  board().poll();
  return board().gpio().level(gpio);
}

extern "C" void gpio_set_pulls(uint gpio, bool up, bool down) {
  if (valid_pin(gpio)) board().gpio().set_pulls(gpio, up, down);
}
extern "C" void gpio_pull_up(uint gpio) { gpio_set_pulls(gpio, true, false); }
extern "C" void gpio_pull_down(uint gpio) { gpio_set_pulls(gpio, false, true); }
extern "C" void gpio_disable_pulls(uint gpio) { gpio_set_pulls(gpio, false, false); }
extern "C" bool gpio_is_pulled_up(uint gpio) { return board().gpio().pulled_up(gpio); }
extern "C" bool gpio_is_pulled_down(uint gpio) { return board().gpio().pulled_down(gpio); }

extern "C" void gpio_acknowledge_irq(uint gpio, uint32_t event_mask) {
  if (valid_pin(gpio)) board().gpio().acknowledge(gpio, event_mask);
}

extern "C" void gpio_set_irq_enabled(uint gpio, uint32_t event_mask, bool enabled) {
  if (!valid_pin(gpio)) return;
  // Stale edges are cleared first, so enabling does not fire at once.
  board().gpio().acknowledge(gpio, event_mask);
  board().gpio().set_irq_enabled(gpio, event_mask, enabled);
}

extern "C" void gpio_set_irq_callback(gpio_irq_callback_t callback) {
  g_gpio_callback = callback;
  sim::Nvic& n = board().nvic();
  n.set_handler(IO_IRQ_BANK0, callback ? gpio_bank_irq : nullptr);
}

extern "C" void gpio_set_irq_enabled_with_callback(uint gpio, uint32_t event_mask, bool enabled,
                                                   gpio_irq_callback_t callback) {
  gpio_set_irq_enabled(gpio, event_mask, enabled);
  gpio_set_irq_callback(callback);
  if (enabled) irq_set_enabled(IO_IRQ_BANK0, true);
}

// ---- I2C --------------------------------------------------------------------

namespace {
sim::I2cBus& bus_of(i2c_inst_t* i2c) { return board().i2c(i2c->index); }

enum class Dir { Write, Read };

// One transfer: START (or repeated START), address, the bytes, and a STOP
// unless `nostop`. A failure aborts the transfer with a STOP, as the
// controller does. `until` is an absolute deadline (0: none) and
// `per_char_us` a time-out for each byte (0: none).
int transfer(i2c_inst_t* i2c, uint8_t addr, uint8_t* buf, size_t len, bool nostop, Dir dir, uint64_t until,
             uint64_t per_char_us) {
  sim::Board& b = board();
  sim::I2cBus& bus = bus_of(i2c);
  b.poll();
  auto late = [&](uint64_t char_start) {
    uint64_t now = b.since_boot();
    return (until && now > until) || (per_char_us && now - char_start > per_char_us);
  };
  auto fail = [&](int code) {
    bus.stop();
    i2c->restart_on_next = false;
    return code;
  };
  uint64_t t0 = b.since_boot();
  if (!bus.connected() || !bus.lines_high()) {
    // The controller cannot make a START on a line held low: it waits for
    // the bus until the deadline, or reports the abort.
    if (until) {
      if (until > b.since_boot()) b.advance(until - b.since_boot() + 1);
      return fail(PICO_ERROR_TIMEOUT);
    }
    if (per_char_us) {
      b.advance(per_char_us + 1);
      return fail(PICO_ERROR_TIMEOUT);
    }
    b.advance(bus.byte_time_us());
    return fail(PICO_ERROR_GENERIC);
  }
  bool ack = bus.start(addr, dir == Dir::Read);
  if (late(t0)) return fail(PICO_ERROR_TIMEOUT);
  if (!ack) return fail(PICO_ERROR_GENERIC);
  for (size_t i = 0; i < len; ++i) {
    uint64_t c0 = b.since_boot();
    if (dir == Dir::Write) {
      bool ok = bus.write(buf[i]);
      if (late(c0)) return fail(PICO_ERROR_TIMEOUT);
      if (!ok) return fail(PICO_ERROR_GENERIC);
    } else {
      buf[i] = bus.read(i + 1 < len);
      if (late(c0)) return fail(PICO_ERROR_TIMEOUT);
    }
  }
  if (nostop) {
    i2c->restart_on_next = true;
  } else {
    bus.stop();
    i2c->restart_on_next = false;
  }
  return static_cast<int>(len);
}
}  // namespace

extern "C" uint i2c_init(i2c_inst_t* i2c, uint baudrate) {
  i2c->restart_on_next = false;
  return i2c_set_baudrate(i2c, baudrate);
}

extern "C" void i2c_deinit(i2c_inst_t* i2c) { bus_of(i2c).set_rate(0); }

extern "C" uint i2c_set_baudrate(i2c_inst_t* i2c, uint baudrate) {
  bus_of(i2c).set_rate(baudrate);
  return baudrate;
}

extern "C" int i2c_write_blocking_until(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                                        absolute_time_t until) {
  return transfer(i2c, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, until, 0);
}

extern "C" int i2c_read_blocking_until(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                                       absolute_time_t until) {
  return transfer(i2c, addr, dst, len, nostop, Dir::Read, until, 0);
}

extern "C" int i2c_write_timeout_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                                    uint timeout_us) {
  return i2c_write_blocking_until(i2c, addr, src, len, nostop, make_timeout_time_us(timeout_us));
}

extern "C" int i2c_read_timeout_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                                   uint timeout_us) {
  return i2c_read_blocking_until(i2c, addr, dst, len, nostop, make_timeout_time_us(timeout_us));
}

extern "C" int i2c_write_timeout_per_char_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                                             uint timeout_per_char_us) {
  return transfer(i2c, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, 0, timeout_per_char_us);
}

extern "C" int i2c_read_timeout_per_char_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                                            uint timeout_per_char_us) {
  return transfer(i2c, addr, dst, len, nostop, Dir::Read, 0, timeout_per_char_us);
}

extern "C" int i2c_write_blocking(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop) {
  return transfer(i2c, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, 0, 0);
}

extern "C" int i2c_read_blocking(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop) {
  return transfer(i2c, addr, dst, len, nostop, Dir::Read, 0, 0);
}

// ---- UART -------------------------------------------------------------------

namespace {
sim::Uart& uart_of(uart_inst_t* u) { return board().uart(u->index); }
}  // namespace

extern "C" uint uart_init(uart_inst_t* uart, uint baudrate) {
  sim::Uart& u = uart_of(uart);
  u.reset();
  u.enable(baudrate);
  u.set_format(8, 1, 0);
  u.set_fifo_enabled(true);
  return baudrate;
}

extern "C" void uart_deinit(uart_inst_t* uart) { uart_of(uart).reset(); }

extern "C" uint uart_set_baudrate(uart_inst_t* uart, uint baudrate) {
  uart_of(uart).enable(baudrate);
  return baudrate;
}

extern "C" void uart_set_format(uart_inst_t* uart, uint data_bits, uint stop_bits, uart_parity_t parity) {
  uart_of(uart).set_format(data_bits, stop_bits, parity);
}

extern "C" void uart_set_hw_flow(uart_inst_t* uart, bool cts, bool rts) { uart_of(uart).set_flow_control(cts, rts); }
extern "C" void uart_set_fifo_enabled(uart_inst_t* uart, bool enabled) { uart_of(uart).set_fifo_enabled(enabled); }

extern "C" void uart_set_irq_enables(uart_inst_t* uart, bool rx_has_data, bool tx_needs_data) {
  uart_of(uart).set_irq_enables(rx_has_data, tx_needs_data);
  board().poll();
}

extern "C" bool uart_is_enabled(uart_inst_t* uart) { return uart_of(uart).enabled(); }
extern "C" uint uart_get_index(uart_inst_t* uart) { return uart->index; }

extern "C" bool uart_is_readable(uart_inst_t* uart) {
  board().poll();
  return uart_of(uart).readable();
}

extern "C" bool uart_is_writable(uart_inst_t* uart) {
  board().poll();
  return uart_of(uart).tx_wait_us() == 0;
}

extern "C" void uart_tx_wait_blocking(uart_inst_t* uart) {
  sim::Board& b = board();
  sim::Uart& u = uart_of(uart);
  usec idle = u.tx_idle_at();
  if (idle > b.since_boot()) b.advance(idle - b.since_boot());
  b.poll();
}

extern "C" void uart_putc_raw(uart_inst_t* uart, char c) {
  sim::Board& b = board();
  sim::Uart& u = uart_of(uart);
  if (!u.enabled()) return;
  if (usec w = u.tx_wait_us()) b.advance(w);
  u.putc(static_cast<uint8_t>(c));
  b.poll();
}

extern "C" void uart_putc(uart_inst_t* uart, char c) {
  if (c == '\n') uart_putc_raw(uart, '\r');
  uart_putc_raw(uart, c);
}

extern "C" void uart_puts(uart_inst_t* uart, const char* s) {
  while (*s) uart_putc(uart, *s++);
}

extern "C" void uart_write_blocking(uart_inst_t* uart, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; ++i) uart_putc_raw(uart, static_cast<char>(src[i]));
}

extern "C" char uart_getc(uart_inst_t* uart) {
  sim::Board& b = board();
  sim::Uart& u = uart_of(uart);
  while (!u.readable()) {
    if (!u.enabled()) return 0;
    b.advance(u.byte_time_us());
  }
  char c = static_cast<char>(u.getc());
  b.poll();
  return c;
}

extern "C" void uart_read_blocking(uart_inst_t* uart, uint8_t* dst, size_t len) {
  for (size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(uart_getc(uart));
}

// ---- SPI --------------------------------------------------------------------

namespace {
sim::SpiBus& spi_of(spi_inst_t* s) { return board().spi(s->index); }
}  // namespace

extern "C" uint spi_init(spi_inst_t* spi, uint baudrate) {
  spi_of(spi).enable(baudrate);
  spi_of(spi).set_format(8, 0, 0, true);
  return baudrate;
}

extern "C" void spi_deinit(spi_inst_t* spi) { spi_of(spi).disable(); }

extern "C" uint spi_set_baudrate(spi_inst_t* spi, uint baudrate) {
  spi_of(spi).enable(baudrate);
  return baudrate;
}

extern "C" void spi_set_format(spi_inst_t* spi, uint data_bits, spi_cpol_t cpol, spi_cpha_t cpha, spi_order_t order) {
  spi_of(spi).set_format(data_bits, cpol, cpha, order == SPI_MSB_FIRST);
}

extern "C" int spi_write_read_blocking(spi_inst_t* spi, const uint8_t* src, uint8_t* dst, size_t len) {
  spi_of(spi).transfer(src, dst, len);
  return static_cast<int>(len);
}

extern "C" int spi_write_blocking(spi_inst_t* spi, const uint8_t* src, size_t len) {
  spi_of(spi).transfer(src, nullptr, len);
  return static_cast<int>(len);
}

extern "C" int spi_read_blocking(spi_inst_t* spi, uint8_t repeated_tx_data, uint8_t* dst, size_t len) {
  for (size_t i = 0; i < len; ++i) spi_of(spi).transfer(&repeated_tx_data, dst + i, 1);
  return static_cast<int>(len);
}

// ---- watchdog ---------------------------------------------------------------

namespace {
sim::EventQueue::Id g_watchdog = 0;
uint32_t g_watchdog_ms = 0;
}  // namespace

extern "C" void watchdog_reboot(uint32_t /*pc*/, uint32_t /*sp*/, uint32_t delay_ms) {
  sim::Board& b = board();
  if (g_watchdog) b.cancel(g_watchdog);
  g_watchdog = b.after(static_cast<usec>(delay_ms) * 1000 + 1, [] { board().lose_power(sim::PowerEnd::Watchdog); });
}

extern "C" void watchdog_enable(uint32_t delay_ms, bool /*pause_on_debug*/) {
  g_watchdog_ms = delay_ms;
  watchdog_update();
}

extern "C" void watchdog_update(void) {
  if (!g_watchdog_ms) return;
  sim::Board& b = board();
  if (g_watchdog) b.cancel(g_watchdog);
  g_watchdog = b.after(static_cast<usec>(g_watchdog_ms) * 1000, [] { board().lose_power(sim::PowerEnd::Watchdog); });
}

extern "C" bool watchdog_caused_reboot(void) { return board().wake_reason() == sim::WakeReason::Watchdog; }
