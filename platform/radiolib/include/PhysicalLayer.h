// The transceiver as the LoRaWAN node sees it: modem settings, transmit,
// receive (continuous, or single with a time-out in symbols), the last
// packet's length, data, RSSI and SNR, time on air, and the interrupt
// actions. Every operation blocks the caller; none allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Module.h"
#include "RadioLibStatus.h"

// Generic interrupt sources, as bit numbers of RadioLibIrqFlags_t.
enum RadioLibIrqType_t {
  RADIOLIB_IRQ_TX_DONE = 0,
  RADIOLIB_IRQ_RX_DONE = 1,
  RADIOLIB_IRQ_PREAMBLE_DETECTED = 2,
  RADIOLIB_IRQ_SYNC_WORD_VALID = 3,
  RADIOLIB_IRQ_HEADER_VALID = 4,
  RADIOLIB_IRQ_HEADER_ERR = 5,
  RADIOLIB_IRQ_CRC_ERR = 6,
  RADIOLIB_IRQ_CAD_DONE = 7,
  RADIOLIB_IRQ_CAD_DETECTED = 8,
  RADIOLIB_IRQ_TIMEOUT = 9,
  RADIOLIB_IRQ_NOT_SUPPORTED = 31,
};
typedef uint32_t RadioLibIrqFlags_t;
#define RADIOLIB_IRQ_FLAG(type) (1UL << (type))
// What a receive reports unless the caller asks otherwise: packet received,
// header valid, CRC error and the single receive's time-out.
#define RADIOLIB_IRQ_RX_DEFAULT_FLAGS                                                       \
  (RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_RX_DONE) | RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_TIMEOUT) |      \
   RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_CRC_ERR) | RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_HEADER_VALID) | \
   RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_HEADER_ERR))
#define RADIOLIB_IRQ_RX_DEFAULT_MASK (RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_RX_DONE))

// LoRa modulation: spreading factor 6..12, bandwidth in kHz, coding rate 5..8 (4/5..4/8).
struct LoRaRate_t {
  uint8_t spreadingFactor;
  float bandwidth;
  uint8_t codingRate;
};
union DataRate_t {
  LoRaRate_t lora;
};

class PhysicalLayer {
 public:
  virtual ~PhysicalLayer() = default;

  // --- transmit ---------------------------------------------------------------
  // Sends `len` bytes and returns when the transmission has ended (ERR_NONE),
  // or ERR_PACKET_TOO_LONG, ERR_TX_TIMEOUT. `addr` is not used by LoRa.
  virtual int16_t transmit(const uint8_t* data, size_t len, uint8_t addr = 0) = 0;
  // Starts sending and returns at once; the end raises TX_DONE.
  virtual int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) = 0;
  // After TX_DONE: clears the flags and puts the transceiver in standby.
  virtual int16_t finishTransmit() = 0;

  // --- receive ----------------------------------------------------------------
  // Single receive that returns with the packet (ERR_NONE, ERR_CRC_MISMATCH)
  // or ERR_RX_TIMEOUT; `timeout` in µs of listening for a preamble (0: 100
  // symbols). `len` is the capacity of `data` (0: at least 255 bytes).
  virtual int16_t receive(uint8_t* data, size_t len, RadioLibTime_t timeout = 0) = 0;
  // Continuous receive: every packet raises RX_DONE until the mode changes.
  virtual int16_t startReceive() = 0;
  // `timeout` 0: continuous; otherwise a single receive that listens for
  // `timeout` symbols (at most 1023) and raises TIMEOUT when no preamble came.
  // `irqFlags` picks the interrupt sources; `irqMask` those on the first
  // interrupt line. `len` is the payload length in implicit header mode.
  virtual int16_t startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask,
                               size_t len) = 0;
  // Copies the received packet (at most `len` bytes; 0: the buffer holds at
  // least 255) and clears the interrupt flags: ERR_NONE or ERR_CRC_MISMATCH.
  // The mode is left as it is (a single receive has already gone to standby).
  virtual int16_t readData(uint8_t* data, size_t len) = 0;
  // Symbols that cover `timeoutUs` at the current settings (rounded up).
  virtual uint32_t calculateRxTimeout(RadioLibTime_t timeoutUs) = 0;
  virtual size_t getPacketLength(bool update = true) = 0;
  // RSSI (dBm) and SNR (dB) of the last packet received.
  virtual float getRSSI() = 0;
  virtual float getSNR() = 0;

  // --- interrupt state --------------------------------------------------------
  virtual RadioLibIrqFlags_t getIrqFlags() = 0;
  virtual int16_t clearIrqFlags(RadioLibIrqFlags_t flags) = 0;
  // 1 when the interrupt source is raised, else 0 (also for a source the chip lacks).
  virtual int16_t checkIrq(RadioLibIrqType_t irq) = 0;
  // Actions called from the first interrupt line's GPIO interrupt.
  virtual void setPacketReceivedAction(void (*func)(void)) = 0;
  virtual void clearPacketReceivedAction() = 0;
  virtual void setPacketSentAction(void (*func)(void)) = 0;
  virtual void clearPacketSentAction() = 0;

  // --- modes ------------------------------------------------------------------
  virtual int16_t standby() = 0;
  virtual int16_t sleep() = 0;

  // --- settings ---------------------------------------------------------------
  virtual int16_t setFrequency(float freq) = 0;  // MHz
  virtual int16_t setBandwidth(float bw) = 0;    // kHz
  virtual int16_t setSpreadingFactor(uint8_t sf) = 0;
  virtual int16_t setCodingRate(uint8_t cr) = 0;  // 5..8 for 4/5..4/8
  virtual int16_t setSyncWord(uint8_t syncWord) = 0;
  virtual int16_t setOutputPower(int8_t power) = 0;  // dBm
  virtual int16_t setPreambleLength(size_t len) = 0;
  // Inverts the I/Q signals for transmit and receive (LoRaWAN downlinks).
  virtual int16_t invertIQ(bool enable) = 0;
  // Payload CRC on transmitted packets.
  virtual int16_t setCRC(bool enable) = 0;
  // Spreading factor, bandwidth and coding rate together; checkDataRate only validates.
  virtual int16_t setDataRate(DataRate_t dr) = 0;
  virtual int16_t checkDataRate(DataRate_t dr) = 0;

  // Time on air (µs) of a packet of `len` bytes at the current settings.
  virtual RadioLibTime_t getTimeOnAir(size_t len) = 0;

  // A random byte from the transceiver's receiver noise.
  virtual uint8_t randomByte() = 0;

  virtual Module* getMod() = 0;
};
