#include "sim/powerup.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace sim {

namespace {

// Message types on the child-to-parent pipe; 16 and up are the handlers'.
constexpr uint8_t kMsgUart = 1;
constexpr uint8_t kMsgEnd = 2;
constexpr uint8_t kMsgExited = 3;      // from the fork server: how the child's process ended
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

// Header: type, flags, then the payload's length (little-endian, 4 bytes);
// header and payload in one write.
void send_msg(uint8_t type, uint8_t flags, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string m(6 + payload.size(), '\0');
  m[0] = static_cast<char>(type);
  m[1] = static_cast<char>(flags);
  memcpy(m.data() + 2, &n, 4);
  memcpy(m.data() + 6, payload.data(), n);
  if (!write_all(g_child.to_parent, m.data(), m.size())) _exit(120);
}

}  // namespace

// The parent's end of the pipe, read in large pieces.
class PipeReader {
 public:
  explicit PipeReader(int fd) : m_fd(fd) {}
  bool read(void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len) {
      if (m_at == m_end) {
        ssize_t n = ::read(m_fd, m_buf, sizeof m_buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_at = 0;
        m_end = static_cast<size_t>(n);
      }
      size_t take = m_end - m_at < len ? m_end - m_at : len;
      memcpy(p, m_buf + m_at, take);
      m_at += take;
      p += take;
      len -= take;
    }
    return true;
  }

 private:
  int m_fd;
  char m_buf[16384];
  size_t m_at = 0, m_end = 0;
};

namespace {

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

// A pipe for the runner's processes; the run cannot go on without one.
void open_pipe(int fds[2]) {
  if (pipe(fds) != 0) {
    perror("pipe");
    abort();
  }
}

// In a child just forked: it is killed when its parent dies (however the
// parent ends), and ends at once if the parent is already gone.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
}

// A fork with this process's output flushed first, so that the child does
// not write it again; the child dies with this process.
pid_t fork_flushed() {
  fflush(stdout);
  fflush(stderr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) die_with_parent(parent);
  return pid;
}

// The pipe ends of the power-ups under way in this process (several at
// once when several threads run power-ups): a child closes the others'
// right after its fork, so that each pipe ends when its own child does.
std::mutex g_pipes_mutex;
std::vector<int> g_pipes;

void drop_pipe_ends(std::initializer_list<int> fds) {
  std::lock_guard<std::mutex> lk(g_pipes_mutex);
  for (int fd : fds) {
    close(fd);
    for (size_t i = 0; i < g_pipes.size(); ++i)
      if (g_pipes[i] == fd) {
        g_pipes.erase(g_pipes.begin() + static_cast<long>(i));
        break;
      }
  }
}

// A power-up's child forked with its two pipes; in the child every other
// power-up's pipe end is closed.
pid_t fork_with_pipes(int up[2], int down[2]) {
  std::unique_lock<std::mutex> lk(g_pipes_mutex);
  open_pipe(up);
  open_pipe(down);
  for (int fd : {up[0], up[1], down[0], down[1]}) g_pipes.push_back(fd);
  pid_t pid = fork_flushed();
  if (pid == 0) {
    for (int fd : g_pipes)
      if (fd != up[1] && fd != down[0]) close(fd);
    g_pipes.clear();
    lk.release();  // the child's copy: no other thread here to take it
  }
  return pid;
}

// The exit status of `pid`, once it has ended.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

// In a power-up's process: the board powered on, the firmware run, the end
// reported on the pipe. Does not return.
[[noreturn]] void PowerUpRunner::child(WakeReason why, int to_parent, int from_parent,
                                       const std::function<void()>& firmware, const std::function<void()>& setup) {
  g_child.to_parent = to_parent;
  g_child.from_parent = from_parent;
  Board& b = m_board;
  b.make_current();
  for (unsigned u = 0; u < 2; ++u)
    b.uart(u).add_sink([u](usec, uint8_t byte) {
      std::string& buf = g_child.uart_buf[u];
      buf.push_back(static_cast<char>(byte));
      // Each message within a pipe's atomic write.
      if (buf.size() >= 4000) flush_uart(u);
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

PowerUpRunner::PowerUpRunner(Board& board) : m_board(board) {}

PowerUpRunner::~PowerUpRunner() {
  if (m_server_pid <= 0) return;
  drop_pipe_ends({m_control, m_up, m_down});
  wait_for(m_server_pid);
}

void PowerUpRunner::start_server(std::function<void()> firmware, std::function<void()> setup,
                                 std::function<void(const std::string&)> prepare) {
  int control[2], up[2], down[2];
  pid_t pid;
  {
    // Like a power-up's child, the server keeps only its own pipes' ends.
    std::unique_lock<std::mutex> lk(g_pipes_mutex);
    open_pipe(control);
    open_pipe(up);
    open_pipe(down);
    for (int fd : {control[0], control[1], up[0], up[1], down[0], down[1]}) g_pipes.push_back(fd);
    pid = fork_flushed();
    if (pid == 0) {
      for (int fd : g_pipes)
        if (fd != control[0] && fd != up[1] && fd != down[0]) close(fd);
      g_pipes.clear();
      lk.release();
    }
  }
  if (pid > 0) {
    drop_pipe_ends({control[0], up[1], down[0]});
    m_server_pid = pid;
    m_control = control[1];
    m_up = up[0];
    m_down = down[1];
    m_reader = std::make_unique<PipeReader>(m_up);
    return;
  }
  // The server: an interrupt is its parent's to handle; it ends when the
  // parent closes the control pipe.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    uint8_t hdr[5];
    if (!read_all(control[0], hdr, sizeof hdr)) _exit(0);
    uint32_t n;
    memcpy(&n, hdr + 1, 4);
    std::string request(n, '\0');
    if (n && !read_all(control[0], request.data(), n)) _exit(0);
    if (prepare) prepare(request);
    const pid_t server = getpid();
    pid_t c = fork();
    if (c < 0) _exit(122);
    if (c == 0) {
      die_with_parent(server);
      close(control[0]);
      child(static_cast<WakeReason>(hdr[0]), up[1], down[0], firmware, setup);
    }
    const int status = wait_for(c);
    std::string st(8, '\0');
    int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 0, sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    memcpy(st.data(), &code, 4);
    memcpy(st.data() + 4, &sig, 4);
    g_child.to_parent = up[1];
    send_msg(kMsgExited, 0, st);
    g_child.to_parent = -1;
  }
}

// The parent's side of a power-up: the child's messages until it is gone.
bool PowerUpRunner::serve(PipeReader& in, int reply_fd, PowerUpResult* r, bool until_exited) {
  bool ended = false;
  for (;;) {
    uint8_t hdr[6];
    if (!in.read(hdr, sizeof hdr)) break;
    uint32_t n;
    memcpy(&n, hdr + 2, 4);
    std::string payload(n, '\0');
    if (n && !in.read(payload.data(), n)) break;
    uint8_t type = hdr[0];
    if (type == kMsgUart && n >= 1) {
      unsigned u = static_cast<uint8_t>(payload[0]) & 1;
      std::string bytes = payload.substr(1);
      r->uart[u] += bytes;
      if (m_uart_fn) m_uart_fn(u, bytes);
    } else if (type == kMsgEnd && n == 1) {
      r->end = static_cast<PowerEnd>(payload[0]);
      ended = true;
    } else if (type == kMsgExited && n == 8 && until_exited) {
      int32_t code, sig;
      memcpy(&code, payload.data(), 4);
      memcpy(&sig, payload.data() + 4, 4);
      r->exit_status = code;
      r->signal = sig;
      return ended;
    } else {
      auto it = m_handlers.find(type);
      std::string reply = it != m_handlers.end() ? it->second(payload) : std::string();
      if (hdr[1] & kRequestBit) {
        uint32_t rn = static_cast<uint32_t>(reply.size());
        std::string m(4 + reply.size(), '\0');
        memcpy(m.data(), &rn, 4);
        memcpy(m.data() + 4, reply.data(), rn);
        write_all(reply_fd, m.data(), m.size());
      }
    }
  }
  if (until_exited) r->signal = -1;  // the server is gone
  return ended;
}

PowerUpResult PowerUpRunner::run(WakeReason why, const std::function<void()>& firmware,
                                 const std::function<void()>& setup, const std::string& request) {
  PowerUpResult r;
  r.reason = why;
  r.start_us = m_board.now();
  bool ended = false;
  if (m_server_pid > 0) {
    std::string m(5 + request.size(), '\0');
    m[0] = static_cast<char>(why);
    uint32_t n = static_cast<uint32_t>(request.size());
    memcpy(m.data() + 1, &n, 4);
    memcpy(m.data() + 5, request.data(), n);
    if (write_all(m_control, m.data(), m.size()))
      ended = serve(*m_reader, m_down, &r, true);
    else
      r.signal = -1;
  } else {
    int up[2], down[2];
    pid_t pid = fork_with_pipes(up, down);
    if (pid == 0) child(why, up[1], down[0], firmware, setup);
    drop_pipe_ends({up[1], down[0]});
    PipeReader in(up[0]);
    ended = serve(in, down[1], &r, false);
    drop_pipe_ends({up[0], down[1]});
    const int status = wait_for(pid);
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  if (!ended || r.exit_status != 0 || r.signal != 0) r.end = PowerEnd::Crash;
  r.awake_us = m_board.now() - r.start_us;
  return r;
}

}  // namespace sim
