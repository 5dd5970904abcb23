#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvik_config {

namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The node prints "Ready!" 100 ms after its reply frame.
constexpr int kReadyAfterReplyMs = 1000;

}  // namespace

SerialPort::~SerialPort() {
  if (m_fd >= 0) close(m_fd);
}

bool SerialPort::open(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open the serial port: " + strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    *error = path + ": not a serial port (" + strerror(errno) + ")";
    close(fd);
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    *error = path + ": cannot set 115200 8N1 raw (" + strerror(errno) + ")";
    close(fd);
    return false;
  }
  // Replies and text from before belong to nobody here.
  tcflush(fd, TCIFLUSH);
  m_fd = fd;
  return true;
}

bool SerialPort::write_all(const Bytes& b, std::string* error) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(m_fd, b.data() + done, b.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{m_fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
      *error = "the serial port does not take data";
      return false;
    }
    *error = std::string("write to the serial port: ") + strerror(errno);
    return false;
  }
  tcdrain(m_fd);
  return true;
}

bool SerialPort::read_some(int timeout_ms, Bytes* out, std::string* error) {
  pollfd p{m_fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) {
    if (errno == EINTR) return true;
    *error = std::string("serial port: ") + strerror(errno);
    return false;
  }
  if (r == 0) return true;
  uint8_t buf[512];
  ssize_t n = ::read(m_fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n < 0 || (n == 0 && (p.revents & POLLHUP))) {
    *error = n < 0 ? std::string("read from the serial port: ") + strerror(errno) : "the serial port hung up";
    return false;
  }
  out->insert(out->end(), buf, buf + n);
  return true;
}

void Session::show_line(const std::string& line) {
  if (!m_console || !m_out) return;
  std::string clean;
  for (char c : line) clean.push_back(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?');
  fprintf(m_out, "node: %s\n", clean.c_str());
  fflush(m_out);
}

Result Session::exchange(uint8_t rw, uint8_t code, const Bytes& data) {
  Result res;
  std::string err;
  if (!m_port.write_all(request_frame(rw, code, data), &err)) {
    res.status = Status::IoError;
    res.message = err;
    return res;
  }
  bool replied = false;
  std::string node_error;
  int64_t deadline = now_ms() + m_timeout_ms;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    Bytes in;
    if (!m_port.read_some(static_cast<int>(left), &in, &err)) {
      res.status = Status::IoError;
      res.message = err;
      return res;
    }
    m_scanner.feed(in.data(), in.size());
    for (const auto& ev : m_scanner.take()) {
      if (ev.type == ReplyScanner::Event::Line) {
        show_line(ev.line);
        if (ev.line.rfind("UART Error: ", 0) == 0 && node_error.empty()) node_error = ev.line;
        if (ev.line == "Ready!") {
          if (!replied) {
            res.status = Status::Unexpected;
            res.message = node_error.empty() ? "the node finished the command without a reply" : node_error;
            return res;
          }
          if (!node_error.empty()) {
            res.status = Status::Unexpected;
            res.message = node_error;
          }
          return res;
        }
        continue;
      }
      if (replied || ev.type == ReplyScanner::Event::BadFrame || ev.code != code) {
        char what[64];
        snprintf(what, sizeof what, "a reply to command %u instead of %u", static_cast<unsigned>(ev.code),
                 static_cast<unsigned>(code));
        res.status = Status::Unexpected;
        res.message = replied ? "a second reply to one command" : what;
        return res;
      }
      replied = true;
      res.payload = ev.payload;
      deadline = now_ms() + kReadyAfterReplyMs;
    }
  }
  if (!replied) {
    res.status = Status::NoAnswer;
    res.message = "no reply within " + std::to_string(m_timeout_ms) +
                  " ms (is the node in configuration mode? hold GPIO 11 high as it powers up; the console "
                  "shows \"### Entered Config mode ###\")";
    return res;
  }
  // The reply came and "Ready!" did not: the reply is still good.
  if (!node_error.empty()) {
    res.status = Status::Unexpected;
    res.message = node_error;
  }
  return res;
}

}  // namespace zarvik_config
