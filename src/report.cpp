#include "report.h"

#include <stdio.h>
#include <string.h>

#include "hardware/i2c.h"
#include "libs/aht/aht10.h"
#include "libs/axp/axp2101.h"
#include "libs/ina/ina3221.h"
#include "lorawan.h"
#include "radio.h"

float SolarShunt = 0.0105f;
float BatteryShunt = 0.0115f;
float OutputShunt = 0.01f;

namespace {

struct ChannelReading {
  float busVoltage;
  float current_mA;
  float loadVoltage;
};

ChannelReading readChannel(int channel, float shunt, bool invert) {
  ChannelReading r;
  r.busVoltage = ina3221_getBusVoltage_V(&i2c0_inst, channel);
  float shuntVoltage = ina3221_getShuntVoltage_mV(&i2c0_inst, channel);
  // The solar and battery currents are reported with their sign flipped.
  r.current_mA = (invert ? -shuntVoltage : shuntVoltage) / shunt;
  r.loadVoltage = r.busVoltage + shuntVoltage / 1000.0f;
  return r;
}

}  // namespace

uint8_t deviceStatusBattery(uint8_t percent) {
  unsigned p = percent > 100 ? 100u : percent;
  return static_cast<uint8_t>(1 + (p * 253 + 50) / 100);
}

void takeReadings(bool pir, bool fall, message_set* msg) {
  ChannelReading solar = readChannel(1, SolarShunt, true);
  ChannelReading battery = readChannel(2, BatteryShunt, true);
  ChannelReading output = readChannel(3, OutputShunt, false);

  float temperature = aht10_read_temp(&i2c0_inst);
  float humidity = aht10_read_hum(&i2c0_inst);
  printf("Temperature = %f, humidity = %f.\n", static_cast<double>(temperature), static_cast<double>(humidity));

  uint8_t batteryPercent = axp2101_get_battery_percent(&i2c0_inst);
  printf("Battery voltage: %d\n", static_cast<int>(batteryPercent));

  memset(msg, 0, sizeof *msg);
  msg->busVoltageSolar = solar.busVoltage;
  msg->current_mASolar = solar.current_mA;
  msg->loadVoltageSolar = solar.loadVoltage;
  msg->busVoltageBattery = battery.busVoltage;
  msg->current_mABattery = battery.current_mA;
  msg->loadVoltageBattery = battery.loadVoltage;
  msg->busVoltageOutput = output.busVoltage;
  msg->current_mAOutput = output.current_mA;
  msg->loadVoltageOutput = output.loadVoltage;
  msg->temperature = temperature;
  msg->humidity = humidity;
  msg->pir_event_detected = pir;
  msg->fall_event_detected = fall;
  msg->batteryVoltage = batteryPercent;
  msg->padding = 0;
}

int16_t sendReport(bool pir, bool fall, uint8_t* downlinkPayload, size_t* downlinkSize, LoRaWANEvent_t* uplinkDetails,
                   LoRaWANEvent_t* downlinkDetails) {
  message_set msg;
  takeReadings(pir, fall, &msg);
  // The network reads this byte in LoRaWAN's scale, not in percent.
  node->setDeviceStatus(deviceStatusBattery(msg.batteryVoltage));

  uint8_t temp_message[sizeof(message_set)];
  memset(temp_message, 0, sizeof temp_message);
  memcpy(temp_message, &msg, sizeof msg);
  int16_t state = node->sendReceive(temp_message, sizeof temp_message, kReportPort, downlinkPayload, downlinkSize,
                                    false, uplinkDetails, downlinkDetails);
  printf("Send state: %s\n", stateDecode(state));
  return state;
}
