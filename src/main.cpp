// One wake of the node, from power-on to the power-off request.
#include <stdio.h>
#include <string.h>

#include "charging.h"
#include "diagnostics.h"
#include "downlink.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "libs/aht/aht10.h"
#include "libs/axp/axp2101.h"
#include "libs/ina/ina3221.h"
#include "libs/lsm/lsm6dso.h"
#include "libs/rtc/pcf8563.h"
#include "lorawan.h"
#include "nvstore.h"
#include "pico/stdlib.h"
#include "power.h"
#include "radio.h"
#include "report.h"
#include "satrace.h"
#include "uart.h"
#include "wake.h"

namespace {

void trace(const char* text) { QuorvelTrace_Entry(MainSections, text); }

void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// The wake's steps, static so that a backtrace names them plainly.

// The banner, and the sizes the memory trace reports.
static void announce() {
  trace("\n");
  trace("=== Quorvel 1 GW Zarvik v1.1.1 ===\n");
  if (QuorvelTrace_IsGroupOn(MemUsage))
    printf("Size of data block is %u bytes.\n", static_cast<unsigned>(sizeof(eeprom_data)));
  if (QuorvelTrace_IsGroupOn(MemUsage)) {
    PrintMemInfo();
    printf("RadioLib: SESSION_BUF_SIZE = %d, NONCES_BUF_SIZE = %d\n", RADIOLIB_LORAWAN_SESSION_BUF_SIZE,
           RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  }
}

// The wake's own pins; the presence and fall inputs sampled, the only
// samples of them that the report carries.
static void init_wake_pins(bool* pir_event_detected, bool* fall_event_detected) {
  trace("--- Initialising GPIO...\n");
  gpio_init(kPinPresence);
  gpio_set_dir(kPinPresence, GPIO_IN);
  gpio_init(kPinFall);
  gpio_set_dir(kPinFall, GPIO_IN);
  gpio_init(kPinConfigRequest);
  gpio_set_dir(kPinConfigRequest, GPIO_IN);
  *pir_event_detected = gpio_get(kPinPresence);
  *fall_event_detected = gpio_get(kPinFall);
  gpio_init(kPinOutputLine);
  gpio_set_dir(kPinOutputLine, GPIO_OUT);
  trace("Done.\n");
}

// The store opened (or the power off for a while), then the wake-up timer
// armed early, so that a wake that never reaches its end still wakes again.
static void open_store(i2c_inst_t* i2c) {
  if (QuorvelTrace_IsGroupOn(EEPROM)) puts("Initialising NV storage with EEPROM device.");
  if (!initNVStore()) {
    printf("WARNING - EEPROM unreadable; trying again in %d minutes.\n", FallbackSleepMinutes);
    axp2101_clear_irq_status(i2c);
    pcf8563_clear_timer_interrupt(i2c);
    sleepFor(FallbackSleepMinutes);
  }
  if (!pcf8563_arm_timer(i2c, wakeIntervalMinutes(eeprom.getSleepInterval())))
    puts("WARNING - I2C: RTC wake-up timer not set at start of wake.");
  trace("Done.\n");
}

// The radio's supply, then the sensors on their switched supply.
static void power_radio_and_sensors(i2c_inst_t* i2c) {
  trace("--- Turn on radio\n");
  axp2101_enable_lora_ldo(i2c);
  sleep_ms(500);
  gpio_put(kPinSensorPower, true);
  ina3221_begin(i2c);
  while (!aht10_begin(i2c)) sleep_ms(1000);
  lsm6dso_init(i2c);
  readWAKEUPSRC(i2c);
}

// The LoRaWAN node made from the stored identity, or the power off for an
// hour.
static void create_node(i2c_inst_t* i2c) {
  trace("--- Activating LoRa WAN...\n");
  if (QuorvelTrace_IsGroupOn(KeyHandling)) printKeys();
  if (!createLoRaWANNode()) {
    puts("WARNING - Turning off for 1 hour");
    axp2101_clear_irq_status(i2c);
    pcf8563_clear_timer_interrupt(i2c);
    readWAKEUPSRC(i2c);
    sleepFor(60);
  }
}

// Activation until it succeeds, each failure counted in the store first.
static void activate() {
  while (!lwActivate()) {
    uint8_t temp_boot_since_unsuccess[2];
    eeprom.readByte(boot_since_unsuccess_address, &temp_boot_since_unsuccess[0]);
    eeprom.readByte(boot_since_unsuccess_address + 1, &temp_boot_since_unsuccess[1]);
    uint16_t count = static_cast<uint16_t>(temp_boot_since_unsuccess[0] | temp_boot_since_unsuccess[1] << 8);
    count = static_cast<uint16_t>(count + 1);
    data.boot_since_unsuccess = count;
    printf("Boot count since unsuccessful join: %u\n", static_cast<unsigned>(count));
    putLE16(temp_boot_since_unsuccess, count);
    eeprom.writeBlock(temp_boot_since_unsuccess, boot_since_unsuccess_address, 2);
    // The failure is counted in the EEPROM before the wait: a power loss in
    // it must not lose the count that clears the session every tenth time.
    eeprom.closeSession();
    sleep_ms(60000);
  }
}

// ADR on; the fixed-plan regions start at DR2.
static void start_adr() {
  if (subBand != 0) {
    node->setADR(true);
    node->setDatarate(2);
    puts("915-region detected: ADR ON, starting DR2");
  } else {
    node->setADR(true);
    puts("868-region detected: ADR ON (default DR)");
  }
}

// The report sent, and the downlink it brought handled.
static void report(bool pir_event_detected, bool fall_event_detected) {
  trace("--- Send/receive data...\n");
  uint8_t downlinkPayload[kDownlinkPayloadMax] = {};
  size_t downlinkSize = 0;
  LoRaWANEvent_t uplinkDetails{};
  LoRaWANEvent_t downlinkDetails{};
  int16_t state = sendReport(pir_event_detected, fall_event_detected, downlinkPayload, &downlinkSize, &uplinkDetails,
                             &downlinkDetails);
  if (state > 0 && downlinkSize != 0) handleDownlink(downlinkDetails.fPort, downlinkPayload);
  trace("--- Send/receive completed...\n");
}

// The session and the wake's counters into the shadow.
static void save_session() {
  trace("--- Saving LoRaWAN session...\n");
  memcpy(data.LWsession, node->getBufferSession(), RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
  eeprom.writeBlock(data.LWsession, LWsession_address, RADIOLIB_LORAWAN_SESSION_BUF_SIZE);

  data.boot_count = data.boot_count + 1;
  uint8_t temp_boot_count[4] = {static_cast<uint8_t>(data.boot_count), static_cast<uint8_t>(data.boot_count >> 8),
                                static_cast<uint8_t>(data.boot_count >> 16),
                                static_cast<uint8_t>(data.boot_count >> 24)};
  eeprom.writeBlock(temp_boot_count, boot_count_address, 4);
  uint8_t temp_boot_since_unsuccess[2];
  putLE16(temp_boot_since_unsuccess, data.boot_since_unsuccess);
  eeprom.writeBlock(temp_boot_since_unsuccess, boot_since_unsuccess_address, 2);
}

// The presence input back low, the interrupts cleared, the diagnostics.
static void prepare_shut_down(i2c_inst_t* i2c) {
  while (gpio_get(kPinPresence)) {
    puts("PIR still active, waiting...");
    sleep_ms(1000);
  }

  trace("--- Preparing for shut-down.\n");
  axp2101_clear_irq_status(i2c);
  readWAKEUPSRC(i2c);
  sleep_ms(100);
  if (QuorvelTrace_IsGroupOn(PMU)) printPMUstatus();
  if (QuorvelTrace_IsGroupOn(MemUsage)) PrintMemInfo();
}

// The store written back, then the power off for the stored interval.
[[noreturn]] static void shut_down() {
  trace("--- Setting wake-up timer.\n");
  uint8_t sleep_interval = eeprom.getSleepInterval();
  if (QuorvelTrace_IsGroupOn(EEPROM))
    printf("Sleep interval in EEPROM reads: 0x%02X\n", static_cast<unsigned>(sleep_interval));
  if (QuorvelTrace_IsGroupOn(EEPROM)) puts("Closing NV storage session.");
  eeprom.closeSession();
  if (QuorvelTrace_IsGroupOn(EEPROM)) eeprom.hexASCIIDump(0, 1536);

  printf("Setting RTC sleep interval: %d minutes.\n", static_cast<int>(sleep_interval));
  trace("--- Shutting down system.\n");
  sleepFor(sleep_interval);
}

void hardware_init() {
  i2c_init(&i2c0_inst, 400000);
  gpio_set_function(kPinI2cSda, GPIO_FUNC_I2C);
  gpio_set_function(kPinI2cScl, GPIO_FUNC_I2C);
  gpio_pull_up(kPinI2cSda);
  gpio_pull_up(kPinI2cScl);
  uart_setup();
  gpio_init(kPinSensorPower);
  gpio_set_dir(kPinSensorPower, GPIO_OUT);
}

int main() {
  i2c_inst_t* i2c = &i2c0_inst;
  stdio_init_all();
  QuorvelTrace_Init(true);
  QuorvelTrace_GroupOn(MainSections);
  announce();

  bool pir_event_detected = false, fall_event_detected = false;
  init_wake_pins(&pir_event_detected, &fall_event_detected);

  trace("--- Initialising other HW components\n");
  hardware_init();
  printWakeState();
  open_store(i2c);

  if (gpio_get(kPinConfigRequest)) uart_handler.config_loop(eeprom);

  if (QuorvelTrace_IsGroupOn(EEPROM)) eeprom.hexASCIIDump(0, 1536);
  eeprom.readBlock(0, reinterpret_cast<uint8_t*>(&data), sizeof(eeprom_data));

  trace("--- Manage battery charging\n");
  handleCharging();

  power_radio_and_sensors(i2c);

  trace("--- Initialising radio...\n");
  begin_radio();

  create_node(i2c);
  activate();
  start_adr();
  report(pir_event_detected, fall_event_detected);
  save_session();
  prepare_shut_down(i2c);
  shut_down();
}
