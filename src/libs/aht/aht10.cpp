#include "aht10.h"

#include <math.h>
#include <stdio.h>

#include "pico/stdlib.h"

namespace {

constexpr uint8_t kAddress = 0x38;
constexpr uint kPerCharUs = 50000;
constexpr uint8_t kBusy = 0x80, kCalibrated = 0x08;

const uint8_t kSoftReset[1] = {0xBA};
const uint8_t kStatusRequest[1] = {0x71};
const uint8_t kInit[3] = {0xBE, 0x08, 0x00};
const uint8_t kInitAlternative[3] = {0xE1, 0x08, 0x00};
const uint8_t kMeasure[3] = {0xAC, 0x33, 0x00};

int send(i2c_inst_t* i2c, const uint8_t* cmd, size_t len) {
  return i2c_write_timeout_per_char_us(i2c, kAddress, cmd, len, false, kPerCharUs);
}

bool read_status(i2c_inst_t* i2c, uint8_t* status) {
  return i2c_read_timeout_per_char_us(i2c, kAddress, status, 1, false, kPerCharUs) == 1;
}

// Start-up poll: read the status, wait 10 ms, again while busy. False when a
// read fails or the sensor is still busy after the last allowed poll.
bool poll_until_idle(i2c_inst_t* i2c, uint8_t* status) {
  for (unsigned polls = 0; polls < AHT10_MaxBusyPolls; ++polls) {
    if (!read_status(i2c, status)) return false;
    sleep_ms(10);
    if (!(*status & kBusy)) return true;
  }
  return false;
}

// One measurement: the 6-byte record, or false.
bool measure(i2c_inst_t* i2c, uint8_t record[6]) {
  if (send(i2c, kMeasure, sizeof kMeasure) != static_cast<int>(sizeof kMeasure)) return false;
  uint8_t status = 0;
  if (!read_status(i2c, &status)) return false;
  for (unsigned polls = 1; status & kBusy; ++polls) {
    if (polls >= AHT10_MaxBusyPolls) return false;
    sleep_ms(10);
    if (!read_status(i2c, &status)) return false;
  }
  return i2c_read_timeout_per_char_us(i2c, kAddress, record, 6, false, kPerCharUs) == 6;
}

}  // namespace

bool aht10_begin(i2c_inst_t* i2c) {
  send(i2c, kSoftReset, sizeof kSoftReset);
  sleep_ms(20);
  sleep_ms(100);
  if (send(i2c, kStatusRequest, sizeof kStatusRequest) <= 0) {
    printf("AHTx0: AHTx0 write page failed on get_status_word.\n");
    return false;
  }
  sleep_ms(10);
  sleep_ms(350);
  uint8_t status = 0;
  if (!poll_until_idle(i2c, &status)) return false;
  if (status & kCalibrated) return true;

  if (send(i2c, kInit, sizeof kInit) <= 0) {
    if (send(i2c, kInitAlternative, sizeof kInitAlternative) <= 0) return false;
    sleep_ms(10);
    return true;
  }
  sleep_ms(10);
  if (send(i2c, kStatusRequest, sizeof kStatusRequest) <= 0) return false;
  sleep_ms(10);
  sleep_ms(350);
  return poll_until_idle(i2c, &status);  // the calibrated bit is not tested again
}

float aht10_read_temp(i2c_inst_t* i2c) {
  uint8_t r[6];
  if (!measure(i2c, r)) return NAN;
  uint32_t raw = (static_cast<uint32_t>(r[3] & 0x0F) << 16) | (static_cast<uint32_t>(r[4]) << 8) | r[5];
  return (static_cast<float>(raw) * 200.0f) * 0x1p-20f - 50.0f;
}

float aht10_read_hum(i2c_inst_t* i2c) {
  uint8_t r[6];
  if (!measure(i2c, r)) return NAN;
  uint32_t raw = (static_cast<uint32_t>(r[1]) << 12) | (static_cast<uint32_t>(r[2]) << 4) | (r[3] >> 4);
  return (static_cast<float>(raw) * 100.0f) * 0x1p-20f;
}
