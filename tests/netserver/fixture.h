// A network server with one registered device, and the device's side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netserver/server.h"
#include "test_device.h"

namespace nstest {

using netserver::Bytes;

inline tdev::K test_key() {
  return {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
}

class Net : public ::testing::Test {
 protected:
  netserver::Settings settings;
  netserver::DeviceConfig cfg;
  std::unique_ptr<netserver::Server> server;
  tdev::Device dev{0x70B3D57ED0000001ull, 0x0000000000000001ull, test_key()};
  uint64_t now = 1000000;  // world time of the next frame's end
  std::string state_path;  // "" keeps the state in memory

  void SetUp() override {
    cfg.dev_eui = dev.dev_eui;
    cfg.join_eui = dev.join_eui;
    std::copy(dev.app_key.begin(), dev.app_key.end(), cfg.app_key.begin());
    cfg.region = 0;
    settings.adr = false;
  }

  // (Re)starts the server with the settings as they are now.
  void start(uint8_t region = 0) {
    cfg.region = region;
    server = std::make_unique<netserver::Server>(settings, state_path);
    std::string err;
    ASSERT_TRUE(server->load(&err)) << err;
    server->register_device(cfg);
  }

  netserver::Uplink heard(const Bytes& phy, uint32_t freq = 868100000, uint8_t sf = 7, uint32_t bw = 125000,
                          double snr = 7.5) {
    netserver::Uplink u;
    u.phy = phy;
    u.end_us = now;
    u.freq_hz = freq;
    u.sf = sf;
    u.bw_hz = bw;
    u.rssi = -95;
    u.snr = snr;
    now += 15 * 60 * 1000000ull;
    return u;
  }

  // Joins with `nonce`; the device takes the accept. False when refused.
  bool join(uint16_t nonce, uint32_t freq = 868100000, uint8_t sf = 7, uint32_t bw = 125000) {
    auto t = server->handle_uplink(heard(dev.join_request(nonce), freq, sf, bw));
    if (!t) return false;
    return dev.accept(t->phy).has_value();
  }

  std::optional<netserver::Transmission> send(uint32_t fcnt, std::optional<uint8_t> port, const Bytes& payload,
                                              const Bytes& fopts = {}, bool adr = false, uint32_t freq = 868100000,
                                              uint8_t sf = 7, double snr = 7.5) {
    return server->handle_uplink(heard(dev.uplink(fcnt, port, payload, fopts, adr), freq, sf, 125000, snr));
  }

  std::string last_event(const std::string& kind) const {
    const auto& ev = server->events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
      if (it->kind == kind) return it->text;
    return "";
  }
};

}  // namespace nstest
