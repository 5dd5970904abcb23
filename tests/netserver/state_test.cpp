#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace {

using nstest::Bytes;
using namespace netserver;

class State : public nstest::Net {
 protected:
  std::string dir;
  void SetUp() override {
    Net::SetUp();
    char tmpl[] = "/tmp/netserver_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    state_path = dir + "/network.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file_text() const {
    std::ifstream in(state_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(State, SurvivesARestartOfTheServer) {
  start();
  ASSERT_TRUE(join(3));
  Bytes up0 = dev.uplink(0, 10, Bytes(48, 0));
  server->handle_uplink(heard(up0));
  server->handle_uplink(heard(dev.uplink(1, 10, Bytes(48, 0))));
  server->enqueue(dev.dev_eui, 20, {0x0F}, Window::Rx2);

  struct stat st;
  ASSERT_EQ(stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "network.json") << "no temporary file left behind";

  start();  // a new run: the same state file
  const DeviceState* d = server->device(dev.dev_eui);
  ASSERT_TRUE(d && d->session);
  EXPECT_EQ(d->session->fcnt_up, 1u);
  EXPECT_EQ(d->session->dev_addr, dev.dev_addr);
  EXPECT_EQ(d->reports.size(), 2u);
  EXPECT_EQ(d->queue.size(), 1u);
  // Counters, nonces and keys all came back.
  EXPECT_FALSE(server->handle_uplink(heard(up0)));
  EXPECT_NE(server->events().back().text.find("replayed frame counter 0"), std::string::npos);
  EXPECT_FALSE(join(3));
  EXPECT_NE(last_event("join-refused").find("DevNonce 3 does not increase"), std::string::npos);
  std::optional<Transmission> t = server->handle_uplink(heard(dev.uplink(2, 10, Bytes(48, 0))));
  ASSERT_TRUE(t);
  auto down = dev.downlink(t->phy, 0);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, Bytes{0x0F});
  EXPECT_EQ(t->window, 2);
  ASSERT_TRUE(join(4));
  EXPECT_EQ(server->device(dev.dev_eui)->join_nonce, 2u);
  EXPECT_EQ(dev.dev_addr & 0x01FFFFFF, 2u) << "addresses are not handed out twice";
}

TEST_F(State, ANewRegionDropsTheSessionsButNotTheNonces) {
  start();
  ASSERT_TRUE(join(3));
  start();  // same band: the session stays
  EXPECT_TRUE(server->device(dev.dev_eui)->pending);
  start(1);
  EXPECT_FALSE(server->device(dev.dev_eui)->pending);
  EXPECT_NE(last_event("session").find("region changed from EU868 to US915"), std::string::npos);
  EXPECT_FALSE(server->handle_uplink(heard(dev.uplink(0, 10, Bytes(48, 0)), 904100000, 8)));
  EXPECT_NE(server->events().back().text.find("unknown DevAddr"), std::string::npos);
  EXPECT_FALSE(join(3, 904100000, 8)) << "the DevNonces seen are kept";
  EXPECT_TRUE(join(4, 904100000, 8));
  netserver::DeviceConfig bad = cfg;
  bad.region = 11;
  EXPECT_FALSE(server->register_device(bad));
  EXPECT_EQ(server->device(dev.dev_eui)->config.region, 1);
}

TEST_F(State, KeysMaskedUnlessAskedFor) {
  start();
  ASSERT_TRUE(join(0));
  std::string app_key_hex = to_hex(dev.app_key.data(), 16);
  std::string nwk_s_hex = to_hex(dev.nwk_s.data(), 16);
  std::string masked = server->state_json(false).dump();
  EXPECT_EQ(masked.find(app_key_hex), std::string::npos);
  EXPECT_EQ(masked.find(nwk_s_hex), std::string::npos);
  EXPECT_NE(masked.find("\"appKey\":\"********************************\""), std::string::npos);
  std::string shown = server->state_json(true).dump();
  EXPECT_NE(shown.find(app_key_hex), std::string::npos);
  EXPECT_NE(shown.find(nwk_s_hex), std::string::npos);
  EXPECT_NE(file_text().find(nwk_s_hex), std::string::npos) << "the file keeps the keys (it is owner-only)";
}

TEST_F(State, UnreadableStateIsRefusedAndLeftAlone) {
  const char* bad[] = {"{not json", R"({"format": "something else", "version": 1})",
                       R"({"format": "zarvik-netserver-state", "version": 1, "nextNwkAddr": 1, "events": [],
                           "devices": [{"devEUI": "XYZ"}]})"};
  for (const char* text : bad) {
    {
      std::ofstream out(state_path);
      out << text;
    }
    Server fresh(settings, state_path);
    fresh.register_device(cfg);  // nothing is written before a load succeeded
    std::string err;
    EXPECT_FALSE(fresh.load(&err)) << text;
    EXPECT_NE(err.find(state_path), std::string::npos) << err;
    EXPECT_EQ(file_text(), text);
    EXPECT_NE(fresh.device(dev.dev_eui), nullptr);
  }
}

}  // namespace
