// Running zarvik-config as the technician does, against a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zarvik_config_test {

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs `program` with `args`, collecting its standard output and error.
inline ToolRun run_program(const std::string& program, const std::vector<std::string>& args) {
  ToolRun r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(p, 2, -1) < 0) break;
    for (auto& f : p) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
      } else {
        (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline ToolRun run_tool(const std::vector<std::string>& args) { return run_program(ZARVIK_CONFIG_BIN, args); }

// A pseudo-terminal whose far side a test plays: every request frame the tool
// sends is handed to `respond`, whose bytes go back as the node's output.
class FakeNode {
 public:
  using Respond = std::function<std::string(uint8_t rw, uint8_t code, const std::vector<uint8_t>& data)>;

  explicit FakeNode(Respond respond) : m_respond(std::move(respond)) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m_master);
    unlockpt(m_master);
    char name[128];
    ptsname_r(m_master, name, sizeof name);
    m_path = name;
    m_slave = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    m_thread = std::thread([this] { loop(); });
  }
  ~FakeNode() {
    m_stop = true;
    m_thread.join();
    close(m_slave);
    close(m_master);
  }
  const std::string& path() const { return m_path; }
  // Every byte the tool has sent.
  std::string received() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_all;
  }
  int frames() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_frames;
  }

 private:
  void loop() {
    std::vector<uint8_t> pending;
    while (!m_stop) {
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = read(m_master, buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> l(m_mu);
        m_all.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 20) {
        if (pending[0] != 0xAA || pending[1] != 0x55) {
          pending.erase(pending.begin());
          continue;
        }
        std::vector<uint8_t> data(pending.begin() + 4, pending.begin() + 20);
        std::string reply = m_respond(pending[2], pending[3], data);
        pending.erase(pending.begin(), pending.begin() + 20);
        {
          std::lock_guard<std::mutex> l(m_mu);
          ++m_frames;
        }
        if (!reply.empty()) (void)!write(m_master, reply.data(), reply.size());
      }
    }
  }
  Respond m_respond;
  int m_master = -1, m_slave = -1;
  std::string m_path;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mu;
  std::string m_all;
  int m_frames = 0;
};

inline std::string reply_frame(uint8_t code, const std::vector<uint8_t>& payload) {
  std::string s = "\xAA\x55";
  s.push_back(static_cast<char>(code));
  s.append(payload.begin(), payload.end());
  return s;
}

}  // namespace zarvik_config_test
