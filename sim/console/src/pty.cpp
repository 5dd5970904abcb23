#include "sim/console/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/board.h"

namespace sim {

namespace {

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The terminal is read at most this often (wall time): pollers run on every
// paced wait, also the 1 µs ones of a polling loop.
constexpr int64_t kReadPeriodUs = 200;

}  // namespace

UartPty::~UartPty() { close(); }

bool UartPty::open(std::string* error) {
  close();
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) {
    if (error) *error = std::string("posix_openpt: ") + strerror(errno);
    return false;
  }
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    if (error) *error = std::string("pseudo-terminal set-up: ") + strerror(errno);
    ::close(m);
    return false;
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0 || !make_raw(s)) {
    if (error) *error = std::string(name) + ": " + strerror(errno);
    if (s >= 0) ::close(s);
    ::close(m);
    return false;
  }
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  m_master = m;
  m_slave = s;
  m_path = name;
  return true;
}

void UartPty::close() {
  if (m_master >= 0) ::close(m_master);
  if (m_slave >= 0) ::close(m_slave);
  m_master = m_slave = -1;
  m_pending.clear();
}

void UartPty::attach(Board& board, unsigned uart) {
  m_board = &board;
  m_uart = uart;
  board.uart(uart).add_sink([this](usec, uint8_t byte) {
    if (m_master < 0) return;
    // Nobody reading and the terminal full: the byte is lost, as on a wire
    // with nothing at the other end.
    ssize_t n;
    do {
      n = ::write(m_master, &byte, 1);
    } while (n < 0 && errno == EINTR);
  });
  board.add_realtime_poller([this] { poll_input(); });
  board.set_realtime(true);
}

void UartPty::discard_input() {
  m_pending.clear();
  uint8_t buf[256];
  while (m_master >= 0 && ::read(m_master, buf, sizeof buf) > 0) {
  }
}

void UartPty::poll_input() {
  if (m_master < 0 || m_in_poll || !m_board) return;
  m_in_poll = true;
  int64_t now = wall_us();
  if (now - m_last_read_us >= kReadPeriodUs) {
    m_last_read_us = now;
    uint8_t buf[256];
    ssize_t n;
    while ((n = ::read(m_master, buf, sizeof buf)) > 0) m_pending.insert(m_pending.end(), buf, buf + n);
  }
  if (!m_pending.empty()) {
    Uart& u = m_board->uart(m_uart);
    // The receive FIFO is emptied only between waits: hand over no more than
    // it holds, the rest on the following waits, so nothing overruns.
    if (!u.readable()) m_in_fifo = 0;
    size_t depth = u.fifo_enabled() ? Uart::kFifoDepth : 1;
    while (!m_pending.empty() && m_in_fifo < depth) {
      u.receive(m_pending.front());
      m_pending.pop_front();
      ++m_in_fifo;
    }
  }
  m_in_poll = false;
}

}  // namespace sim
