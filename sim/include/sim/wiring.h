// The board's wiring: which RP2040 pin carries what, where each chip sits on
// the I2C bus, and the named signals between chips. The board, the chip
// models and everything that drives them from outside take it from here.
#pragma once

#include <cstdint>

namespace sim::wiring {

// The service console and the second UART.
constexpr unsigned kUart0Tx = 0, kUart0Rx = 1;
constexpr unsigned kUart1Tx = 8, kUart1Rx = 9;
// I2C0, the chips' bus.
constexpr unsigned kI2cSda = 4, kI2cScl = 5;
// The sensors' supply switch.
constexpr unsigned kSensorPower = 6;
// The radio on SPI0: the bus, its chip select, reset and two interrupt lines.
constexpr unsigned kSpiMiso = 16, kSpiMosi = 19, kSpiSck = 18;
constexpr unsigned kRadioCs = 17, kRadioReset = 13, kRadioDio0 = 15, kRadioDio1 = 10;
// Inputs: the technician's configuration request, the presence detector and
// the motion sensor's INT1 (a fall); the switched output line.
constexpr unsigned kConfigRequest = 11;
constexpr unsigned kPresence = 22;
constexpr unsigned kOutputLine = 23;
constexpr unsigned kFall = 25;

// 7-bit addresses on I2C0.
constexpr uint8_t kPmuAddress = 0x34;           // AXP2101
constexpr uint8_t kClimateAddress = 0x38;       // AHT10
constexpr uint8_t kPowerMonitorAddress = 0x40;  // INA3221
constexpr uint8_t kEepromAddress = 0x50;        // 24xx256
constexpr uint8_t kClockAddress = 0x51;         // PCF8563
constexpr uint8_t kMotionAddress = 0x6A;        // LSM6DSO

// The radio's supply, from the PMU's LDO.
constexpr const char* kRadioSupply = "radio_supply";
// The processor waiting in one of the SDK's sleeps (WFE: the core's clock
// gated, the system clock and the peripherals running).
constexpr const char* kProcessorWaiting = "processor_waiting";

}  // namespace sim::wiring
