// zarvik-config as a program, against a stand-in node on a pseudo-terminal
// that answers as the test tells it (the real node is in the end-to-end test).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "node_facts.h"
#include "tool_support.h"

using zarvik_config_test::FakeNode;
using zarvik_config_test::reply_frame;
using zarvik_config_test::run_tool;

namespace {

// Payload length of each command's reply, as the node sends it (one byte
// for a code without a command).
size_t reply_len(uint8_t code) {
  size_t n = node_facts::console_reply_bytes(code);
  return n ? n : 1;
}

// A node with a store of its own: writes echo and store, reads return what
// is stored, console noise around every reply.
struct GoodNode {
  std::map<uint8_t, std::vector<uint8_t>> store = {
      {1, {15}},
      {2, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {3, {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01}},
      {4, std::vector<uint8_t>(16, 0x3C)},
      {5, std::vector<uint8_t>(16, 0xFF)},
      {6, std::vector<uint8_t>(16, 0x00)},
      {7, {0}},
      {8, {0}},
      {100, {'v', '1', '.', '1', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {101, {1}},
  };
  std::vector<uint8_t> erased;
  std::string operator()(uint8_t rw, uint8_t code, const std::vector<uint8_t>& data) {
    std::string out = "some trace line\r\n";
    if (rw == 'w' && (code == 200 || code == 201)) {
      erased.push_back(code);
      return out + reply_frame(code, {'O', 'K'}) + "Ready!\r\n";
    }
    if (!store.count(code)) return out + "UART Error: Command r 9 is not implemented\r\nReady!\r\n";
    std::vector<uint8_t> value(data.begin(), data.begin() + static_cast<long>(reply_len(code)));
    if (rw == 'w') store[code] = value;
    return out + reply_frame(code, rw == 'w' ? value : store[code]) + "Ready!\r\n";
  }
};

TEST(ZarvikConfigCli, BadInputExitsTwoAndSendsNothing) {
  GoodNode node;
  FakeNode fake([&](uint8_t rw, uint8_t code, const std::vector<uint8_t>& d) { return node(rw, code, d); });
  const std::string K = std::string(32, 'A');
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"set", "joineui", "0011"}, "joineui: expected 16 hex digits, got 4"},
      {{"set", "appkey", std::string(31, 'A') + "x"}, "appkey: character 32 is not a hex digit"},
      {{"set", "region", "EU999"}, "no region 'EU999'"},
      {{"set", "version", "v9"}, "version cannot be written"},
      {{"get", "colour"}, "no field 'colour'"},
      {{"erase", "everything"}, "expected session or nonces"},
      {{"provision", "--joineui", "0011223344556677", "--deveui", "0011223344556677", "--appkey", K, "--region",
        "EU868", "--subband", "0", "--interval", "300"},
       "interval: expected minutes from 0 to 255"},
      {{"provision", "--joineui", "0011223344556677", "--appkey", K, "--region", "EU868", "--subband", "0",
        "--interval", "15"},
       "--deveui is required"},
      {{"get"}, "FIELD is required (--help lists the options)"},
      {{"show", "--bogus"}, "The following argument was not expected: --bogus (--help lists the options)"},
      {{"--timeout", "0", "get", "interval"}, "--timeout: 0 is out of range: from 0.1 to 60 seconds"},
      {{"--timeout", "61", "get", "interval"}, "--timeout: 61 is out of range: from 0.1 to 60 seconds"},
      {{"--timeout", "nan", "get", "interval"}, "--timeout: 'nan' is not a number of seconds"},
      {{"--timeout", "inf", "get", "interval"}, "--timeout: 'inf' is not a number of seconds"},
      {{"--timeout", "2s", "get", "interval"}, "--timeout: '2s' is not a number of seconds"},
      {{"set", "interval", "15.5"}, "interval: expected minutes from 0 to 255, got '15.5'"},
      {{"set", "subband", "-1"}, "subband: expected a number from 0 to 255, got '-1'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", fake.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line, the tool's name first.
    EXPECT_EQ(r.err.rfind("zarvik-config: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(fake.received(), "");
}

TEST(ZarvikConfigCli, ReadsFieldsAmongConsoleTextWithKeysMasked) {
  GoodNode node;
  FakeNode fake([&](uint8_t rw, uint8_t code, const std::vector<uint8_t>& d) { return node(rw, code, d); });
  auto get = [&](const std::string& f, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--port", fake.path()};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("get");
    a.push_back(f);
    return run_tool(a);
  };
  auto r = get("joineui");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0011223344556677\n");
  r = get("appkey");
  EXPECT_EQ(r.out, std::string(32, '*') + "\n");
  r = get("appkey", {"--show-keys"});
  EXPECT_EQ(r.out, "3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C\n");
  r = get("region", {"--console"});
  EXPECT_EQ(r.out, "EU868 (0)\n");
  EXPECT_NE(r.err.find("node: some trace line\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("node: Ready!\n"), std::string::npos);

  r = run_tool({"--port", fake.path(), "show"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "joineui: 0011223344556677\n"
            "deveui: 70B3D57ED0000001\n"
            "appkey: ********************************\n"
            "nwkkey: not set\n"
            "serial: 00000000000000000000000000000000\n"
            "region: EU868 (0)\n"
            "subband: 0\n"
            "interval: 15\n"
            "version: v1.1.1\n"
            "battery: present\n");
}

TEST(ZarvikConfigCli, SetChecksTheEchoAndTheReadBack) {
  GoodNode node;
  {
    FakeNode fake([&](uint8_t rw, uint8_t code, const std::vector<uint8_t>& d) { return node(rw, code, d); });
    auto r = run_tool({"--port", fake.path(), "set", "nwkkey", "00112233445566778899AABBCCDDEEFF"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "nwkkey: ********************************, stored\n");
    EXPECT_EQ(fake.frames(), 2);  // the write and the read-back
    r = run_tool({"--port", fake.path(), "erase", "nonces"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "nonces erased\n");
  }
  EXPECT_EQ(node.store[5][15], 0xFF);
  EXPECT_EQ(node.erased, std::vector<uint8_t>{201});
}

TEST(ZarvikConfigCli, AnswersOtherThanExpectedExitFour) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FakeNode::Respond respond;
    const char* message;
  } cases[] = {
      {"echo differs",
       {"set", "interval", "30"},
       [](uint8_t, uint8_t code, const std::vector<uint8_t>&) { return reply_frame(code, {31}) + "Ready!\r\n"; },
       "the node echoed 31 instead of 30"},
      {"store kept the old value",
       {"set", "interval", "30"},
       [](uint8_t rw, uint8_t code, const std::vector<uint8_t>& d) {
         return reply_frame(code, {rw == 'w' ? d[0] : uint8_t{15}}) + "Ready!\r\n";
       },
       "the node holds 15 after being sent 30"},
      {"refused",
       {"get", "battery"},
       [](uint8_t, uint8_t, const std::vector<uint8_t>&) {
         return std::string("UART Error: Command r 101 is not implemented\r\nReady!\r\n");
       },
       "UART Error: Command r 101 is not implemented"},
      {"reply to another command",
       {"get", "interval"},
       [](uint8_t, uint8_t, const std::vector<uint8_t>&) { return reply_frame(7, {0}) + "Ready!\r\n"; },
       "a reply to command 7 instead of 1"},
      {"erase not OK",
       {"erase", "session"},
       [](uint8_t, uint8_t code, const std::vector<uint8_t>&) {
         return reply_frame(code, {'N', 'O'}) + "Ready!\r\n";
       },
       "erase session: the node did not answer OK"},
      {"store error line",
       {"erase", "session"},
       [](uint8_t, uint8_t code, const std::vector<uint8_t>&) {
         return "UART Error: Command w 200 failed in the store\r\n" + reply_frame(code, {'O', 'K'}) + "Ready!\r\n";
       },
       "failed in the store"},
  };
  for (const Case& c : cases) {
    FakeNode fake(c.respond);
    std::vector<std::string> args = {"--port", fake.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 4) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(ZarvikConfigCli, SilentNodeExitsThreeAndMissingPortOne) {
  FakeNode fake([](uint8_t, uint8_t, const std::vector<uint8_t>&) { return std::string("just text\r\n"); });
  auto r = run_tool({"--port", fake.path(), "--timeout", "0.3", "get", "deveui"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("reading deveui: no reply within 300 ms"), std::string::npos) << r.err;
  EXPECT_EQ(fake.frames(), 1);

  r = run_tool({"--port", "/nonexistent/tty", "get", "deveui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zarvik-config: /nonexistent/tty: cannot open the serial port: No such file or directory\n");
}

}  // namespace
