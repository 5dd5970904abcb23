#include "sim/powerup.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Message types on the child-to-parent pipe; 16 and up are the handlers'.
constexpr uint8_t kMsgUart = 1;
constexpr uint8_t kMsgEnd = 2;
constexpr uint8_t kRequestBit = 0x80;  // in the header's flags byte

struct ChildLink {
  int to_parent = -1;
  int from_parent = -1;
  std::string uart_buf[2];
} g_child;

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Header: type, flags, then the payload's length (little-endian, 4 bytes).
void send_msg(uint8_t type, uint8_t flags, const std::string& payload) {
  uint8_t hdr[6] = {type, flags};
  uint32_t n = static_cast<uint32_t>(payload.size());
  memcpy(hdr + 2, &n, 4);
  if (!write_all(g_child.to_parent, hdr, sizeof hdr) || !write_all(g_child.to_parent, payload.data(), n)) _exit(120);
}

void flush_uart(unsigned u) {
  if (g_child.uart_buf[u].empty()) return;
  std::string m(1, static_cast<char>(u));
  m += g_child.uart_buf[u];
  g_child.uart_buf[u].clear();
  send_msg(kMsgUart, 0, m);
}

void flush_all() {
  flush_uart(0);
  flush_uart(1);
}

}  // namespace

namespace host {

bool in_powerup() { return g_child.to_parent >= 0; }

void post(uint8_t type, const std::string& payload) {
  flush_all();  // keeps the console in order with the message
  send_msg(type, 0, payload);
}

std::string request(uint8_t type, const std::string& payload) {
  flush_all();
  send_msg(type, kRequestBit, payload);
  uint32_t n = 0;
  if (!read_all(g_child.from_parent, &n, 4)) _exit(121);
  std::string reply(n, '\0');
  if (n && !read_all(g_child.from_parent, reply.data(), n)) _exit(121);
  return reply;
}

}  // namespace host

PowerUpResult PowerUpRunner::run(WakeReason why, const std::function<void()>& firmware,
                                 const std::function<void()>& setup) {
  PowerUpResult r;
  r.reason = why;
  r.start_us = m_board.now();
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) {
    perror("pipe");
    abort();
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    g_child.to_parent = up[1];
    g_child.from_parent = down[0];
    Board& b = m_board;
    for (unsigned u = 0; u < 2; ++u)
      b.uart(u).add_sink([u](usec, uint8_t byte) {
        std::string& buf = g_child.uart_buf[u];
        buf.push_back(static_cast<char>(byte));
        if (buf.size() >= 4096) flush_uart(u);
      });
    b.set_power_loss_handler([](PowerEnd how) {
      flush_all();
      send_msg(kMsgEnd, 0, std::string(1, static_cast<char>(how)));
      _exit(0);
    });
    if (setup) setup();
    b.power_on(why);
    usec limit = m_max_awake;
    b.after(limit, [&b] { b.lose_power(PowerEnd::Limit); });
    firmware();
    b.lose_power(PowerEnd::Returned);
  }
  close(up[1]);
  close(down[0]);
  bool ended = false;
  for (;;) {
    uint8_t hdr[6];
    if (!read_all(up[0], hdr, sizeof hdr)) break;
    uint32_t n;
    memcpy(&n, hdr + 2, 4);
    std::string payload(n, '\0');
    if (n && !read_all(up[0], payload.data(), n)) break;
    uint8_t type = hdr[0];
    if (type == kMsgUart && n >= 1) {
      unsigned u = static_cast<uint8_t>(payload[0]) & 1;
      std::string bytes = payload.substr(1);
      r.uart[u] += bytes;
      if (m_uart_fn) m_uart_fn(u, bytes);
    } else if (type == kMsgEnd && n == 1) {
      r.end = static_cast<PowerEnd>(payload[0]);
      ended = true;
    } else {
      auto it = m_handlers.find(type);
      std::string reply = it != m_handlers.end() ? it->second(payload) : std::string();
      if (hdr[1] & kRequestBit) {
        uint32_t rn = static_cast<uint32_t>(reply.size());
        write_all(down[1], &rn, 4);
        write_all(down[1], reply.data(), rn);
      }
    }
  }
  close(up[0]);
  close(down[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (!ended || r.exit_status != 0 || r.signal != 0) r.end = PowerEnd::Crash;
  r.awake_us = m_board.now() - r.start_us;
  return r;
}

}  // namespace sim
