// The radio library's hardware layer: everything the library does to the
// board goes through one object of a class derived from this one. The
// derived class passes the board's values of the generic GPIO constants.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Microseconds (or milliseconds where a name says so) as the library counts them.
typedef unsigned long RadioLibTime_t;

// Pin value of a line that is not connected.
#define RADIOLIB_NC (0xFFFFFFFFUL)

class RadioLibHal {
 public:
  const uint32_t GpioModeInput;
  const uint32_t GpioModeOutput;
  const uint32_t GpioLevelLow;
  const uint32_t GpioLevelHigh;
  const uint32_t GpioInterruptRising;
  const uint32_t GpioInterruptFalling;

  RadioLibHal(uint32_t input, uint32_t output, uint32_t low, uint32_t high, uint32_t rising, uint32_t falling)
      : GpioModeInput(input),
        GpioModeOutput(output),
        GpioLevelLow(low),
        GpioLevelHigh(high),
        GpioInterruptRising(rising),
        GpioInterruptFalling(falling) {}
  virtual ~RadioLibHal() = default;

  virtual void pinMode(uint32_t pin, uint32_t mode) = 0;
  virtual void digitalWrite(uint32_t pin, uint32_t value) = 0;
  virtual uint32_t digitalRead(uint32_t pin) = 0;
  virtual void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) = 0;
  virtual void detachInterrupt(uint32_t interruptNum) = 0;
  virtual void delay(unsigned long ms) = 0;
  virtual void delayMicroseconds(unsigned long us) = 0;
  virtual unsigned long millis() = 0;
  virtual unsigned long micros() = 0;
  virtual long pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) = 0;
  virtual void spiBegin() = 0;
  virtual void spiBeginTransaction() = 0;
  virtual void spiTransfer(uint8_t* out, size_t len, uint8_t* in) = 0;
  virtual void spiEndTransaction() = 0;
  virtual void spiEnd() = 0;
  virtual void init() {}
  virtual void term() {}
  virtual void tone(uint32_t pin, unsigned int frequency, unsigned long duration = 0) {
    (void)pin, (void)frequency, (void)duration;
  }
  virtual void noTone(uint32_t pin) { (void)pin; }
  virtual void yield() {}
  virtual uint32_t pinToInterrupt(uint32_t pin) { return pin; }
};
