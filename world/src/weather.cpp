#include "world/weather.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "world/living.h"

namespace world {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr int64_t kDayUs = 86400ll * 1000000;

// Aguiar, Collares-Pereira and Conde (1988), the library's ten matrices with
// each one's range of Kt. Where the published tables' transcriptions
// disagree (three independent ones were compared), the value two of them
// share is taken; see docs/energy.md.
const std::array<TransitionMatrix, 10> kLibrary = {{
    {0.00, 0.30, 0.031, 0.705,
      {{0.229, 0.333, 0.208, 0.042, 0.083, 0.042, 0.042, 0.021, 0.000, 0.000},
       {0.167, 0.319, 0.194, 0.139, 0.097, 0.028, 0.042, 0.000, 0.014, 0.000},
       {0.250, 0.250, 0.091, 0.136, 0.091, 0.046, 0.046, 0.023, 0.068, 0.000},
       {0.158, 0.237, 0.158, 0.263, 0.026, 0.053, 0.079, 0.026, 0.000, 0.000},
       {0.211, 0.053, 0.211, 0.158, 0.053, 0.053, 0.158, 0.105, 0.000, 0.000},
       {0.125, 0.125, 0.250, 0.188, 0.063, 0.125, 0.000, 0.125, 0.000, 0.000},
       {0.040, 0.240, 0.080, 0.120, 0.080, 0.080, 0.120, 0.120, 0.080, 0.040},
       {0.000, 0.250, 0.000, 0.125, 0.000, 0.125, 0.125, 0.250, 0.063, 0.063},
       {0.000, 0.250, 0.000, 0.125, 0.250, 0.000, 0.250, 0.000, 0.000, 0.125},
       {0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.500, 0.250, 0.000, 0.250}}},
    {0.30, 0.35, 0.058, 0.694,
      {{0.000, 0.000, 0.091, 0.000, 0.364, 0.091, 0.182, 0.000, 0.273, 0.000},
       {0.118, 0.118, 0.176, 0.118, 0.059, 0.118, 0.176, 0.059, 0.059, 0.000},
       {0.067, 0.267, 0.067, 0.200, 0.067, 0.000, 0.133, 0.133, 0.000, 0.067},
       {0.118, 0.235, 0.000, 0.235, 0.059, 0.176, 0.118, 0.000, 0.059, 0.000},
       {0.077, 0.154, 0.308, 0.077, 0.154, 0.077, 0.000, 0.077, 0.077, 0.000},
       {0.083, 0.000, 0.167, 0.250, 0.083, 0.167, 0.000, 0.083, 0.167, 0.000},
       {0.222, 0.222, 0.000, 0.111, 0.111, 0.000, 0.111, 0.222, 0.000, 0.000},
       {0.091, 0.182, 0.273, 0.000, 0.091, 0.273, 0.000, 0.091, 0.000, 0.000},
       {0.111, 0.111, 0.111, 0.222, 0.000, 0.000, 0.000, 0.222, 0.111, 0.111},
       {0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.500, 0.000, 0.000, 0.500}}},
    {0.35, 0.40, 0.051, 0.753,
      {{0.206, 0.088, 0.176, 0.176, 0.088, 0.029, 0.176, 0.029, 0.029, 0.000},
       {0.120, 0.100, 0.140, 0.160, 0.120, 0.220, 0.100, 0.000, 0.020, 0.020},
       {0.077, 0.123, 0.185, 0.123, 0.077, 0.139, 0.092, 0.123, 0.061, 0.000},
       {0.048, 0.111, 0.095, 0.206, 0.206, 0.190, 0.095, 0.048, 0.000, 0.000},
       {0.059, 0.137, 0.118, 0.137, 0.098, 0.118, 0.118, 0.157, 0.059, 0.000},
       {0.014, 0.097, 0.139, 0.153, 0.125, 0.139, 0.208, 0.056, 0.042, 0.028},
       {0.073, 0.101, 0.116, 0.145, 0.087, 0.159, 0.203, 0.087, 0.029, 0.000},
       {0.019, 0.037, 0.111, 0.056, 0.074, 0.111, 0.185, 0.296, 0.074, 0.037},
       {0.035, 0.069, 0.035, 0.000, 0.035, 0.103, 0.172, 0.138, 0.379, 0.035},
       {0.000, 0.167, 0.167, 0.000, 0.167, 0.000, 0.000, 0.333, 0.000, 0.167}}},
    {0.40, 0.45, 0.052, 0.753,
      {{0.167, 0.167, 0.167, 0.000, 0.083, 0.125, 0.000, 0.167, 0.125, 0.000},
       {0.117, 0.117, 0.150, 0.117, 0.083, 0.117, 0.200, 0.067, 0.017, 0.017},
       {0.049, 0.085, 0.134, 0.158, 0.098, 0.110, 0.134, 0.134, 0.061, 0.037},
       {0.039, 0.090, 0.141, 0.141, 0.167, 0.141, 0.090, 0.141, 0.039, 0.013},
       {0.009, 0.139, 0.074, 0.093, 0.194, 0.139, 0.167, 0.093, 0.074, 0.019},
       {0.036, 0.018, 0.117, 0.099, 0.144, 0.180, 0.180, 0.117, 0.072, 0.036},
       {0.000, 0.046, 0.061, 0.061, 0.136, 0.159, 0.273, 0.167, 0.098, 0.000},
       {0.016, 0.056, 0.080, 0.128, 0.104, 0.080, 0.160, 0.208, 0.136, 0.032},
       {0.011, 0.053, 0.021, 0.043, 0.128, 0.096, 0.074, 0.223, 0.277, 0.074},
       {0.000, 0.074, 0.037, 0.000, 0.074, 0.074, 0.074, 0.074, 0.333, 0.259}}},
    {0.45, 0.50, 0.028, 0.807,
      {{0.120, 0.200, 0.160, 0.120, 0.120, 0.120, 0.080, 0.000, 0.040, 0.040},
       {0.100, 0.080, 0.120, 0.140, 0.140, 0.200, 0.180, 0.040, 0.000, 0.000},
       {0.046, 0.114, 0.068, 0.171, 0.125, 0.171, 0.080, 0.159, 0.057, 0.011},
       {0.015, 0.061, 0.084, 0.099, 0.191, 0.153, 0.153, 0.115, 0.115, 0.015},
       {0.024, 0.030, 0.098, 0.098, 0.165, 0.195, 0.195, 0.140, 0.043, 0.012},
       {0.015, 0.026, 0.062, 0.124, 0.144, 0.170, 0.170, 0.222, 0.062, 0.005},
       {0.000, 0.013, 0.045, 0.108, 0.112, 0.175, 0.188, 0.224, 0.117, 0.018},
       {0.008, 0.023, 0.054, 0.066, 0.093, 0.125, 0.191, 0.253, 0.183, 0.004},
       {0.006, 0.022, 0.061, 0.033, 0.067, 0.083, 0.139, 0.222, 0.322, 0.044},
       {0.000, 0.046, 0.091, 0.091, 0.046, 0.046, 0.136, 0.091, 0.273, 0.182}}},
    {0.50, 0.55, 0.053, 0.856,
      {{0.250, 0.179, 0.107, 0.107, 0.143, 0.071, 0.107, 0.036, 0.000, 0.000},
       {0.133, 0.022, 0.089, 0.111, 0.156, 0.178, 0.111, 0.133, 0.067, 0.000},
       {0.064, 0.048, 0.143, 0.048, 0.175, 0.143, 0.206, 0.095, 0.079, 0.000},
       {0.000, 0.022, 0.078, 0.111, 0.156, 0.156, 0.244, 0.167, 0.044, 0.022},
       {0.016, 0.027, 0.037, 0.069, 0.160, 0.219, 0.230, 0.160, 0.075, 0.005},
       {0.013, 0.025, 0.030, 0.093, 0.144, 0.202, 0.215, 0.219, 0.055, 0.004},
       {0.006, 0.041, 0.035, 0.064, 0.090, 0.180, 0.337, 0.192, 0.049, 0.006},
       {0.012, 0.021, 0.029, 0.035, 0.132, 0.123, 0.184, 0.371, 0.082, 0.012},
       {0.008, 0.016, 0.016, 0.024, 0.071, 0.103, 0.159, 0.270, 0.309, 0.024},
       {0.000, 0.000, 0.000, 0.000, 0.059, 0.000, 0.059, 0.294, 0.412, 0.176}}},
    {0.55, 0.60, 0.044, 0.818,
      {{0.217, 0.087, 0.000, 0.174, 0.130, 0.087, 0.087, 0.130, 0.087, 0.000},
       {0.026, 0.079, 0.132, 0.079, 0.026, 0.158, 0.158, 0.132, 0.158, 0.053},
       {0.020, 0.020, 0.020, 0.040, 0.160, 0.180, 0.160, 0.200, 0.100, 0.100},
       {0.025, 0.013, 0.038, 0.076, 0.076, 0.139, 0.139, 0.266, 0.215, 0.013},
       {0.030, 0.030, 0.050, 0.020, 0.091, 0.131, 0.162, 0.283, 0.131, 0.071},
       {0.006, 0.006, 0.013, 0.057, 0.057, 0.121, 0.204, 0.287, 0.185, 0.064},
       {0.004, 0.026, 0.037, 0.030, 0.093, 0.107, 0.193, 0.307, 0.167, 0.037},
       {0.011, 0.009, 0.014, 0.042, 0.041, 0.071, 0.152, 0.418, 0.203, 0.041},
       {0.012, 0.022, 0.022, 0.038, 0.019, 0.050, 0.113, 0.281, 0.360, 0.084},
       {0.008, 0.024, 0.039, 0.039, 0.063, 0.039, 0.118, 0.118, 0.284, 0.268}}},
    {0.60, 0.65, 0.085, 0.846,
      {{0.067, 0.133, 0.133, 0.067, 0.067, 0.200, 0.133, 0.133, 0.067, 0.000},
       {0.118, 0.059, 0.059, 0.059, 0.059, 0.118, 0.118, 0.235, 0.118, 0.059},
       {0.000, 0.024, 0.024, 0.049, 0.146, 0.073, 0.195, 0.244, 0.195, 0.049},
       {0.026, 0.000, 0.026, 0.026, 0.053, 0.184, 0.263, 0.184, 0.237, 0.000},
       {0.014, 0.000, 0.042, 0.056, 0.069, 0.097, 0.139, 0.306, 0.278, 0.000},
       {0.009, 0.009, 0.052, 0.069, 0.052, 0.112, 0.215, 0.285, 0.138, 0.060},
       {0.009, 0.009, 0.026, 0.017, 0.094, 0.099, 0.232, 0.283, 0.210, 0.021},
       {0.010, 0.014, 0.016, 0.019, 0.027, 0.062, 0.163, 0.467, 0.202, 0.019},
       {0.004, 0.007, 0.031, 0.017, 0.033, 0.050, 0.086, 0.252, 0.469, 0.050},
       {0.000, 0.000, 0.015, 0.046, 0.031, 0.046, 0.077, 0.123, 0.446, 0.215}}},
    {0.65, 0.70, 0.010, 0.842,
      {{0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 1.000, 0.000},
       {0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 1.000, 0.000},
       {0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.250, 0.250, 0.500, 0.000},
       {0.000, 0.000, 0.000, 0.000, 0.250, 0.000, 0.000, 0.375, 0.250, 0.125},
       {0.000, 0.000, 0.000, 0.083, 0.000, 0.167, 0.167, 0.250, 0.333, 0.000},
       {0.000, 0.000, 0.042, 0.042, 0.042, 0.083, 0.083, 0.292, 0.292, 0.125},
       {0.000, 0.000, 0.032, 0.000, 0.000, 0.032, 0.129, 0.387, 0.355, 0.065},
       {0.000, 0.000, 0.000, 0.038, 0.038, 0.075, 0.047, 0.340, 0.415, 0.047},
       {0.004, 0.004, 0.007, 0.007, 0.011, 0.030, 0.052, 0.141, 0.654, 0.089},
       {0.000, 0.000, 0.000, 0.000, 0.061, 0.061, 0.030, 0.030, 0.349, 0.470}}},
    {0.70, 1.00, 0.319, 0.865,
      {{0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 1.000, 0.000},
       {0.100, 0.100, 0.100, 0.100, 0.100, 0.100, 0.100, 0.100, 0.100, 0.100},
       {0.000, 0.000, 0.000, 0.250, 0.000, 0.000, 0.000, 0.500, 0.250, 0.000},
       {0.000, 0.000, 0.143, 0.143, 0.000, 0.143, 0.143, 0.429, 0.000, 0.000},
       {0.000, 0.000, 0.000, 0.200, 0.000, 0.000, 0.200, 0.400, 0.200, 0.000},
       {0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.222, 0.444, 0.333, 0.000},
       {0.000, 0.000, 0.000, 0.000, 0.080, 0.080, 0.080, 0.480, 0.240, 0.040},
       {0.000, 0.000, 0.027, 0.009, 0.027, 0.018, 0.135, 0.523, 0.252, 0.009},
       {0.000, 0.000, 0.000, 0.022, 0.000, 0.043, 0.043, 0.326, 0.511, 0.054},
       {0.000, 0.000, 0.000, 0.143, 0.000, 0.000, 0.000, 0.143, 0.714, 0.000}}},
}};

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A number in (0, 1) for draw `n` of day `day` under `seed`.
double uniform(uint64_t seed, int64_t day, uint64_t n) {
  uint64_t h = mix(mix(mix(seed) ^ static_cast<uint64_t>(day)) ^ n);
  return (static_cast<double>(h >> 11) + 0.5) / 9007199254740992.0;
}

// A standard normal number from two draws (Box-Muller).
double normal(uint64_t seed, int64_t day, uint64_t n) {
  double u1 = uniform(seed, day, n), u2 = uniform(seed, day, n + 1);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// The calendar month (0 to 11) and the day of the year (0 to 365) of a day since 1970-01-01.
void civil(int64_t day, int* month, int* yday) {
  using namespace std::chrono;
  const sys_days d{days{day}};
  const year_month_day ymd{d};
  *month = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  *yday = static_cast<int>((d - sys_days{ymd.year() / January / 1}).count());
}

}  // namespace

const std::array<TransitionMatrix, 10>& transition_library() { return kLibrary; }

const TransitionMatrix& transition_matrix(double kt) {
  for (const TransitionMatrix& m : kLibrary)
    if (kt <= m.ktMeanHi) return m;
  return kLibrary.back();
}

std::array<double, 12> default_monthly_kt(double latitudeDeg) {
  // |latitude|, then the mean clearness index of the darkest and of the
  // brightest month.
  struct Band {
    double lat, winter, summer;
  };
  static const Band kBands[] = {{0, 0.52, 0.52},    {15, 0.58, 0.55}, {30, 0.58, 0.65}, {45, 0.335, 0.485},
                                {55, 0.24, 0.44},   {65, 0.22, 0.42}, {90, 0.22, 0.42}};
  double a = std::fabs(latitudeDeg), winter = kBands[0].winter, summer = kBands[0].summer;
  for (size_t i = 1; i < sizeof kBands / sizeof kBands[0]; ++i) {
    if (a > kBands[i].lat) continue;
    double f = (a - kBands[i - 1].lat) / (kBands[i].lat - kBands[i - 1].lat);
    winter = kBands[i - 1].winter + f * (kBands[i].winter - kBands[i - 1].winter);
    summer = kBands[i - 1].summer + f * (kBands[i].summer - kBands[i - 1].summer);
    break;
  }
  std::array<double, 12> kt{};
  // Brightest about the summer solstice: 21 June north, 21 December south.
  const double peak = latitudeDeg >= 0 ? 5.67 : 11.67;
  for (int m = 0; m < 12; ++m) {
    double c = std::cos(2.0 * kPi * (m + 0.5 - peak) / 12.0);
    kt[m] = (winter + summer) / 2.0 + (summer - winter) / 2.0 * c;
  }
  return kt;
}

double temperature_range_share(double day_index) {
  // Overcast days' range about half a clear day's (Dai, Trenberth and Karl 1999).
  return 0.5 + 0.5 * std::clamp(day_index, 0.0, 1.0);
}

Sky::Sky(const SkyModel& model, double latitudeDeg, double longitudeDeg)
    : m_model(model), m_lat(latitudeDeg), m_lon(longitudeDeg) {}

int64_t Sky::solar_day(int64_t epoch_us) const {
  int64_t local = epoch_us + static_cast<int64_t>(m_lon / 15.0 * 3600e6);
  int64_t d = local / kDayUs;
  if (local % kDayUs < 0) --d;
  return d;
}

void Sky::prepare(int64_t epoch_us) const { daily_kt(solar_day(epoch_us)); }

double Sky::daily_kt(int64_t d) const {
  if (d < 0) d = 0;
  if (m_kt.empty()) m_kt.reserve(static_cast<size_t>(d) + 4000);
  while (static_cast<int64_t>(m_kt.size()) <= d) {
    int64_t n = static_cast<int64_t>(m_kt.size());
    int month = 0, yday = 0;
    civil(n, &month, &yday);
    const TransitionMatrix& m = transition_matrix(m_model.monthlyKt[static_cast<size_t>(month)]);
    // The first day follows a day at its month's mean.
    double yesterday = n == 0 ? m_model.monthlyKt[static_cast<size_t>(month)] : m_kt.back();
    double step = (m.ktMax - m.ktMin) / 10.0;
    int row = std::clamp(static_cast<int>(std::floor((yesterday - m.ktMin) / step)), 0, 9);
    double sum = 0;
    for (double p : m.p[row]) sum += p;
    double u = uniform(m_model.seed, n, 0) * sum, acc = 0;
    int col = 9;
    for (int j = 0; j < 10; ++j) {
      acc += m.p[row][j];
      if (u < acc) {
        col = j;
        break;
      }
    }
    m_kt.push_back(m.ktMin + (col + uniform(m_model.seed, n, 1)) * step);
  }
  return m_kt[static_cast<size_t>(d)];
}

double Sky::clear_kt(int64_t d) const {
  int month = 0, yday = 0;
  civil(d, &month, &yday);
  const double e0 = 1.0 + 0.033 * std::cos(2.0 * kPi * yday / 365.0);
  const int64_t midnight = d * kDayUs - static_cast<int64_t>(m_lon / 15.0 * 3600e6);
  double clear = 0, top = 0;
  for (int i = 0; i < 96; ++i) {
    SunPosition sun = sun_position(midnight + (i * 15 + 7) * 60ll * 1000000, m_lat, m_lon);
    if (sun.elevationDeg <= 0) continue;
    double s = std::sin(sun.elevationDeg * kRad), dni = clear_sky_dni(sun.elevationDeg);
    clear += dni * s + 0.1 * dni;  // the clear sky on a horizontal plane
    top += 1367.0 * e0 * s;
  }
  return top > 0 ? clear / top : 0.0;
}

double Sky::day_index(int64_t d) const { return day(d).index; }

double Sky::day_index_at(int64_t epoch_us) const {
  const int64_t d = solar_day(epoch_us);
  const int64_t midnight = d * kDayUs - static_cast<int64_t>(m_lon / 15.0 * 3600e6);
  const double f = static_cast<double>(epoch_us - midnight) / static_cast<double>(kDayUs);  // 0 to 1
  const double here = day(d).index;
  if (f < 0.5) return here + (0.5 - f) * (day(d - 1).index - here);
  return here + (f - 0.5) * (day(d + 1).index - here);
}

const Sky::Day& Sky::day(int64_t d) const {
  for (const Day& k : m_days)
    if (k.day == d) return k;
  Day& D = m_days[m_next];
  m_next = (m_next + 1) % m_days.size();
  D = Day();
  D.day = d;
  const double kt = daily_kt(d), ckt = clear_kt(d);
  D.index = ckt > 0 ? std::min(1.0, kt / ckt) : 1.0;
  // TAG: the hour's mean clearness index by the sun's height, and its
  // deviation, autoregressive of the first order, by the day's Kt.
  const double phi = 0.38 + 0.06 * std::cos(7.4 * kt - 2.5);
  const double lambda = -0.19 + 1.12 * kt + 0.24 * std::exp(-8.0 * kt);
  const double eta = 0.32 - 1.6 * (kt - 0.5) * (kt - 0.5);
  const double kappa = 0.19 + 2.27 * kt * kt - 2.51 * kt * kt * kt;
  const double A = 0.14 * std::exp(-20.0 * (kt - 0.35) * (kt - 0.35));
  const double B = 3.0 * (kt - 0.45) * (kt - 0.45) + 16.0 * std::pow(kt, 5);
  const int64_t midnight = d * kDayUs - static_cast<int64_t>(m_lon / 15.0 * 3600e6);
  double y = normal(m_model.seed, d, 100);  // the deviation before the first hour, stationary
  double weight = 0, weighted = 0;
  std::array<double, 24> w{};
  for (int h = 0; h < 24; ++h) {
    SunPosition sun = sun_position(midnight + (h * 60 + 30) * 60ll * 1000000, m_lat, m_lon);
    if (sun.elevationDeg <= 0) continue;
    const double s = std::sin(sun.elevationDeg * kRad);
    const double mean = std::max(0.01, lambda + eta * std::exp(-kappa / s));
    const double sigma = A * std::exp(B * (1.0 - s));
    const double ceiling = 0.88 * std::cos(kPi * (h + 0.5 - 12.0) / 30.0);
    double kth = mean;
    for (int k = 0; k < 8; ++k) {  // redrawn while outside (0, ceiling), as TAG does
      double next = phi * y + std::sqrt(1.0 - phi * phi) * normal(m_model.seed, d, 200 + 16 * h + 2 * k);
      kth = mean + sigma * next;
      if ((kth > 0 && kth < ceiling) || k == 7) {
        y = next;
        break;
      }
    }
    kth = std::clamp(kth, 0.01, std::max(0.01, ceiling));
    D.lit[h] = true;
    D.hour[h] = kth / mean;
    w[h] = clear_sky_dni(sun.elevationDeg) * (s + 0.1);
    weight += w[h];
    weighted += w[h] * D.hour[h];
  }
  // The day keeps its energy; a dark hour takes its nearest lit hour's factor.
  for (int h = 0; h < 24; ++h)
    if (D.lit[h]) D.hour[h] *= weight > 0 && weighted > 0 ? weight / weighted : 1.0;
  for (int h = 0; h < 24; ++h) {
    if (D.lit[h]) continue;
    int best = -1;
    for (int k = 0; k < 24; ++k)
      if (D.lit[k] && (best < 0 || std::abs(k - h) < std::abs(best - h))) best = k;
    D.hour[h] = best < 0 ? 1.0 : D.hour[best];
  }
  return D;
}

double Sky::clear_sky_index(int64_t epoch_us) const {
  const int64_t d = solar_day(epoch_us);
  const Day& D = day(d);
  const int64_t midnight = d * kDayUs - static_cast<int64_t>(m_lon / 15.0 * 3600e6);
  const double at = static_cast<double>(epoch_us - midnight) / 3600e6 - 0.5;  // hours from the first hour's middle
  const int lo = std::clamp(static_cast<int>(std::floor(at)), 0, 23), hi = std::min(23, lo + 1);
  const double f = std::clamp(at - lo, 0.0, 1.0);
  const double factor = D.hour[static_cast<size_t>(lo)] + f * (D.hour[static_cast<size_t>(hi)] - D.hour[static_cast<size_t>(lo)]);
  return std::clamp(D.index * factor, 0.0, 1.0);
}

}  // namespace world
