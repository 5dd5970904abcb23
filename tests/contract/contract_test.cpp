// The shared facts of contract/ against the node's published description
// (tests/support/node_facts.h), and the copies that stand apart on purpose
// against the contract: the radio library's band table and the network
// server's, which each describe the regions on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "LoRaWANBands.h"
#include "LoRaWANRecords.h"
#include "RadioLibStatus.h"
#include "SX127x.h"
#include "contract/axp2101.h"
#include "contract/console.h"
#include "contract/downlink.h"
#include "contract/radio.h"
#include "contract/records.h"
#include "contract/regions.h"
#include "contract/store.h"
#include "netserver/region.h"
#include "node_facts.h"

namespace {

namespace cc = contract::console;

TEST(ContractConsole, EveryCommandAsPublishedAndNoOther) {
  ASSERT_EQ(std::size(cc::kCommands), std::size(node_facts::kConsoleCommands));
  std::set<std::string> names;
  for (const node_facts::ConsoleCommand& f : node_facts::kConsoleCommands) {
    const cc::Command* c = cc::find(f.code);
    ASSERT_NE(c, nullptr) << "code " << int(f.code);
    EXPECT_EQ(cc::readable(*c), f.read) << c->name;
    EXPECT_EQ(cc::writable(*c), f.write) << c->name;
    EXPECT_EQ(cc::replyBytes(f.code), f.replyBytes) << c->name;
    EXPECT_EQ(cc::carriesSecret(f.code), f.key) << c->name;
    EXPECT_TRUE(names.insert(c->name).second) << "two commands named " << c->name;
  }
  for (int code = 0; code < 256; ++code)
    if (node_facts::console_reply_bytes(static_cast<uint8_t>(code)) == 0) {
      EXPECT_EQ(cc::find(static_cast<uint8_t>(code)), nullptr) << code;
      EXPECT_EQ(cc::replyBytes(static_cast<uint8_t>(code)), 0u) << code;
    }
  EXPECT_EQ(cc::kStart[0], 0xAA);
  EXPECT_EQ(cc::kStart[1], 0x55);
  EXPECT_EQ(cc::kRequestBytes, 20u);
  EXPECT_EQ(cc::kRead, 'r');
  EXPECT_EQ(cc::kWrite, 'w');
  EXPECT_EQ(cc::kTickMs, node_facts::kConsoleTickMs);
  EXPECT_EQ(cc::kIdleTicks * cc::kTickMs, node_facts::kConsoleIdleMs);
  EXPECT_EQ(cc::kPauseBeforeReplyMs, node_facts::kConsolePauseBeforeReplyMs);
  EXPECT_EQ(cc::kPauseAfterReplyMs, node_facts::kConsolePauseAfterReplyMs);
}

TEST(ContractRegions, IdsNamesAndPlansAsPublished) {
  namespace cr = contract::regions;
  ASSERT_EQ(cr::kCount, std::size(node_facts::kRegions));
  for (uint8_t id = 0; id < cr::kCount; ++id) {
    const node_facts::Region& f = node_facts::kRegions[id];
    const cr::Region* r = cr::byId(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, id);
    EXPECT_STREQ(r->name, f.name);
    EXPECT_EQ(r->plan == cr::Plan::Fixed, f.fixed) << f.name;
    EXPECT_EQ(r->subBands, f.subBands) << f.name;
    EXPECT_EQ(cr::byName(f.name), r);
  }
  EXPECT_EQ(cr::byId(static_cast<uint8_t>(cr::kCount)), nullptr);
  EXPECT_EQ(cr::byName("EU86"), nullptr);
  EXPECT_EQ(cr::byName("EU8680"), nullptr);
  EXPECT_TRUE(cr::subBandValid(1, 0));
  EXPECT_TRUE(cr::subBandValid(1, 8));
  EXPECT_FALSE(cr::subBandValid(1, 9));
  EXPECT_TRUE(cr::subBandValid(0, 200));  // a dynamic plan takes any set sub-band
  EXPECT_FALSE(cr::subBandValid(0, cr::kUnset));
  EXPECT_FALSE(cr::subBandValid(cr::kUnset, 0));
}

// The radio library's band table and the network server's own tables name
// and plan every region as the contract does.
TEST(ContractRegions, TheRadioLibraryAndTheNetworkServerAgree) {
  namespace cr = contract::regions;
  ASSERT_EQ(static_cast<size_t>(RADIOLIB_LORAWAN_NUM_BANDS), cr::kCount);
  for (const cr::Region& r : cr::kRegions) {
    const LoRaWANBand_t* b = LoRaWANBands[r.id];
    EXPECT_EQ(b->bandNum, r.id);
    EXPECT_STREQ(b->name, r.name);
    EXPECT_EQ(b->planType == RADIOLIB_LORAWAN_PLAN_FIXED, r.plan == cr::Plan::Fixed) << r.name;
    if (r.plan == cr::Plan::Fixed) {
      EXPECT_EQ(b->numSubBands, r.subBands) << r.name;
    }

    const netserver::Band* n = netserver::band_by_id(r.id);
    ASSERT_NE(n, nullptr) << r.name;
    EXPECT_STREQ(n->name, r.name);
    EXPECT_EQ(netserver::band_by_name(r.name), n);
    EXPECT_EQ(n->plan == netserver::Plan::Fixed, r.plan == cr::Plan::Fixed) << r.name;
    if (r.plan == cr::Plan::Fixed) {
      EXPECT_EQ(n->sub_bands(), r.subBands) << r.name;
    }
  }
  EXPECT_EQ(netserver::band_by_id(static_cast<unsigned>(cr::kCount)), nullptr);
}

TEST(ContractDownlink, PortsCommandBytesAndChargeSelectorsAsPublished) {
  namespace dl = contract::downlink;
  namespace ch = contract::charging;
  EXPECT_EQ(dl::kPortReport, node_facts::kPortReport);
  EXPECT_EQ(dl::kReportBytes, node_facts::kReportBytes);
  EXPECT_EQ(dl::kPortOutputLine, node_facts::kPortOutput);
  EXPECT_EQ(dl::kPortSleepInterval, node_facts::kPortSleep);
  EXPECT_EQ(dl::kPortChargingMode, node_facts::kPortCharging);
  EXPECT_EQ(dl::kOutputOn, node_facts::kOutputOn);
  EXPECT_EQ(dl::kChargeAutomatic, node_facts::kChargeAutomatic);
  ASSERT_EQ(std::size(ch::kSelectors), std::size(node_facts::kChargeSelectors));
  for (const node_facts::ChargeSelector& f : node_facts::kChargeSelectors) {
    const ch::Selector* s = ch::find(f.selector);
    ASSERT_NE(s, nullptr) << int(f.selector);
    EXPECT_EQ(s->milliamps, f.milliamps);
    EXPECT_EQ(ch::commandFor(f.selector), f.command);
    EXPECT_EQ(ch::selectorFor(static_cast<uint16_t>(f.milliamps)), f.selector);
    EXPECT_EQ(contract::axp2101::chargeCurrentCode(s->milliamps), f.pmuCode) << f.milliamps << " mA";
    EXPECT_EQ(contract::axp2101::chargeCurrentMilliamps(f.pmuCode), f.milliamps);
  }
  EXPECT_EQ(ch::find(6), nullptr);
  EXPECT_EQ(ch::milliampsFor(6), 500u);  // a stored selector outside the list
}

TEST(ContractRadio, SyncWordsAndStatusNamesAsPublished) {
  EXPECT_EQ(contract::radio::kSyncWordLoRaWAN, node_facts::kSyncWordLoRaWAN);
  EXPECT_EQ(contract::radio::kSyncWordPrivate, node_facts::kSyncWordPrivate);
  EXPECT_EQ(RADIOLIB_SX127X_SYNC_WORD_LORAWAN, node_facts::kSyncWordLoRaWAN);
  ASSERT_EQ(std::size(contract::radio::kStatusNames), std::size(node_facts::kStatusNames));
  for (size_t i = 0; i < std::size(node_facts::kStatusNames); ++i) {
    EXPECT_EQ(contract::radio::kStatusNames[i].code, node_facts::kStatusNames[i].code);
    EXPECT_STREQ(contract::radio::kStatusNames[i].text, node_facts::kStatusNames[i].text);
  }
  // The library's own names carry the codes the console names them by.
  EXPECT_EQ(ERR_INVALID_OUTPUT_POWER, -13);
  EXPECT_EQ(RADIOLIB_ERR_NO_JOIN_ACCEPT, -1116);
  EXPECT_EQ(RADIOLIB_LORAWAN_SESSION_RESTORED, -1117);
  EXPECT_EQ(RADIOLIB_ERR_SESSION_DISCARDED, -1120);
  // The text for every other code points at our own list of codes.
  EXPECT_NE(std::strstr(contract::radio::kStatusUnknown, "RadioLibStatus.h"), nullptr);
  EXPECT_EQ(std::strstr(contract::radio::kStatusUnknown, "http"), nullptr);
}

TEST(ContractStore, ControlBlockDataBlockAndLegacyAreaAsPublished) {
  namespace st = contract::store;
  namespace cb = contract::store::control;
  const uint32_t control[] = {cb::kMagicNumber, cb::kActiveChunk, cb::kJoinEui,      cb::kDevEui,
                              cb::kAppKey,      cb::kNwkKey,      cb::kSerialNumber, cb::kSleepInterval,
                              cb::kRegionId,    cb::kSubBand,     cb::kReserved};
  ASSERT_EQ(std::size(control), std::size(node_facts::kControlBlock));
  for (size_t i = 0; i < std::size(control); ++i)
    EXPECT_EQ(st::kControlBlockAddress + control[i], node_facts::kControlBlock[i].at)
        << node_facts::kControlBlock[i].name;
  const node_facts::Field& last = node_facts::kControlBlock[std::size(node_facts::kControlBlock) - 1];
  EXPECT_EQ(st::kControlBlockAddress + st::kControlBlockBytes, last.at + last.bytes);

  const uint32_t data[] = {st::data::kBootCount, st::data::kBootSinceUnsuccess, st::data::kSession,
                           st::data::kNonces,    st::data::kChargeAuto,         st::data::kManualChargeCurrent};
  ASSERT_EQ(std::size(data), std::size(node_facts::kDataBlock));
  for (size_t i = 0; i < std::size(data); ++i)
    EXPECT_EQ(data[i], node_facts::kDataBlock[i].at) << node_facts::kDataBlock[i].name;
  EXPECT_EQ(st::data::kBlockBytes, 316u);

  const uint32_t legacy[] = {st::legacy::kSleepInterval, st::legacy::kBootCount, st::legacy::kBootSinceUnsuccess,
                             st::legacy::kSession, st::legacy::kNonces};
  ASSERT_EQ(std::size(legacy), std::size(node_facts::kLegacy));
  for (size_t i = 0; i < std::size(legacy); ++i)
    EXPECT_EQ(legacy[i], node_facts::kLegacy[i].at) << node_facts::kLegacy[i].name;

  EXPECT_EQ(st::kMagic, node_facts::kStoreMagic);
  EXPECT_EQ(st::kChunkCount, node_facts::kChunkCount);
  EXPECT_EQ(st::kChunkSize, node_facts::kChunkBytes);
  EXPECT_EQ(st::kChunkHeaderSize, node_facts::kChunkHeaderBytes);
  EXPECT_EQ(st::chunkBase(0), node_facts::kFirstChunkAt);
  EXPECT_EQ(st::chunkBase(59) + st::kChunkSize, 0x7C00u);
  EXPECT_EQ(st::chunk::kWriteCounter, 4u);
}

TEST(ContractStore, KeyBytesAreTheKeysOfTheControlBlockAndOfEverySessionRecord) {
  namespace st = contract::store;
  for (uint32_t a = 0; a < st::kDeviceSize; ++a) {
    bool key = (a >= 0x0218 && a < 0x0238) || (a >= 0x0007 && a < 0x0047);
    if (a >= 0x0400 && a < 0x7C00) {
      uint32_t off = (a - 0x0400) % 512;
      key = off >= 8 + 6 && off < 8 + 6 + 64;
    }
    ASSERT_EQ(st::isKeyByte(a), key) << a;
  }
}

TEST(ContractRecords, FieldsAsPublishedAndTheLibraryNamesThem) {
  namespace nf = contract::records::nonces;
  namespace sf = contract::records::session;
  const uint32_t nonces[] = {nf::kVersion,  nf::kMode,      nf::kClass,  nf::kPlan,     nf::kChecksum,
                             nf::kDevNonce, nf::kJoinNonce, nf::kActive, nf::kSignature};
  ASSERT_EQ(std::size(nonces), std::size(node_facts::kNonces));
  for (size_t i = 0; i < std::size(nonces); ++i)
    EXPECT_EQ(nonces[i], node_facts::kNonces[i].at) << node_facts::kNonces[i].name;
  EXPECT_EQ(nf::kBytes, 16u);
  const uint32_t session[] = {
      sf::kNwkSEncKey,        sf::kAppSKey,       sf::kFNwkSIntKey,      sf::kSNwkSIntKey,    sf::kDevAddr,
      sf::kNoncesSignature,   sf::kFCntUp,        sf::kNFCntDown,        sf::kAFCntDown,      sf::kAdrFCnt,
      sf::kConfFCntUp,        sf::kConfFCntDown,  sf::kRjCount0,         sf::kRjCount1,       sf::kHomeNetId,
      sf::kVersion,           sf::kLinkAdr,       sf::kDutyCycle,        sf::kRxParamSetup,   sf::kRxTimingSetup,
      sf::kTxParamSetup,      sf::kAdrParamSetup, sf::kRejoinParamSetup, sf::kUplinkChannels, sf::kDownlinkChannels,
      sf::kAvailableChannels, sf::kMacQueue,      sf::kMacQueueLen,      sf::kSignature};
  ASSERT_EQ(std::size(session), std::size(node_facts::kSession));
  for (size_t i = 0; i < std::size(session); ++i) {
    EXPECT_EQ(session[i], node_facts::kSession[i].at) << node_facts::kSession[i].name;
    uint32_t end = i + 1 < std::size(session) ? session[i + 1] : sf::kBytes;
    EXPECT_EQ(end - session[i], node_facts::kSession[i].bytes) << node_facts::kSession[i].name;
  }
  EXPECT_EQ(RADIOLIB_LORAWAN_SESSION_BUF_SIZE, 290);
  EXPECT_EQ(RADIOLIB_LORAWAN_NONCES_BUF_SIZE, 16);
  EXPECT_EQ(RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN, 287);
  // The worked example of the signature: 07 A1 over these fourteen bytes.
  uint8_t n[16] = {0x01, 0x00, 0xAA, 0x07, 0x0A, 0x00};
  contract::records::signNonces(n);
  EXPECT_EQ(n[14], 0x07);
  EXPECT_EQ(n[15], 0xA1);
  EXPECT_TRUE(contract::records::noncesSignatureOk(n));
  n[3] ^= 1;
  EXPECT_FALSE(contract::records::noncesSignatureOk(n));
}

TEST(ContractPmu, RegistersAsTheDatasheetNamesThem) {
  namespace r = contract::axp2101::reg;
  const uint8_t regs[] = {r::kStatus1,     r::kStatus2,       r::kCommon,         r::kBatFet,
                          r::kChargerCtrl, r::kPowerOnSource, r::kPowerOffSource, r::kIrqStatus0,
                          r::kIrqStatus1,  r::kIrqStatus2,    r::kPreCharge,      r::kChargeCurrent,
                          r::kTermCurrent, r::kChargeVoltage, r::kLdoEnable,      r::kBatteryPercent};
  ASSERT_EQ(std::size(regs), std::size(node_facts::kPmuRegisters));
  for (size_t i = 0; i < std::size(regs); ++i)
    EXPECT_EQ(regs[i], node_facts::kPmuRegisters[i].address) << node_facts::kPmuRegisters[i].name;
}

}  // namespace
