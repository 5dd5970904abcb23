// What the network is told: its own settings (the scenario's `network`
// object) and the devices it serves (the scenario's `device`).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "netserver/crypto.h"

namespace netserver {

enum class Window : uint8_t { Rx1, Rx2, None };
const char* to_string(Window w);

struct ScheduledDownlink {
  unsigned after_uplink = 0;  // the n-th uplink taken in this run, from 1
  uint8_t port = 1;
  Bytes payload;
  Window window = Window::Rx1;
};

struct ScheduledMac {
  unsigned after_uplink = 0;
  Bytes bytes;  // raw MAC commands, put in the FOpts of that uplink's downlink
};

struct GatewaySettings {
  unsigned sub_band = 2;  // fixed plans: the group of channels listened to
  double rssi = -95.0, snr = 7.5;
  double loss_up = 0.0, loss_down = 0.0;  // shares of frames lost (0..1)
  uint64_t seed = 1;                      // of the loss draws
};

struct Settings {
  std::vector<ScheduledDownlink> downlinks;
  std::vector<ScheduledMac> mac_commands;
  Window join_accept = Window::Rx1;
  bool strict_dev_nonce = true;  // LoRaWAN 1.0.4: DevNonce must increase
  bool adr = true;
  unsigned dev_status_every = 0;  // DevStatusReq every n uplinks; 0 never
  uint32_t net_id = 0x000013;
  uint8_t rx_delay = 1;  // seconds, 1..15
  double adr_margin_db = 10.0;
  // Decoded reports each device keeps in memory, newest last (every one is
  // stored, and the export writes them all); 0: none, as a fleet's network
  // keeps (nor reads them back when it opens its database).
  size_t reports_kept = 500;
  GatewaySettings gateway;
};

struct DeviceConfig {
  uint64_t dev_eui = 0, join_eui = 0;
  Key app_key{};
  std::optional<Key> nwk_key;  // kept, unused: 1.0.x devices join with the AppKey
  uint8_t region = 0;          // band number (0 EU868 .. 10 IN865)
  uint8_t sub_band = 0;
};

// The scenario's `network` object (absent fields keep their defaults).
// False with *error naming the bad field's path (e.g. "network.loss.up: ...")
// on anything else: unknown fields, wrong types, values out of range.
bool parse_settings(const nlohmann::json& network, Settings* out, std::string* error,
                    const std::string& path = "network");
// The scenario's `device` object: devEUI, joinEUI, appKey required.
bool parse_device(const nlohmann::json& device, DeviceConfig* out, std::string* error,
                  const std::string& path = "device");

std::string eui_to_string(uint64_t eui);
std::optional<uint64_t> eui_from_string(const std::string& s);

}  // namespace netserver
