// The shared air's reception rules, one table of cases: sensitivity at its
// edge, same-SF capture either side of its threshold (one interferer, and
// the sum of two), the preamble's lock window, a single receiver locked on
// an earlier frame, cross-SF rejection either side of the measured
// thresholds, capture switched off, IQ polarity, the concentrator's paths
// and half-duplex; then the propagation model's figures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/air.h"
#include "sim/air_physics.h"

namespace {

using sim::Cause;
using sim::Emission;
using sim::Receiver;
using sim::Signal;

constexpr uint32_t kCh0 = 868100000, kCh1 = 868300000;

Emission frame(uint64_t id, sim::usec start, uint8_t sf = 7, uint32_t freq = kCh0, bool iq = false) {
  Emission e;
  e.id = id;
  e.start_us = start;
  e.sf = sf;
  e.freq_hz = freq;
  e.iq_inverted = iq;
  e.airtime_us = sim::lora_airtime_us(sf, 125000, 5, 8, 20, true, false, sim::lora_ldro_required(sf, 125000));
  return e;
}

Signal at(Emission e, double rssi) { return Signal{e, rssi}; }

Receiver gateway(sim::Concentrator c = sim::Concentrator::Sx1301) {
  Receiver r;
  r.concentrator = c;
  return r;
}

Receiver node() {
  Receiver r;
  r.gateway = false;
  return r;
}

Receiver no_capture() {
  Receiver r;
  r.capture = false;
  return r;
}

Receiver sending(sim::usec from, sim::usec until) {
  Receiver r;
  r.transmitting.push_back({from, until});
  return r;
}

// The wanted frame: id 1, SF7 on channel 0, from 1 s.
const sim::usec kT = 1000000;
const Emission kWanted = frame(1, kT);

// Eight frames on eight channels begun 20 ms before the wanted one; the
// first lasts `first_us` (the others stay on the air past its start).
std::vector<Signal> eight_busy(sim::usec first_us = 100000) {
  std::vector<Signal> v;
  for (unsigned i = 0; i < 8; ++i) {
    Emission e = frame(10 + i, kT - 20000, 7, 864100000 + 200000 * i);
    if (i == 0) e.airtime_us = first_us;
    v.push_back(at(e, -100));
  }
  return v;
}

// An interferer of equal SF ending `before` µs ahead of the wanted frame's
// lock window (negative: inside it).
Signal ending_near_lock(sim::usec before) {
  Emission e = frame(2, 0);
  e.start_us = kT - 50000;
  e.airtime_us = kWanted.lock_from_us() - before - e.start_us;
  return at(e, -100);
}

// A frame locked by a single receiver before the wanted one began.
Signal locked_first() {
  Emission e = frame(2, kT - 30000);
  return at(e, -110);
}

struct Case {
  const char* name;
  Receiver rx;
  Signal wanted;
  std::vector<Signal> others;
  Cause expect;
};

const double kGwSf7 = -126.5, kNodeSf7 = -123.0;

std::vector<Case> cases() {
  return {
      {"alone", gateway(), at(kWanted, -100), {}, Cause::Received},
      {"gateway sensitivity, just above", gateway(), at(kWanted, kGwSf7 + 0.1), {}, Cause::Received},
      {"gateway sensitivity, just below", gateway(), at(kWanted, kGwSf7 - 0.1), {}, Cause::BelowSensitivity},
      {"node sensitivity, just above", node(), at(kWanted, kNodeSf7 + 0.1), {}, Cause::Received},
      {"node sensitivity, just below", node(), at(kWanted, kNodeSf7 - 0.1), {}, Cause::BelowSensitivity},
      {"SF12 sensitivity, just above", gateway(), at(frame(1, kT, 12), -139.4), {}, Cause::Received},
      {"capture just above 6 dB", gateway(), at(kWanted, -100), {at(frame(2, kT + 2000), -106.1)}, Cause::Received},
      {"capture just below 6 dB", gateway(), at(kWanted, -100), {at(frame(2, kT + 2000), -105.9)}, Cause::Collision},
      {"two interferers summed (6.99 dB each, 3.98 together)",
       gateway(),
       at(kWanted, -100),
       {at(frame(2, kT + 2000), -106.99), at(frame(3, kT + 3000), -106.99)},
       Cause::Collision},
      {"two interferers summed, 6.1 dB together",
       gateway(),
       at(kWanted, -100),
       {at(frame(2, kT + 2000), -109.12), at(frame(3, kT + 3000), -109.12)},
       Cause::Received},
      {"hit during the preamble's lock window", gateway(), at(kWanted, -100), {ending_near_lock(-500)},
       Cause::Collision},
      {"overlap only before the lock window", gateway(), at(kWanted, -100), {ending_near_lock(500)}, Cause::Received},
      {"single receiver locked on an earlier weaker frame", node(), at(kWanted, -100), {locked_first()},
       Cause::Collision},
      {"a concentrator demodulates it on another path", gateway(), at(kWanted, -100), {locked_first()},
       Cause::Received},
      {"SF7 against SF8 at the threshold's edge (-8 dB), inside", gateway(), at(kWanted, -100),
       {at(frame(2, kT + 2000, 8), -92.1)}, Cause::Received},
      {"SF7 against SF8 beyond the threshold", gateway(), at(kWanted, -100), {at(frame(2, kT + 2000, 8), -91.9)},
       Cause::Collision},
      {"SF12 against SF7 (-25 dB), inside", gateway(), at(frame(1, kT, 12), -100), {at(frame(2, kT + 2000), -75.1)},
       Cause::Received},
      {"SF12 against SF7 beyond", gateway(), at(frame(1, kT, 12), -100), {at(frame(2, kT + 2000), -74.9)},
       Cause::Collision},
      {"capture off: a much weaker overlap destroys it", no_capture(), at(kWanted, -100),
       {at(frame(2, kT + 2000), -130)}, Cause::Collision},
      {"capture off: other SF does not", no_capture(), at(kWanted, -100), {at(frame(2, kT + 2000, 9), -100)},
       Cause::Received},
      {"opposite IQ polarity does not interfere", gateway(), at(kWanted, -100),
       {at(frame(2, kT + 2000, 7, kCh0, true), -90)}, Cause::Received},
      {"another channel does not interfere", gateway(), at(kWanted, -100), {at(frame(2, kT + 2000, 7, kCh1), -90)},
       Cause::Received},
      {"one frame more than the SX1301's 8 paths", gateway(), at(kWanted, -100), eight_busy(), Cause::NoDemodulator},
      {"the same on an SX1302 (16 paths)", gateway(sim::Concentrator::Sx1302), at(kWanted, -100), eight_busy(),
       Cause::Received},
      {"a path still busy 1 µs into the frame", gateway(), at(kWanted, -100), eight_busy(20001),
       Cause::NoDemodulator},
      {"a path freed as the frame begins", gateway(), at(kWanted, -100), eight_busy(20000), Cause::Received},
      {"uplink while the gateway transmits", sending(kT + 50000, kT + 400000), at(kWanted, -100), {},
       Cause::GatewayTransmitting},
      {"the gateway's transmission over before it", sending(kT - 400000, kT), at(kWanted, -100), {},
       Cause::Received},
  };
}

TEST(AirPhysics, ReceptionRules) {
  for (const Case& c : cases()) {
    sim::Reception r = sim::receive(c.wanted, c.others, c.rx);
    EXPECT_EQ(sim::cause_name(r.cause), std::string(sim::cause_name(c.expect))) << c.name;
    if (r.cause == Cause::Collision) {
      EXPECT_NE(r.by, 0u) << c.name;
    }
  }
}

TEST(AirPhysics, PropagationFigures) {
  sim::Propagation p;
  p.sigma_db = 0;
  EXPECT_DOUBLE_EQ(p.mean_loss_db(40), 127.41);
  EXPECT_NEAR(p.mean_loss_db(400), 127.41 + 20.8, 1e-9);
  EXPECT_DOUBLE_EQ(p.mean_loss_db(10), 127.41);
  // Shadowing: fixed per link, symmetric, and distributed N(0, sigma).
  sim::Propagation s;
  EXPECT_EQ(s.shadowing_db(3, 9), s.shadowing_db(9, 3));
  EXPECT_EQ(s.shadowing_db(3, 9), s.shadowing_db(3, 9));
  double sum = 0, sq = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    double x = s.shadowing_db(1000000, static_cast<uint64_t>(i));
    sum += x;
    sq += x * x;
  }
  double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  // Standard error of the mean: 3.57 / sqrt(20000) = 0.025 dB.
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(sd, 3.57, 0.1);
  sim::Propagation other = s;
  other.seed = 2;
  EXPECT_NE(other.shadowing_db(3, 9), s.shadowing_db(3, 9));
}

TEST(AirPhysics, ThresholdTable) {
  EXPECT_EQ(sim::sir_threshold_db(9, 9), sim::kCaptureDb);
  EXPECT_EQ(sim::sir_threshold_db(7, 8), -8);
  EXPECT_EQ(sim::sir_threshold_db(12, 7), -25);
  EXPECT_EQ(sim::sir_threshold_db(10, 11), -17);
  EXPECT_EQ(sim::demodulation_paths(sim::Concentrator::Sx1301), 8u);
  EXPECT_EQ(sim::demodulation_paths(sim::Concentrator::Sx1302), 16u);
}

}  // namespace
