// AES-CMAC as the node uses it: the MIC of an uplink (B0 block and the frame),
// the bare CMAC over a frame's length, and the payload's encryption.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "LoRaWANCrypto.h"

namespace {

constexpr uint8_t kNwkSKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                  0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint32_t kDevAddr = 0x260B1234;

// An unconfirmed uplink of the node's 48-byte report: MHDR, FHDR (no FOpts),
// FPort, FRMPayload; the MIC is computed over these 61 bytes.
std::vector<uint8_t> uplink_frame(size_t payload = 48) {
  std::vector<uint8_t> f = {0x40, 0x34, 0x12, 0x0B, 0x26, 0x80, 0x2A, 0x00, 0x0A};
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i * 7 + 3));
  return f;
}

// The data MIC of an uplink: CMAC over B0 | frame, first four bytes.
void BM_UplinkMic(benchmark::State& state) {
  std::vector<uint8_t> f = uplink_frame(static_cast<size_t>(state.range(0)));
  uint8_t mic[4];
  uint32_t fcnt = 42;
  for (auto _ : state) {
    bool ok = LoRaWANCrypto::dataMic(kNwkSKey, LoRaWANCrypto::Uplink, kDevAddr, fcnt++, f.data(), f.size(), mic);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(mic);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size() + 16));
}
BENCHMARK(BM_UplinkMic)->Arg(48)->Arg(0)->Arg(222);

// The primitive over a message of the given length.
void BM_AesCmac(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  uint8_t out[16];
  for (auto _ : state) {
    bool ok = LoRaWANCrypto::aesCmac(kNwkSKey, data.data(), data.size(), out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesCmac)->Arg(16)->Arg(77)->Arg(255);

// FRMPayload encryption of the 48-byte report (three A blocks).
void BM_PayloadEncrypt(benchmark::State& state) {
  std::vector<uint8_t> p(48, 0x11);
  uint32_t fcnt = 42;
  for (auto _ : state) {
    bool ok = LoRaWANCrypto::cryptPayload(kNwkSKey, LoRaWANCrypto::Uplink, kDevAddr, fcnt++, p.data(), p.size());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_PayloadEncrypt);

}  // namespace
