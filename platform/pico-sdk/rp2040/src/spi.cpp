// SPI0 and SPI1 (PL022) as master, Motorola frame format.
#include "hardware/spi.h"

#include "regs.h"
#include "runtime.h"

using namespace rp2040;

spi_inst_t spi0_inst = {0};
spi_inst_t spi1_inst = {1};

namespace {
inline __attribute__((always_inline)) Block block(spi_inst_t* s) {
  return s->index == 0 ? Block{spi::kBase0, resets::kSpi0} : Block{spi::kBase1, resets::kSpi1};
}
}  // namespace

extern "C" {

uint spi_set_baudrate(spi_inst_t* s, uint baudrate) {
  if (baudrate == 0) return 0;
  // Rate = clk_peri / (prescale × postdiv), prescale even in 2..254,
  // postdiv 1..256: the smallest prescale that lets postdiv reach the rate,
  // then the smallest postdiv at or below it.
  uint32_t prescale = 2;
  while (prescale < 254 && static_cast<uint64_t>(kPeriHz) >= static_cast<uint64_t>(prescale + 2) * 256 * baudrate)
    prescale += 2;
  uint32_t postdiv = 256;
  while (postdiv > 1 && kPeriHz / (prescale * (postdiv - 1)) <= baudrate) --postdiv;
  block(s)[spi::kCpsr] = prescale;
  hw_write_masked(block(s).base + spi::kCr0, (postdiv - 1) << spi::kCr0ScrShift, 0xffu << spi::kCr0ScrShift);
  return kPeriHz / (prescale * postdiv);
}

void spi_set_format(spi_inst_t* s, uint data_bits, spi_cpol_t cpol, spi_cpha_t cpha, spi_order_t /*order*/) {
  // The PL022 sends MSB first only.
  if (data_bits < 4 || data_bits > 16) return;
  const bool enabled = (block(s)[spi::kCr1] & spi::kCr1Sse) != 0;
  hw_clear(block(s).base + spi::kCr1, spi::kCr1Sse);
  hw_write_masked(block(s).base + spi::kCr0,
                  (data_bits - 1) | (static_cast<uint32_t>(cpol) << spi::kCr0SpoShift) |
                      (static_cast<uint32_t>(cpha) << spi::kCr0SphShift),
                  0xfu | (1u << spi::kCr0SpoShift) | (1u << spi::kCr0SphShift));
  if (enabled) hw_set(block(s).base + spi::kCr1, spi::kCr1Sse);
}

uint spi_init(spi_inst_t* s, uint baudrate) {
  reset_blocks(block(s).reset_bit);
  const uint rate = spi_set_baudrate(s, baudrate);
  spi_set_format(s, 8, SPI_CPOL_0, SPI_CPHA_0, SPI_MSB_FIRST);
  block(s)[spi::kDmacr] = 0;
  hw_set(block(s).base + spi::kCr1, spi::kCr1Sse);
  return rate;
}

void spi_deinit(spi_inst_t* s) { hw_set(resets::kReset, block(s).reset_bit); }

int spi_write_read_blocking(spi_inst_t* s, const uint8_t* src, uint8_t* dst, size_t len) {
  // One frame in flight at a time: every byte sent is matched by one read.
  for (size_t i = 0; i < len; ++i) {
    while (!(block(s)[spi::kSr] & spi::kSrTnf)) {
    }
    block(s)[spi::kDr] = src != nullptr ? src[i] : 0u;
    while (!(block(s)[spi::kSr] & spi::kSrRne)) {
    }
    const uint8_t in = static_cast<uint8_t>(block(s)[spi::kDr]);
    if (dst != nullptr) dst[i] = in;
  }
  while (block(s)[spi::kSr] & spi::kSrBsy) {
  }
  return static_cast<int>(len);
}

int spi_write_blocking(spi_inst_t* s, const uint8_t* src, size_t len) {
  return spi_write_read_blocking(s, src, nullptr, len);
}

int spi_read_blocking(spi_inst_t* s, uint8_t repeated_tx_data, uint8_t* dst, size_t len) {
  for (size_t i = 0; i < len; ++i) spi_write_read_blocking(s, &repeated_tx_data, dst + i, 1);
  return static_cast<int>(len);
}

}  // extern "C"
