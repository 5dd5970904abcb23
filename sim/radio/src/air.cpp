#include "sim/air.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "sim/pcapng.h"
#include "support/write_file.h"

namespace sim {

double lora_symbol_us(uint8_t sf, uint32_t bw_hz) { return std::ldexp(1e6, sf) / bw_hz; }

bool lora_ldro_required(uint8_t sf, uint32_t bw_hz) { return lora_symbol_us(sf, bw_hz) > 16000.0; }

usec lora_airtime_us(uint8_t sf, uint32_t bw_hz, uint8_t cr, uint16_t preamble, size_t payload_len, bool crc,
                     bool implicit_header, bool ldro) {
  // Semtech AN1200.13: T = (n_preamble + 4.25 + n_payload) * T_sym with
  // n_payload = 8 + max(ceil((8 PL - 4 SF + 28 + 16 CRC - 20 IH) / (4 (SF - 2 DE))) * CR, 0).
  double ts = lora_symbol_us(sf, bw_hz);
  double num = 8.0 * static_cast<double>(payload_len) - 4.0 * sf + 28 + (crc ? 16 : 0) - (implicit_header ? 20 : 0);
  double den = 4.0 * (sf - (ldro ? 2 : 0));
  double n_payload = 8 + std::max(std::ceil(num / den) * cr, 0.0);
  double t = (preamble + 4.25 + n_payload) * ts;
  return static_cast<usec>(std::llround(t));
}

bool air_hears(const AirRxSettings& rx, const AirFrame& f) {
  if (rx.sf != f.sf || rx.bw_hz != f.bw_hz || rx.iq_inverted != f.iq_inverted || rx.sync_word != f.sync_word)
    return false;
  if (rx.implicit_header != f.implicit_header || rx.ldro != f.ldro) return false;
  if (rx.implicit_header && rx.cr != f.cr) return false;
  // The two sides synthesise their carriers independently (steps of
  // 32 MHz / 2^19): a quarter of the bandwidth is the capture range.
  int64_t df = static_cast<int64_t>(rx.freq_hz) - static_cast<int64_t>(f.freq_hz);
  if (df < 0) df = -df;
  return 4 * df <= static_cast<int64_t>(f.bw_hz);
}

Air::Air(Board& board) : m_board(board) {
  m_board.on_power_loss([this](PowerEnd) { power_gone(); });
}

Air::~Air() { close_log(); }

void Air::attach(AirStation* s) {
  if (std::find(m_stations.begin(), m_stations.end(), s) == m_stations.end()) m_stations.push_back(s);
}

void Air::detach(AirStation* s) {
  m_stations.erase(std::remove(m_stations.begin(), m_stations.end(), s), m_stations.end());
}

AirFrame* Air::find(uint64_t id, State** st) {
  for (size_t i = 0; i < m_frames.size(); ++i)
    if (m_frames[i].id == id) {
      if (st) *st = &m_state[i];
      return &m_frames[i];
    }
  return nullptr;
}

uint64_t Air::transmit(AirFrame f) {
  f.id = m_next_id++;
  if (f.t_us < m_board.now()) f.t_us = m_board.now();
  if (f.airtime_us == 0)
    f.airtime_us = lora_airtime_us(f.sf, f.bw_hz, f.cr, f.preamble, f.phy.size(), f.crc, f.implicit_header, f.ldro);
  f.heard = false;
  f.truncated = false;
  // Kept in the order of start times; equal starts in the order sent.
  auto pos =
      std::upper_bound(m_frames.begin(), m_frames.end(), f.t_us, [](usec t, const AirFrame& x) { return t < x.t_us; });
  size_t idx = static_cast<size_t>(pos - m_frames.begin());
  m_frames.insert(pos, f);
  m_state.insert(m_state.begin() + static_cast<long>(idx), State{});
  uint64_t id = f.id;
  if (f.t_us <= m_board.now())
    start(id);
  else
    m_board.at(f.t_us, [this, id] { start(id); });
  return id;
}

void Air::start(uint64_t id) {
  State* st = nullptr;
  AirFrame* f = find(id, &st);
  if (!f || st->started) return;
  st->started = true;
  st->end_event = m_board.at(f->t_us + f->airtime_us, [this, id] { end(id); });
  AirFrame copy = *f;  // stations may send frames of their own from here
  std::vector<AirStation*> stations = m_stations;
  for (AirStation* s : stations) s->on_frame_start(copy);
}

void Air::end(uint64_t id) {
  State* st = nullptr;
  AirFrame* f = find(id, &st);
  if (!f || st->ended) return;
  st->ended = true;
  AirFrame copy = *f;
  bool heard = false;
  std::vector<AirStation*> stations = m_stations;
  for (AirStation* s : stations) {
    bool took = s->on_frame_end(copy);
    if (s != copy.sender && took && !copy.truncated) heard = true;
  }
  f = find(id);
  if (f) f->heard = heard;
  flush_log();
}

void Air::cut(uint64_t id) {
  State* st = nullptr;
  AirFrame* f = find(id, &st);
  if (!f || st->ended) return;
  if (!st->started) {
    // Never went out: it is not on the air at all.
    size_t idx = static_cast<size_t>(f - m_frames.data());
    m_frames.erase(m_frames.begin() + static_cast<long>(idx));
    m_state.erase(m_state.begin() + static_cast<long>(idx));
    flush_log();
    return;
  }
  m_board.cancel(st->end_event);
  f->truncated = true;
  f->airtime_us = m_board.now() - f->t_us;
  end(id);
}

void Air::set_measured(uint64_t id, double rssi_dbm, double snr_db) {
  if (AirFrame* f = find(id)) {
    f->rssi_dbm = rssi_dbm;
    f->snr_db = snr_db;
  }
}

void Air::power_gone() {
  for (size_t i = 0; i < m_frames.size();) {
    State& st = m_state[i];
    AirFrame& f = m_frames[i];
    if (st.ended) {
      ++i;
      continue;
    }
    if (f.dir == AirDir::Up && !st.started) {  // never went out
      m_frames.erase(m_frames.begin() + static_cast<long>(i));
      m_state.erase(m_state.begin() + static_cast<long>(i));
      continue;
    }
    if (st.started) m_board.cancel(st.end_event);
    if (f.dir == AirDir::Up) {
      f.truncated = true;
      f.airtime_us = m_board.now() - f.t_us;
    }
    f.heard = false;
    st.started = st.ended = true;
    ++i;
  }
  flush_log();
}

std::vector<const AirFrame*> Air::on_air() const {
  std::vector<const AirFrame*> out;
  for (size_t i = 0; i < m_frames.size(); ++i)
    if (m_state[i].started && !m_state[i].ended) out.push_back(&m_frames[i]);
  return out;
}

bool Air::open_log(const std::string& path, std::string* error) {
  close_log();
  m_log_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  m_log_path = path;
  if (m_log_fd < 0) {
    if (error) *error = "cannot open frame log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Air::open_pcap(const std::string& path, int64_t epoch_us, std::string* error) {
  if (m_pcap_fd >= 0) ::close(m_pcap_fd);
  // Appended to with one write a frame, so that every process of the run
  // (the forked power-ups) adds whole blocks.
  m_pcap_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  m_pcap_path = path;
  const std::vector<uint8_t> head = pcapng_preamble();
  if (m_pcap_fd < 0 || ::write(m_pcap_fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    if (error) *error = "cannot write capture " + path + ": " + std::strerror(errno);
    if (m_pcap_fd >= 0) ::close(m_pcap_fd);
    m_pcap_fd = -1;
    return false;
  }
  m_pcap_epoch_us = epoch_us;
  return true;
}

void Air::close_log() {
  if (m_log_fd >= 0) ::close(m_log_fd);
  m_log_fd = -1;
  if (m_pcap_fd >= 0) ::close(m_pcap_fd);
  m_pcap_fd = -1;
}

std::string Air::log_line(const AirFrame& f) {
  static const char* hex = "0123456789abcdef";
  std::string phy;
  for (uint8_t b : f.phy) {
    phy += hex[b >> 4];
    phy += hex[b & 15];
  }
  nlohmann::ordered_json j;
  j["t_us"] = f.t_us;
  j["airtime_us"] = f.airtime_us;
  j["dir"] = f.dir == AirDir::Up ? "up" : "down";
  j["heard"] = f.heard;
  j["freq_hz"] = f.freq_hz;
  j["sf"] = f.sf;
  j["bw_hz"] = f.bw_hz;
  j["cr"] = f.cr;
  j["iq_inverted"] = f.iq_inverted;
  j["sync_word"] = f.sync_word;
  j["crc"] = f.crc;
  j["preamble"] = f.preamble;
  j["power_dbm"] = f.power_dbm;
  j["rssi_dbm"] = f.rssi_dbm;  // as its receiver measures it
  j["snr_db"] = f.snr_db;
  j["phy"] = phy;
  if (f.truncated) j["truncated"] = true;
  return j.dump() + "\n";
}

void Air::flush_log() {
  // A frame is written once it has ended and every frame that began before
  // it has been written.
  for (size_t i = 0; i < m_frames.size(); ++i) {
    if (m_state[i].logged) continue;
    if (!m_state[i].ended) break;
    m_state[i].logged = true;
    const AirFrame& f = m_frames[i];
    if (m_pcap_fd >= 0) {
      std::vector<uint8_t> packet = loratap_v0_header(f);
      packet.insert(packet.end(), f.phy.begin(), f.phy.end());
      std::vector<uint8_t> b =
          pcapng_packet(m_pcap_epoch_us + static_cast<int64_t>(f.t_us), packet, capture_comment(f));
      std::string why;
      if (!support::write_all(m_pcap_fd, b.data(), b.size(), m_pcap_path, &why))
        fprintf(stderr, "zarvik-sim: %s (the frame at %.6f s is missing from it)\n", why.c_str(), f.t_us / 1e6);
    }
    if (m_log_fd < 0) continue;
    std::string line = log_line(f);
    std::string why;
    if (!support::write_all(m_log_fd, line.data(), line.size(), m_log_path, &why))
      fprintf(stderr, "zarvik-sim: %s (the frame at %.6f s is missing from it)\n", why.c_str(), f.t_us / 1e6);
  }
}

}  // namespace sim
