// zarvik-config against the firmware's configuration mode on the virtual
// board, over UART0 as a pseudo-terminal in real time: the node runs in a
// child process, the tool is started once per command as a technician would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_node.h"
#include "tool_support.h"

using zarvik_config_test::run_tool;

namespace {

const std::string kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const std::string kNwkKey = "000102030405060708090A0B0C0D0E0F";

TEST(ZarvikConfigEndToEnd, ProvisionsASimulatedNodeReadsEveryFieldAndErasesTheNonces) {
  zarvik_config_test::SimulatedNode node;
  ASSERT_TRUE(node.start(/*config_input_high=*/true)) << node.error();

  auto r = run_tool({"--port", node.pty_path(), "provision", "--joineui", "0011223344556677", "--deveui",
                     "70B3D57ED0000001", "--appkey", kAppKey, "--nwkkey", kNwkKey, "--serial",
                     "5A52564B000000000000000000000042", "--region", "US915", "--subband", "2", "--interval", "30"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "joineui: 0011223344556677, stored\n"
            "deveui: 70B3D57ED0000001, stored\n"
            "appkey: ********************************, stored\n"
            "nwkkey: ********************************, stored\n"
            "serial: 5A52564B000000000000000000000042, stored\n"
            "region: US915 (1), stored\n"
            "subband: 2, stored\n"
            "interval: 30, stored\n");
  EXPECT_EQ(r.out.find(kAppKey), std::string::npos);

  r = run_tool({"--port", node.pty_path(), "show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "joineui: 0011223344556677\n"
            "deveui: 70B3D57ED0000001\n"
            "appkey: ********************************\n"
            "nwkkey: ********************************\n"
            "serial: 5A52564B000000000000000000000042\n"
            "region: US915 (1)\n"
            "subband: 2\n"
            "interval: 30\n"
            "version: v1.1.1\n"
            "battery: " +
                node.battery_text() + "\n");

  r = run_tool({"--port", node.pty_path(), "--show-keys", "--console", "get", "appkey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kAppKey + "\n");
  EXPECT_NE(r.err.find("node: Ready!"), std::string::npos) << r.err;

  r = run_tool({"--port", node.pty_path(), "erase", "nonces"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "nonces erased\n");

  node.stop();
  node.check_store_holds(
      {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, {0x01, 0x00, 0x00, 0xD0, 0x7E, 0xD5, 0xB3, 0x70},
      {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C}, 1, 2, 30);
  EXPECT_EQ(node.stored_nonces(), std::vector<uint8_t>(16, 0x00));

  // What the node stored is what zarvik-eeprom reads from its image.
  auto shown = zarvik_config_test::run_program(ZARVIK_EEPROM_BIN, {node.image_path(), "--json", "--show-keys"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  auto j = nlohmann::json::parse(shown.out);
  const auto& cb = j.at("controlBlock");
  EXPECT_EQ(cb.at("joinEUI"), "0011223344556677");
  EXPECT_EQ(cb.at("devEUI"), "70B3D57ED0000001");
  EXPECT_EQ(cb.at("appKey"), kAppKey);
  EXPECT_EQ(cb.at("nwkKey"), kNwkKey);
  EXPECT_EQ(cb.at("serialNumber"), "5A52564B000000000000000000000042");
  EXPECT_EQ(cb.at("sleepInterval"), 30);
  EXPECT_EQ(cb.at("region"), "US915");
  EXPECT_EQ(cb.at("lorawanSubBand"), 2);
  EXPECT_EQ(j.at("dataBlock").at("nonces").at("state"), "cleared");
}

TEST(ZarvikConfigEndToEnd, NodeNotInConfigurationModeDoesNotAnswer) {
  zarvik_config_test::SimulatedNode node;
  ASSERT_TRUE(node.start(/*config_input_high=*/false)) << node.error();
  auto r = run_tool({"--port", node.pty_path(), "--timeout", "1.5", "get", "interval"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("reading interval: no reply within 1500 ms"), std::string::npos) << r.err;
  r = run_tool({"--port", node.pty_path(), "--timeout", "1", "set", "interval", "10"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

}  // namespace
