#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"

namespace {

using nstest::Bytes;
using nstest::Net;
using namespace netserver;

Bytes report_bytes() {
  Bytes p(48, 0);
  float v[11] = {18.2f, 1000.0f, 18.1895f, 3.95f, -200.0f, 3.9523f, 3.3f, 500.0f, 3.305f, 21.5f, 48.0f};
  for (int i = 0; i < 11; ++i) std::memcpy(&p[4 * i], &v[i], 4);  // the host is little-endian like the node
  p[44] = 1;
  p[45] = 0;
  p[46] = 87;
  return p;
}

TEST_F(Net, UplinkTakenAndTheReportDecoded) {
  start();
  ASSERT_TRUE(join(0));
  EXPECT_FALSE(send(0, 10, report_bytes()));
  const DeviceState* d = server->device(dev.dev_eui);
  ASSERT_EQ(d->reports.size(), 1u);
  const nlohmann::json& r = d->reports.back();
  EXPECT_FLOAT_EQ(r["busVoltageSolar"].get<float>(), 18.2f);
  EXPECT_FLOAT_EQ(r["current_mABattery"].get<float>(), -200.0f);
  EXPECT_FLOAT_EQ(r["loadVoltageOutput"].get<float>(), 3.305f);
  EXPECT_FLOAT_EQ(r["temperature"].get<float>(), 21.5f);
  EXPECT_FLOAT_EQ(r["humidity"].get<float>(), 48.0f);
  EXPECT_EQ(r["pir"], true);
  EXPECT_EQ(r["fall"], false);
  EXPECT_EQ(r["batteryPercent"], 87);
  EXPECT_EQ(r["fCnt"], 0);
  EXPECT_NE(last_event("report").find("21.50 C"), std::string::npos);
  EXPECT_NE(last_event("uplink").find("FCnt 0, port 10, 48 bytes, DR5"), std::string::npos);
  ASSERT_TRUE(d->session);
  EXPECT_FALSE(d->pending) << "the first uplink puts the join's session in use";

  EXPECT_FALSE(send(1, 10, Bytes(47, 0)));
  EXPECT_NE(last_event("report").find("of 47 bytes, not 48"), std::string::npos);
  Bytes other(240, 0xAB);
  other.back() = 0xCD;
  EXPECT_FALSE(send(2, 7, other));
  EXPECT_EQ(last_event("data"), "port 7: " + netserver::to_hex(other)) << "other ports are logged whole";
  EXPECT_EQ(server->device(dev.dev_eui)->reports.size(), 1u);
}

// The application beside the server: it gets each application payload
// decrypted, and what it returns is the event and the record kept.
TEST_F(Net, AnApplicationOfItsOwnDecidesWhatAPayloadIs) {
  struct Codec : Application {
    std::vector<ApplicationUplink> seen;
    ApplicationResult on_uplink(const ApplicationUplink& up) override {
      seen.push_back(up);
      return {"codec", "port " + std::to_string(up.port), nlohmann::json{{"first", up.payload.at(0)}}};
    }
  };
  start();
  auto codec = std::make_unique<Codec>();
  Codec& c = *codec;
  server->set_application(std::move(codec));
  ASSERT_TRUE(join(0));
  EXPECT_FALSE(send(0, 42, Bytes{7, 8, 9}));
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0].dev_eui, dev.dev_eui);
  EXPECT_EQ(c.seen[0].port, 42);
  EXPECT_EQ(c.seen[0].payload, (Bytes{7, 8, 9}));
  EXPECT_EQ(last_event("codec"), "port 42");
  const DeviceState* d = server->device(dev.dev_eui);
  ASSERT_EQ(d->reports.size(), 1u);
  EXPECT_EQ(d->reports[0]["first"], 7);
  EXPECT_EQ(d->reports[0]["fCnt"], 0);
  EXPECT_FALSE(send(1, 0, Bytes{}));  // port 0: the network's own, never the application's
  EXPECT_EQ(c.seen.size(), 1u);
}

TEST_F(Net, UplinksRefusedOrDropped) {
  start();
  ASSERT_TRUE(join(0));
  Bytes first = dev.uplink(0, 10, report_bytes());
  server->handle_uplink(heard(first));
  EXPECT_FALSE(send(1, 10, report_bytes()));
  Bytes forged = dev.uplink(2, 10, report_bytes());
  forged[forged.size() - 6] ^= 0x01;
  tdev::Device stranger = dev;
  stranger.dev_addr ^= 0x00000100;
  Bytes fport0_with_fopts = dev.uplink(3, 0, {0x06}, {0x02});
  struct Case {
    const char* what;
    Bytes frame;
    const char* reason;
    const char* word;  // Event::reason
  } cases[] = {
      {"the last frame again", dev.uplink(1, 10, report_bytes()), "duplicate of the uplink FCnt 1", "duplicate"},
      {"an older frame", first, "replayed frame counter 0 (last taken 1)", "replay"},
      {"the same counter, other bytes", dev.uplink(1, 10, Bytes(48, 7)), "replayed frame counter 1", "replay"},
      {"a forged payload", forged, "MIC mismatch", "bad_mic"},
      {"an unknown DevAddr", stranger.uplink(2, 10, report_bytes()), "unknown DevAddr", "unknown_devaddr"},
      {"too short", Bytes{0x40, 1, 2, 3}, "malformed frame: frame too short", "malformed"},
      {"MAC on port 0 and in FOpts", fport0_with_fopts, "MAC commands both in FOpts and on port 0", "malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(server->handle_uplink(heard(c.frame))) << c.what;
    EXPECT_EQ(server->events().back().kind, "uplink-dropped") << c.what;
    EXPECT_EQ(server->events().back().name, "uplink_dropped") << c.what;
    EXPECT_EQ(server->events().back().reason, c.word) << c.what;
    EXPECT_NE(server->events().back().text.find(c.reason), std::string::npos) << server->events().back().text;
  }
  EXPECT_EQ(server->device(dev.dev_eui)->session->fcnt_up, 1u);
  EXPECT_EQ(server->device(dev.dev_eui)->reports.size(), 2u);
  // Frames lost in the air leave a gap, which is fine.
  EXPECT_FALSE(send(9, 10, report_bytes()));
  EXPECT_EQ(server->device(dev.dev_eui)->session->fcnt_up, 9u);
}

TEST_F(Net, CounterRebuiltAcrossTheSixteenBitWrap) {
  start();
  ASSERT_TRUE(join(0));
  send(0xFFFE, 10, report_bytes());
  EXPECT_EQ(server->device(dev.dev_eui)->session->fcnt_up, 0xFFFEu);
  send(0x10001, 10, report_bytes());  // 0x0001 on the air
  EXPECT_EQ(server->device(dev.dev_eui)->session->fcnt_up, 0x10001u);
  EXPECT_NE(last_event("uplink").find("FCnt 65537,"), std::string::npos) << last_event("uplink");
  // A frame from before the wrap is recognised as such.
  EXPECT_FALSE(send(0xFFFF, 10, report_bytes()));
  EXPECT_EQ(server->events().back().kind, "uplink-dropped");
  EXPECT_NE(server->events().back().text.find("replayed frame counter 65535 (last taken 65537)"), std::string::npos)
      << server->events().back().text;
  EXPECT_EQ(server->device(dev.dev_eui)->reports.size(), 2u);
}

TEST_F(Net, OldSessionServesUntilTheNewOneIsUsed) {
  start();
  ASSERT_TRUE(join(0));
  send(0, 10, report_bytes());
  tdev::Device old = dev;
  // A join whose accept the device never heard: the old session goes on.
  ASSERT_TRUE(server->handle_uplink(heard(dev.join_request(1))));
  EXPECT_FALSE(server->handle_uplink(heard(old.uplink(1, 10, report_bytes()))));
  EXPECT_EQ(server->events().back().kind, "report");
  EXPECT_TRUE(server->device(dev.dev_eui)->pending);
  // The next join's accept is heard; its first uplink retires the old session.
  ASSERT_TRUE(join(2));
  send(0, 10, report_bytes());
  EXPECT_FALSE(server->device(dev.dev_eui)->pending);
  EXPECT_EQ(server->device(dev.dev_eui)->session->dev_addr, dev.dev_addr);
  EXPECT_FALSE(server->handle_uplink(heard(old.uplink(2, 10, report_bytes()))));
  EXPECT_NE(server->events().back().text.find("unknown DevAddr"), std::string::npos);
}

}  // namespace
