#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "LoRaWANRecords.h"
#include "board_fixture.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "sim/eeprom.h"
#include "zarvik.h"

namespace {

using json = nlohmann::json;
using namespace LoRaWANRecords;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const uint8_t kAppKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const uint8_t kSessionKey[16] = {0xC0, 0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55,
                                 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};

// A nonces record and a session record of that nonces, as a joined node
// leaves them.
void joined_records(uint8_t* nonces, uint8_t* session) {
  memset(nonces, 0, 16);
  put16(nonces + RADIOLIB_LORAWAN_NONCES_VERSION, 1);
  put16(nonces + RADIOLIB_LORAWAN_NONCES_MODE, RADIOLIB_LORAWAN_MODE_OTAA);
  nonces[RADIOLIB_LORAWAN_NONCES_CLASS] = RADIOLIB_LORAWAN_CLASS_A;
  nonces[RADIOLIB_LORAWAN_NONCES_PLAN] = 0;
  put16(nonces + RADIOLIB_LORAWAN_NONCES_CHECKSUM, 0x4C3B);
  put16(nonces + RADIOLIB_LORAWAN_NONCES_DEV_NONCE, 17);
  put24(nonces + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE, 0x0A0B0C);
  nonces[RADIOLIB_LORAWAN_NONCES_ACTIVE] = 1;
  sign_nonces(nonces);
  memset(session, 0, 290);
  for (int k = 0; k < 4; ++k) memcpy(session + 16 * k, kSessionKey, 16);
  put32(session + RADIOLIB_LORAWAN_SESSION_DEV_ADDR, 0x260B1234);
  put16(session + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE, get16(nonces + RADIOLIB_LORAWAN_NONCES_SIGNATURE));
  put32(session + RADIOLIB_LORAWAN_SESSION_FCNT_UP, 42);
  put32(session + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN, 3);
  put32(session + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP, 0xFFFFFFFF);
  session[RADIOLIB_LORAWAN_SESSION_LINK_ADR] = 0x5E;  // DR 5, power step 14
  uint8_t* ch = session + RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 3 * 5;
  ch[0] = 3;
  put24(ch + 1, 8671000);  // 867.1 MHz in units of 100 Hz
  ch[4] = 0x50;
  sign_session(session);
}

class Inspector : public zarvik_test::BoardTest {
 protected:
  std::string dir, image;

  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    QuorvelTrace_Init(true);
    char tmpl[] = "/tmp/zarvik-eeprom-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    image = dir + "/eeprom.bin";
  }
  void TearDown() override {
    if (getenv("ZARVIK_KEEP_TMP")) return;
    std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  ToolRun tool(const std::string& args) {
    ToolRun r;
    std::string out = dir + "/out.txt", err = dir + "/err.txt";
    std::string cmd = std::string(ZARVIK_EEPROM_TOOL) + " " + args + " >" + out + " 2>" + err;
    int st = system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  json tool_json(const std::string& args) {
    ToolRun r = tool(args + " --json");
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  // A node's store made by the firmware on an EEPROM backed by `image`:
  // provisioned, one wake's data written back.
  void provisioned(sim::Eeprom24xx256& part, NVStore& s) {
    ASSERT_TRUE(part.valid()) << part.error();
    ASSERT_TRUE(s.init(i2c0, 0x50));
    uint8_t join[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};  // 0x0102030405060708
    uint8_t dev[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};   // 0x0123456789ABCDEF
    uint8_t key[16], serial[16], interval = 30, region = 0, sub = 0;
    memcpy(key, kAppKey, 16);
    for (int i = 0; i < 16; ++i) serial[i] = static_cast<uint8_t>(0x50 + i);
    ASSERT_TRUE(s.setJoinEUI(join) && s.setDevEUI(dev) && s.setAppKey(key) && s.setNwkKey(key) &&
                s.setSerialNumber(serial) && s.setSleepInterval(&interval) && s.setLoRaWANRegionID(&region) &&
                s.setLoRaWANSubBand(&sub));
    eeprom_data d;
    ASSERT_TRUE(s.readBlock(0, reinterpret_cast<uint8_t*>(&d), sizeof d));
    d.boot_count = 7;
    d.boot_since_unsuccess = 0;
    joined_records(d.LWnonces, d.LWsession);
    d.ZarvikCRGisAuto = 1;
    d.manualChargeCurrent = 4;
    ASSERT_TRUE(s.writeBlock(reinterpret_cast<uint8_t*>(&d), 0, sizeof d));
    ASSERT_TRUE(s.closeSession());
    part.sync();
  }
};

TEST_F(Inspector, BlankImageIsReportedUnformatted) {
  std::ofstream(image, std::ios::binary) << std::string(32768, '\xFF');
  ToolRun r = tool(image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("not formatted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("erased (all 0xFF)"), std::string::npos) << r.out;
  json j = tool_json(image);
  EXPECT_FALSE(j["formatted"].get<bool>());
  EXPECT_TRUE(j["controlBlock"].is_null());
  EXPECT_TRUE(j["dataBlock"].is_null());
  EXPECT_EQ(j["legacy"]["state"], "erased");
  EXPECT_EQ(j["size"], 32768);
}

TEST_F(Inspector, ProvisionedStoreDecodesFieldByFieldWithKeysMasked) {
  {
    sim::Eeprom24xx256 part{board, image};
    NVStore s;
    provisioned(part, s);
  }
  json j = tool_json(image);
  ASSERT_TRUE(j["formatted"].get<bool>());
  const json& c = j["controlBlock"];
  EXPECT_EQ(c["magicNumber"], "7E51A9C3");
  EXPECT_EQ(c["joinEUI"], "0102030405060708");  // as the console prints it
  EXPECT_EQ(c["devEUI"], "0123456789ABCDEF");
  EXPECT_EQ(c["appKey"], std::string(32, '*'));
  EXPECT_EQ(c["nwkKey"], std::string(32, '*'));
  EXPECT_EQ(c["serialNumber"], "505152535455565758595A5B5C5D5E5F");
  EXPECT_EQ(c["sleepInterval"], 30);
  EXPECT_EQ(c["lorawanRegionID"], 0);
  EXPECT_EQ(c["region"], "EU868");
  EXPECT_EQ(c["lorawanSubBand"], 0);
  const json& a = j["activeChunk"];
  EXPECT_EQ(a["number"], 0);
  EXPECT_EQ(a["address"], "0x0400");
  EXPECT_TRUE(a["headerMagicValid"].get<bool>());
  EXPECT_EQ(a["writeCounter"], 1);
  const json& d = j["dataBlock"];
  EXPECT_EQ(d["boot_count"], 7);
  EXPECT_EQ(d["boot_since_unsuccess"], 0);
  EXPECT_EQ(d["ZarvikCRGisAuto"], 1);
  EXPECT_EQ(d["chargingMode"], "automatic");
  EXPECT_EQ(d["manualChargeCurrent"], 4);
  const json& n = d["nonces"];
  EXPECT_EQ(n["state"], "present");
  EXPECT_TRUE(n["signatureValid"].get<bool>());
  EXPECT_EQ(n["mode"], "0x07AA");
  EXPECT_EQ(n["devNonce"], 17);
  EXPECT_EQ(n["joinNonce"], 0x0A0B0C);
  EXPECT_EQ(n["active"], 1);
  EXPECT_EQ(n["keyChecksum"], "0x4C3B");
  const json& s = d["session"];
  EXPECT_TRUE(s["signatureValid"].get<bool>());
  EXPECT_TRUE(s["belongsToNonces"].get<bool>());
  EXPECT_EQ(s["devAddr"], "260B1234");
  EXPECT_EQ(s["fCntUp"], 42);
  EXPECT_EQ(s["nFCntDown"], 3);
  EXPECT_EQ(s["confFCntUp"], 0xFFFFFFFFu);
  EXPECT_EQ(s["appSKey"], std::string(32, '*'));
  EXPECT_EQ(s["linkAdr"]["dataRate"], 5);
  EXPECT_EQ(s["linkAdr"]["txPowerStep"], 14);
  ASSERT_EQ(s["uplinkChannels"].size(), 1u);
  EXPECT_EQ(s["uplinkChannels"][0]["index"], 3);
  EXPECT_EQ(s["uplinkChannels"][0]["frequencyHz"], 867100000);
  EXPECT_EQ(s["uplinkChannels"][0]["maxDr"], 5);

  // No key byte appears anywhere in any output unless asked for.
  std::string app_hex, sess_hex;
  char b[3];
  for (uint8_t x : kAppKey) snprintf(b, sizeof b, "%02X", x), app_hex += b;
  for (uint8_t x : kSessionKey) snprintf(b, sizeof b, "%02X", x), sess_hex += b;
  std::string spaced = "2B 7E 15 16";  // the key's first bytes in the dump's layout
  for (const char* args : {"", " --json", " --dump", " --dump --json"}) {
    ToolRun r = tool(image + args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(app_hex), std::string::npos) << args;
    EXPECT_EQ(r.out.find(sess_hex), std::string::npos) << args;
    EXPECT_EQ(r.out.find(spaced), std::string::npos) << args;
  }
  json shown = tool_json(image + " --show-keys");
  EXPECT_EQ(shown["controlBlock"]["appKey"], app_hex);
  EXPECT_EQ(shown["dataBlock"]["session"]["nwkSEncKey"], sess_hex);
  EXPECT_NE(tool(image + " --show-keys --dump").out.find(spaced), std::string::npos);

  ToolRun text = tool(image);
  for (const char* line :
       {"  DevEUI:            0123456789ABCDEF\n", "  AppKey:            ********************************\n",
        "Active chunk 0 at 0x0400: header magic 7E51A9C3 (valid), write counter 1 of 950000\n",
        "  boot_count:           7\n", "  ZarvikCRGisAuto:      1 (automatic)\n", "belongs to the nonces",
        "  LoRaWAN nonces: present, signature "})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n--- in ---\n" << text.out;
}

// A region ID or sub-band the node does not take (it counts itself as not
// configured) is marked invalid, in the JSON and in the text.
TEST_F(Inspector, ARegionOrSubBandTheNodeDoesNotTakeIsMarkedInvalid) {
  struct Case {
    uint8_t region, sub;
    bool region_valid, sub_valid;
    const char* text;  // on the region's or sub-band's line
  } cases[] = {
      {0, 0, true, true, "LoRaWAN region ID: 0 (EU868)\n"},
      {10, 0, true, true, "LoRaWAN region ID: 10 (IN865)\n"},
      {11, 0, false, false, "LoRaWAN region ID: 11 (invalid: no region of the node's table, 0 to 10; the node is not "
                            "configured)"},
      {64, 0, false, false, "LoRaWAN region ID: 64 (invalid: no region of the node's table"},
      {255, 0, false, false, "LoRaWAN region ID: 255 (not set)"},
      {1, 8, true, true, "LoRaWAN sub-band:  8\n"},  // US915: eight groups of eight channels
      {1, 9, true, false, "LoRaWAN sub-band:  9 (invalid: beyond the groups of the region's channel plan"},
      {0, 255, true, false, "LoRaWAN sub-band:  255 (not set)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.region) + "/" + std::to_string(c.sub));
    std::filesystem::remove(image);
    {
      sim::Eeprom24xx256 part{board, image};
      NVStore s;
      provisioned(part, s);
      uint8_t region = c.region, sub = c.sub;
      ASSERT_TRUE(s.setLoRaWANRegionID(&region) && s.setLoRaWANSubBand(&sub));
      part.sync();
    }
    json j = tool_json(image);
    EXPECT_EQ(j["controlBlock"]["lorawanRegionID"], c.region);
    EXPECT_EQ(j["controlBlock"]["regionValid"], c.region_valid);
    EXPECT_EQ(j["controlBlock"]["subBandValid"], c.sub_valid);
    ToolRun r = tool(image);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

TEST_F(Inspector, DumpIsTheConsolesDump) {
  sim::Eeprom24xx256 part{board, image};
  NVStore s;
  provisioned(part, s);
  size_t mark = uart_text().size();
  ASSERT_TRUE(s.hexASCIIDump(0, 1536));
  std::string console = uart_text().substr(mark);
  json j = tool_json(image + " --dump");
  ASSERT_EQ(j["dump"].size(), 2048u);
  std::string first;
  for (size_t i = 0; i < 96; ++i) first += j["dump"][i].get<std::string>() + "\r\n";
  EXPECT_EQ(first, console);
}

TEST_F(Inspector, LegacyImageBeforeAndAfterItsMigration) {
  std::vector<uint8_t> img(32768, 0xFF);
  img[0] = 45;
  put32(&img[1], 123456);
  joined_records(&img[0x0129], &img[0x0007]);
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());
  json before = tool_json(image);
  EXPECT_FALSE(before["formatted"].get<bool>());
  EXPECT_EQ(before["legacy"]["state"], "present");
  EXPECT_EQ(before["legacy"]["boot_count"], 123456);
  EXPECT_EQ(before["legacy"]["sleepInterval"], 45);
  EXPECT_TRUE(before["legacy"]["session"]["belongsToNonces"].get<bool>());
  EXPECT_EQ(before["legacy"]["session"]["fCntUp"], 42);
  {
    sim::Eeprom24xx256 part{board, image};
    NVStore s;
    ASSERT_TRUE(s.init(i2c0, 0x50));
    part.sync();
  }
  json after = tool_json(image);
  ASSERT_TRUE(after["formatted"].get<bool>());
  EXPECT_EQ(after["controlBlock"]["sleepInterval"], 45);
  EXPECT_EQ(after["controlBlock"]["joinEUI"], "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(after["activeChunk"]["writeCounter"], 0);
  const json& d = after["dataBlock"];
  EXPECT_EQ(d["boot_count"], 123456);
  EXPECT_EQ(d["boot_since_unsuccess"], 0xFFFF);
  EXPECT_EQ(d["chargingMode"], "not set");
  EXPECT_TRUE(d["nonces"]["signatureValid"].get<bool>());
  EXPECT_TRUE(d["session"]["signatureValid"].get<bool>());
  EXPECT_TRUE(d["session"]["belongsToNonces"].get<bool>());
  EXPECT_EQ(d["session"]["devAddr"], "260B1234");
}

TEST_F(Inspector, StoreMigratedToAnotherChunk) {
  {
    sim::Eeprom24xx256 part{board, image};
    NVStore s;
    provisioned(part, s);
    put32(part.bytes() + 0x404, NVStoreMaxChunkWrites);  // chunk 0 worn out
    NVStore next;
    ASSERT_TRUE(next.init(i2c0, 0x50));
    next.writeByte(boot_count_address, 8);
    ASSERT_TRUE(next.closeSession());
    // The session record of a failed join: the signature no longer matches.
    next.writeByte(LWsession_address + 100, 0x55);
    ASSERT_TRUE(next.closeSession());
    part.sync();
  }
  json j = tool_json(image);
  EXPECT_EQ(j["controlBlock"]["activeChunk"], 1);
  EXPECT_EQ(j["activeChunk"]["number"], 1);
  EXPECT_EQ(j["activeChunk"]["address"], "0x0600");
  EXPECT_EQ(j["activeChunk"]["writeCounter"], 2);
  EXPECT_EQ(j["dataBlock"]["boot_count"], 8);
  EXPECT_FALSE(j["dataBlock"]["session"]["signatureValid"].get<bool>());
  EXPECT_TRUE(j["dataBlock"]["nonces"]["signatureValid"].get<bool>());
  EXPECT_NE(tool(image).out.find("Active chunk 1 at 0x0600"), std::string::npos);

  // An active chunk outside the device: reported, still exit 0.
  std::vector<uint8_t> img(32768, 0xFF);
  put32(&img[0x200], QuorvelNVMagic);
  put32(&img[0x204], 62);
  std::ofstream(dir + "/bad.bin", std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());
  json bad = tool_json(dir + "/bad.bin");
  EXPECT_FALSE(bad["activeChunk"]["readable"].get<bool>());
  EXPECT_TRUE(bad["dataBlock"].is_null());
}

TEST_F(Inspector, BadInputIsRefusedWithStatusTwoAndTheImageIsNeverWritten) {
  std::ofstream(dir + "/short.bin", std::ios::binary) << std::string(32767, '\xFF');
  std::ofstream(dir + "/long.bin", std::ios::binary) << std::string(32769, '\xFF');
  struct Case {
    std::string args, message;
  } cases[] = {
      {dir + "/short.bin", dir + "/short.bin: is 32767 bytes; an EEPROM image is exactly 32768"},
      {dir + "/long.bin", dir + "/long.bin: is 32769 bytes; an EEPROM image is exactly 32768"},
      {dir + "/missing.bin", dir + "/missing.bin: cannot open: No such file or directory"},
      {dir, dir + ": is a folder; an EEPROM image is a file of exactly 32768 bytes"},
      {"/dev/null", "/dev/null: not a regular file; an EEPROM image is a file of exactly 32768 bytes"},
      {"", "IMAGE is required (--help lists the options)"},
      {image + " --bogus", "The following argument was not expected: --bogus (--help lists the options)"},
  };
  std::ofstream(image, std::ios::binary) << std::string(32768, '\x5A');
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "zarvik-eeprom: " + c.message + "\n") << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(slurp(dir + "/short.bin").size(), 32767u);
  // Read only: a write-protected image is read, and left as it was.
  struct stat st0 {
  }, st1{};
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  ASSERT_EQ(stat(image.c_str(), &st0), 0);
  EXPECT_EQ(tool(image + " --dump --show-keys").status, 0);
  EXPECT_EQ(tool(image + " --json").status, 0);
  ASSERT_EQ(stat(image.c_str(), &st1), 0);
  EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
  EXPECT_EQ(st0.st_mtim.tv_sec, st1.st_mtim.tv_sec);
  EXPECT_EQ(slurp(image), std::string(32768, '\x5A'));
  EXPECT_EQ(tool("--help").status, 0);
}

}  // namespace
