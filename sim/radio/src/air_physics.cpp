#include "sim/air_physics.h"

#include <algorithm>
#include <cmath>

#include "sim/air.h"

namespace sim {

namespace {

uint64_t mix64(uint64_t z) {
  // SplitMix64's finaliser.
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double unit(uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0; }

double bw_penalty_db(uint32_t bw_hz) { return 10.0 * std::log10(static_cast<double>(bw_hz) / 125000.0); }

size_t sf_index(uint8_t sf) { return sf < 7 ? 0 : sf > 12 ? 5 : static_cast<size_t>(sf - 7); }

double to_mw(double dbm) { return std::pow(10.0, dbm / 10.0); }
double to_dbm(double mw) { return 10.0 * std::log10(mw); }

}  // namespace

double distance_m(const Point& a, const Point& b) {
  double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double Propagation::mean_loss_db(double d_m) const {
  return pl_d0_db + 10.0 * exponent * std::log10(std::max(d_m, d0_m) / d0_m);
}

double Propagation::shadowing_db(uint64_t a, uint64_t b) const {
  if (sigma_db <= 0) return 0;
  if (a > b) std::swap(a, b);
  uint64_t h = mix64(mix64(mix64(seed) ^ a) ^ (b * 0xD6E8FEB86659FD93ull));
  // Box-Muller from two independent uniforms of the link's hash.
  double u1 = unit(h), u2 = unit(mix64(h));
  return sigma_db * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

unsigned demodulation_paths(Concentrator c) { return c == Concentrator::Sx1302 ? 16 : 8; }

const char* concentrator_name(Concentrator c) { return c == Concentrator::Sx1302 ? "sx1302" : "sx1301"; }

double sx1276_sensitivity_dbm(uint8_t sf, uint32_t bw_hz) {
  // SX1276 datasheet, Table 10 (band 1, 125 kHz): SF7..SF12.
  static const double t[6] = {-123.0, -126.0, -129.0, -132.0, -134.5, -137.0};
  return t[sf_index(sf)] + bw_penalty_db(bw_hz);
}

double concentrator_sensitivity_dbm(Concentrator c, uint8_t sf, uint32_t bw_hz) {
  // SX1301 datasheet, Table 3 (125 kHz): SF7..SF12. The SX1302's datasheet
  // gives figures within 1 dB of these; the SX1301's are used for both.
  (void)c;
  static const double t[6] = {-126.5, -129.0, -131.5, -134.0, -136.5, -139.5};
  return t[sf_index(sf)] + bw_penalty_db(bw_hz);
}

double noise_floor_dbm(uint32_t bw_hz) { return -174.0 + 10.0 * std::log10(static_cast<double>(bw_hz)) + 6.0; }

double sir_threshold_db(uint8_t wanted_sf, uint8_t interferer_sf) {
  if (wanted_sf == interferer_sf) return kCaptureDb;
  // Croce et al. 2018, Table II: rows the wanted SF7..12, columns the
  // interferer's SF7..12 (the diagonal, 1 dB there, is replaced by kCaptureDb).
  static const double t[6][6] = {{1, -8, -9, -9, -9, -9},       {-11, 1, -11, -12, -13, -13},
                                 {-15, -13, 1, -13, -14, -15},  {-19, -18, -17, 1, -17, -18},
                                 {-22, -22, -21, -20, 1, -20},  {-25, -25, -25, -24, -23, 1}};
  return t[sf_index(wanted_sf)][sf_index(interferer_sf)];
}

const char* cause_name(Cause c) {
  switch (c) {
    case Cause::Received:
      return "received";
    case Cause::BelowSensitivity:
      return "below_sensitivity";
    case Cause::Collision:
      return "collision";
    case Cause::NoDemodulator:
      return "no_demodulator";
    case Cause::GatewayTransmitting:
      return "gateway_transmitting";
  }
  return "?";
}

usec Emission::lock_until_us() const {
  return start_us + static_cast<usec>(std::llround((preamble + 4.25) * lora_symbol_us(sf, bw_hz)));
}

usec Emission::lock_from_us() const {
  double from = std::max(0.0, preamble + 4.25 - kLockSymbols);
  return start_us + static_cast<usec>(std::llround(from * lora_symbol_us(sf, bw_hz)));
}

double Receiver::sensitivity_dbm(uint8_t sf, uint32_t bw_hz) const {
  return gateway ? concentrator_sensitivity_dbm(concentrator, sf, bw_hz) : sx1276_sensitivity_dbm(sf, bw_hz);
}

bool same_channel(uint32_t a_hz, uint32_t b_hz, uint32_t bw_hz) {
  int64_t df = static_cast<int64_t>(a_hz) - static_cast<int64_t>(b_hz);
  if (df < 0) df = -df;
  return 4 * df <= static_cast<int64_t>(bw_hz);
}

namespace {

bool earlier(const Emission& a, const Emission& b) {
  return a.start_us != b.start_us ? a.start_us < b.start_us : a.id < b.id;
}

bool deaf(const Receiver& rx, const Emission& f) {
  for (const auto& [from, until] : rx.transmitting)
    if (f.overlaps(from, until)) return true;
  return false;
}

// The receiver detects this frame's preamble: its polarity, above
// sensitivity, not while it sends.
bool detects(const Receiver& rx, const Signal& s, bool iq) {
  return s.frame.iq_inverted == iq && s.rssi_dbm >= rx.sensitivity_dbm(s.frame.sf, s.frame.bw_hz) && !deaf(rx, s.frame);
}

}  // namespace

Reception receive(const Signal& wanted, const std::vector<Signal>& others, const Receiver& rx) {
  const Emission& w = wanted.frame;
  Reception r;
  r.rssi_dbm = wanted.rssi_dbm;
  r.snr_db = wanted.rssi_dbm - noise_floor_dbm(w.bw_hz);
  if (deaf(rx, w)) {
    r.cause = Cause::GatewayTransmitting;
    return r;
  }
  if (wanted.rssi_dbm < rx.sensitivity_dbm(w.sf, w.bw_hz)) {
    r.cause = Cause::BelowSensitivity;
    return r;
  }
  // Demodulation paths: each frame detected takes a free one from its
  // preamble to its end, in the order the preambles begin.
  if (rx.gateway) {
    std::vector<const Signal*> before;
    for (const Signal& s : others)
      if (s.frame.id != w.id && earlier(s.frame, w) && detects(rx, s, w.iq_inverted)) before.push_back(&s);
    std::sort(before.begin(), before.end(), [](const Signal* a, const Signal* b) { return earlier(a->frame, b->frame); });
    std::vector<usec> busy_until;
    const unsigned paths = demodulation_paths(rx.concentrator);
    auto take = [&](const Emission& f) {
      busy_until.erase(std::remove_if(busy_until.begin(), busy_until.end(), [&](usec u) { return u <= f.start_us; }),
                       busy_until.end());
      if (busy_until.size() >= paths) return false;
      busy_until.push_back(f.end_us());
      return true;
    };
    for (const Signal* s : before) take(s->frame);
    if (!take(w)) {
      r.cause = Cause::NoDemodulator;
      return r;
    }
  }
  // Interference on the channel, polarity by polarity: what overlaps the
  // frame after its lock window opens, summed per spreading factor.
  double same_mw = 0;
  uint64_t same_by = 0;
  double cross_mw[6] = {};
  uint64_t cross_by[6] = {};
  for (const Signal& s : others) {
    const Emission& f = s.frame;
    if (f.id == w.id || f.iq_inverted != w.iq_inverted || !same_channel(f.freq_hz, w.freq_hz, w.bw_hz)) continue;
    if (!f.overlaps(w.start_us, w.end_us())) continue;
    if (f.sf == w.sf && f.bw_hz == w.bw_hz) {
      if (!rx.capture) {
        r.cause = Cause::Collision;
        r.by = f.id;
        return r;
      }
      // One receiver locks on the first preamble it detects: a frame that
      // began before this one and was locked before it began keeps it.
      if (!rx.gateway && earlier(f, w) && f.lock_until_us() <= w.start_us && f.end_us() > w.lock_from_us() &&
          detects(rx, s, w.iq_inverted)) {
        r.cause = Cause::Collision;
        r.by = f.id;
        return r;
      }
      // Over before the lock window: the preamble still locks after it.
      if (f.end_us() <= w.lock_from_us()) continue;
      same_mw += to_mw(s.rssi_dbm);
      if (!same_by) same_by = f.id;
    } else {
      size_t k = sf_index(f.sf);
      cross_mw[k] += to_mw(s.rssi_dbm);
      if (!cross_by[k]) cross_by[k] = f.id;
    }
  }
  if (same_mw > 0 && wanted.rssi_dbm - to_dbm(same_mw) < kCaptureDb) {
    r.cause = Cause::Collision;
    r.by = same_by;
    return r;
  }
  for (size_t k = 0; k < 6; ++k)
    if (cross_mw[k] > 0 && wanted.rssi_dbm - to_dbm(cross_mw[k]) < sir_threshold_db(w.sf, static_cast<uint8_t>(7 + k))) {
      r.cause = Cause::Collision;
      r.by = cross_by[k];
      return r;
    }
  return r;
}

}  // namespace sim
