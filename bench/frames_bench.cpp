// The node's frames: building the uplink of its 48-byte report (the frame
// alone, and through the MAC with channel choice and MAC answers), and
// checking a downlink from the network (the frame alone, and taken into the
// session with its counters and MAC commands).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LoRaWANBands.h"
#include "LoRaWANCrypto.h"
#include "LoRaWANFrame.h"
#include "LoRaWANMac.h"

namespace {

constexpr uint8_t kAppKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint64_t kJoinEUI = 0x0000000000000001ull, kDevEUI = 0x70B3D57ED0000001ull;
constexpr uint32_t kDevAddr = 0x260B1234;

// A session as a join leaves it (EU868, the join accept taken).
LoRaWANSession joined_session() {
  LoRaWANSession s{};
  if (!LoRaWANMac::begin(&s, &EU868, 0, kJoinEUI, kDevEUI, kAppKey)) std::abort();
  LoRaWANMac::startJoin(&s);
  LoRaWANTxInfo_t tx;
  if (!LoRaWANMac::joinChannel(&s, 255, 1, &tx)) std::abort();
  uint16_t devNonce = s.devNonce;
  LoRaWANMac::joinRequestSent(&s);
  LoRaWANJoinAccept_t ja{};
  ja.joinNonce = 1;
  ja.netId = 0x000013;
  ja.devAddr = kDevAddr;
  ja.rxDelay = 1;
  if (LoRaWANMac::acceptJoin(&s, ja, devNonce) != RADIOLIB_LORAWAN_NEW_SESSION) std::abort();
  return s;
}

// An unconfirmed downlink as the network sends it: FPort 20, a one-byte
// payload, and a LinkADRReq in FOpts when asked.
std::vector<uint8_t> downlink(const LoRaWANSession& s, uint32_t fcnt, bool fopts) {
  std::vector<uint8_t> f = {0x60, static_cast<uint8_t>(kDevAddr), static_cast<uint8_t>(kDevAddr >> 8),
                            static_cast<uint8_t>(kDevAddr >> 16), static_cast<uint8_t>(kDevAddr >> 24)};
  const uint8_t adr[] = {0x03, 0x51, 0x07, 0x00, 0x01};
  f.push_back(static_cast<uint8_t>(fopts ? sizeof adr : 0));
  f.push_back(static_cast<uint8_t>(fcnt));
  f.push_back(static_cast<uint8_t>(fcnt >> 8));
  if (fopts) f.insert(f.end(), adr, adr + sizeof adr);
  f.push_back(20);
  uint8_t payload[1] = {0x0A};
  LoRaWANCrypto::cryptPayload(s.appSKey, LoRaWANCrypto::Downlink, kDevAddr, fcnt, payload, 1);
  f.push_back(payload[0]);
  uint8_t mic[4];
  LoRaWANCrypto::dataMic(s.nwkSKey, LoRaWANCrypto::Downlink, kDevAddr, fcnt, f.data(), f.size(), mic);
  f.insert(f.end(), mic, mic + 4);
  return f;
}

void BM_BuildUplink(benchmark::State& state) {
  LoRaWANSession s = joined_session();
  uint8_t report[48];
  for (size_t i = 0; i < sizeof report; ++i) report[i] = static_cast<uint8_t>(i);
  LoRaWANUplink_t up{};
  up.devAddr = kDevAddr;
  up.fCtrlFlags = RADIOLIB_LORAWAN_FCTRL_ADR;
  up.hasPort = true;
  up.fPort = 10;
  up.payload = report;
  up.payloadLen = sizeof report;
  uint8_t frame[RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD];
  for (auto _ : state) {
    size_t n = LoRaWANFrame::buildUplink(s.nwkSKey, s.appSKey, up, frame, sizeof frame);
    if (n == 0) state.SkipWithError("buildUplink failed");
    ++up.fCnt;
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_BuildUplink);

// Through the MAC: data-rate check, channel, FOpts from the answer queue.
void BM_PrepareUplink(benchmark::State& state) {
  LoRaWANSession s = joined_session();
  uint8_t report[48] = {};
  uint8_t frame[RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD];
  LoRaWANTxInfo_t tx;
  uint32_t rnd = 7;
  for (auto _ : state) {
    int16_t st = LoRaWANMac::prepareUplink(&s, 10, report, sizeof report, false, rnd++, frame, sizeof frame, &tx);
    if (st != RADIOLIB_ERR_NONE) state.SkipWithError("prepareUplink failed");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PrepareUplink);

void BM_CheckDownlink(benchmark::State& state) {
  LoRaWANSession s = joined_session();
  std::vector<uint8_t> f = downlink(s, 5, false);
  LoRaWANDownlink_t dl;
  uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
  for (auto _ : state) {
    LoRaWANRxResult r = LoRaWANFrame::parseDownlink(s.nwkSKey, s.appSKey, kDevAddr, 0, f.data(), f.size(), &dl, payload,
                                                    sizeof payload);
    if (r != LoRaWANRxResult::Ok) state.SkipWithError("parseDownlink refused the frame");
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_CheckDownlink);

// A forged downlink: the MIC does not match (the same work, refused).
void BM_CheckForgedDownlink(benchmark::State& state) {
  LoRaWANSession s = joined_session();
  std::vector<uint8_t> f = downlink(s, 5, false);
  f.back() ^= 0x01;
  LoRaWANDownlink_t dl;
  uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
  for (auto _ : state) {
    LoRaWANRxResult r = LoRaWANFrame::parseDownlink(s.nwkSKey, s.appSKey, kDevAddr, 0, f.data(), f.size(), &dl, payload,
                                                    sizeof payload);
    if (r == LoRaWANRxResult::Ok) state.SkipWithError("a forged frame was taken");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckForgedDownlink);

// Taken into the session: counters, ADR state and a LinkADRReq in FOpts. The
// session is restored before each frame, so every one is new to it; that
// copy of the session is inside the timing.
void BM_ProcessDownlink(benchmark::State& state) {
  const LoRaWANSession fresh = joined_session();
  std::vector<uint8_t> f = downlink(fresh, 5, true);
  LoRaWANDownlink_t dl;
  uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
  LoRaWANSession s = fresh;
  for (auto _ : state) {
    s = fresh;
    LoRaWANRxResult r = LoRaWANMac::processDownlink(&s, f.data(), f.size(), 7, payload, sizeof payload, &dl);
    if (r != LoRaWANRxResult::Ok) state.SkipWithError("processDownlink refused the frame");
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_ProcessDownlink);

}  // namespace
