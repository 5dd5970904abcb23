// The physics of one air shared by many radios: where they stand and what a
// link loses (log-distance path loss with log-normal shadowing fixed per
// link), what each receiver can hear (sensitivity per spreading factor and
// bandwidth, a gateway concentrator's demodulation paths), and how frames
// that overlap in time decide each other's fate (same-SF capture with the
// preamble's lock, cross-SF rejection thresholds, half-duplex). Every
// reception is decided with its cause. The figures and their sources are
// listed in docs/fleet.md.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/time.h"

namespace sim {

struct Point {
  double x = 0, y = 0, z = 0;  // metres
};
double distance_m(const Point& a, const Point& b);

// Log-distance path loss with log-normal shadowing:
// PL(d) = PL(d0) + 10 n log10(d / d0) + X, X ~ N(0, sigma) drawn once per
// link from the seed (the same in both directions). Below d0 the loss is
// PL(d0). Defaults: Petäjäjärvi et al. (ITST 2015), Oulu, node on the ground.
struct Propagation {
  double pl_d0_db = 127.41;
  double d0_m = 40.0;
  double exponent = 2.08;
  double sigma_db = 3.57;
  uint64_t seed = 1;
  double mean_loss_db(double d_m) const;
  // The link's shadowing: a function of (seed, a, b) alone.
  double shadowing_db(uint64_t a, uint64_t b) const;
  double loss_db(const Point& from, const Point& to, uint64_t a, uint64_t b) const {
    return mean_loss_db(distance_m(from, to)) + shadowing_db(a, b);
  }
};

// A gateway's LoRa concentrator: how many frames it demodulates at once.
enum class Concentrator : uint8_t { Sx1301, Sx1302 };
unsigned demodulation_paths(Concentrator c);
const char* concentrator_name(Concentrator c);

// Lowest signal (dBm) that demodulates at this spreading factor; the
// tables are for 125 kHz, a wider channel raises them by 10 log10(bw / 125 kHz).
double sx1276_sensitivity_dbm(uint8_t sf, uint32_t bw_hz);
double concentrator_sensitivity_dbm(Concentrator c, uint8_t sf, uint32_t bw_hz);
// Thermal noise in the channel plus the receiver's noise figure (6 dB).
double noise_floor_dbm(uint32_t bw_hz);

// Same SF: the wanted frame must be this much stronger than the sum of what
// overlaps it (capture).
constexpr double kCaptureDb = 6.0;
// The last preamble symbols a receiver needs to lock on a frame.
constexpr double kLockSymbols = 5.0;
// Signal-to-interference ratio (dB) that a frame of `wanted_sf` needs against
// frames of `interferer_sf` (SF7..12): kCaptureDb on the same SF, the
// measured rejection thresholds of Croce et al. (IEEE Commun. Lett. 2018,
// Table II) across SFs.
double sir_threshold_db(uint8_t wanted_sf, uint8_t interferer_sf);

// What became of a frame at one receiver.
enum class Cause : uint8_t { Received, BelowSensitivity, Collision, NoDemodulator, GatewayTransmitting };
constexpr Cause kLossCauses[] = {Cause::BelowSensitivity, Cause::Collision, Cause::NoDemodulator,
                                 Cause::GatewayTransmitting};
const char* cause_name(Cause c);

// A frame on the shared air.
struct Emission {
  uint64_t id = 0;
  usec start_us = 0;  // the preamble begins
  usec airtime_us = 0;
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 125000;
  uint8_t sf = 7;
  bool iq_inverted = false;
  uint16_t preamble = 8;  // symbols as programmed (the modem adds 4.25)
  usec end_us() const { return start_us + airtime_us; }
  // The preamble's last kLockSymbols symbols: [lock_from, lock_until).
  usec lock_from_us() const;
  usec lock_until_us() const;
  bool overlaps(usec from, usec until) const { return start_us < until && from < end_us(); }
};

// A frame as one receiver gets it.
struct Signal {
  Emission frame;
  double rssi_dbm = 0;
};

struct Receiver {
  // A gateway's concentrator (paths and its sensitivity), or a node's SX1276
  // (one receiver, locked on the first frame it detects).
  bool gateway = true;
  Concentrator concentrator = Concentrator::Sx1301;
  // Off: any overlap on one channel and SF destroys both frames (ALOHA).
  bool capture = true;
  // The receiver's own transmissions [from, until): it hears nothing then.
  std::vector<std::pair<usec, usec>> transmitting;
  double sensitivity_dbm(uint8_t sf, uint32_t bw_hz) const;
};

struct Reception {
  Cause cause = Cause::Received;
  double rssi_dbm = 0, snr_db = 0;
  uint64_t by = 0;  // the frame that destroyed it (collision), 0: none
};

// Decides `wanted` at `rx` against every other frame that reaches it
// (`others`: those of the last seconds before it and all that overlap it,
// any channel, any polarity). Frames of the other IQ polarity do not
// interfere (docs/fleet.md).
Reception receive(const Signal& wanted, const std::vector<Signal>& others, const Receiver& rx);

// Two carriers on one channel: within a quarter of the bandwidth.
bool same_channel(uint32_t a_hz, uint32_t b_hz, uint32_t bw_hz);

}  // namespace sim
