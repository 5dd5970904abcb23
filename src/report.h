// The wake's readings and its one uplink report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RadioLib.h"
#include "contract/downlink.h"

// Shunt resistances of the power monitor's channels, in ohms.
extern float SolarShunt;
extern float BatteryShunt;
extern float OutputShunt;

// The 48-byte uplink payload, sent byte for byte (little-endian floats).
struct message_set {
  float busVoltageSolar;
  float current_mASolar;
  float loadVoltageSolar;
  float busVoltageBattery;
  float current_mABattery;
  float loadVoltageBattery;
  float busVoltageOutput;
  float current_mAOutput;
  float loadVoltageOutput;
  float temperature;
  float humidity;
  bool pir_event_detected;
  bool fall_event_detected;
  uint8_t batteryVoltage;  // the battery charge in percent, despite the name
  uint8_t padding;
};
static_assert(sizeof(message_set) == contract::downlink::kReportBytes, "the uplink report is 48 bytes");

constexpr uint8_t kReportPort = contract::downlink::kPortReport;
// Room for the largest application payload that any band delivers at any
// data rate (242 bytes), so that no downlink can overrun the buffer; only
// its first byte is interpreted.
constexpr size_t kDownlinkPayloadMax = 242;

// LoRaWAN's battery-level byte of DevStatusAns for a charge of `percent`:
// 1 (empty) to 254 (full); 0 and 255 mean external power and unknown.
uint8_t deviceStatusBattery(uint8_t percent);

// Fills `msg` with one set of readings; prints the climate and battery lines.
void takeReadings(bool pir, bool fall, message_set* msg);

// Readings, the uplink on port 10 and its send state; returns the result of
// the send (greater than 0: a downlink arrived in that receive window).
int16_t sendReport(bool pir, bool fall, uint8_t* downlinkPayload, size_t* downlinkSize, LoRaWANEvent_t* uplinkDetails,
                   LoRaWANEvent_t* downlinkDetails);
