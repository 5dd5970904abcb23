#include "node_host.h"

#include <signal.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace world {

namespace {

constexpr uint8_t kResult = 1;
constexpr uint8_t kExited = 2;  // from the host: how the child's process ended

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

// A length and its bytes, in one write.
bool send_sized(int fd, const std::string& s, int type = -1) {
  uint32_t n = static_cast<uint32_t>(s.size());
  std::string m;
  if (type >= 0) m.push_back(static_cast<char>(type));
  m.append(reinterpret_cast<const char*>(&n), 4);
  m += s;
  return write_all(fd, m.data(), m.size());
}

bool read_sized(int fd, std::string* s) {
  uint32_t n = 0;
  if (!read_all(fd, &n, 4)) return false;
  s->assign(n, '\0');
  return n == 0 || read_all(fd, s->data(), n);
}

// This process's ends of its hosts' pipes: a new host closes the others'
// so that each host sees its pipe end when its own NodeHost goes.
std::mutex g_ends_mutex;
std::set<int> g_ends;

// The child's ends of the pipes.
struct Link {
  int down = -1, up = -1;
} g_link;

[[noreturn]] void serve(int down, int up, const NodeHost::Job& job) {
  // An interrupt is the fleet's to handle; the host ends when the fleet
  // closes its pipe, and dies with it.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::string request;
    if (!read_sized(down, &request)) _exit(0);
    const pid_t host = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t c = fork();
    if (c < 0) _exit(122);
    if (c == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != host) _exit(1);
      g_link = Link{down, up};
      job(request);
      node_link::finish(std::string());
    }
    int status = 0;
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    int32_t st[2] = {WIFEXITED(status) ? WEXITSTATUS(status) : 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    if (!send_sized(up, std::string(reinterpret_cast<const char*>(st), sizeof st), kExited)) _exit(0);
  }
}

}  // namespace

NodeHost::NodeHost(Job job) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) {
    perror("pipe");
    abort();
  }
  std::lock_guard<std::mutex> lk(g_ends_mutex);
  fflush(stdout);
  fflush(stderr);
  // The freed pages of the heap returned first: the host, and every child
  // it forks, copies the page tables of what is left.
  malloc_trim(0);
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid < 0) {
    perror("fork");
    abort();
  }
  if (m_pid == 0) {
    // No parent-death signal: it would follow the thread that forked, and
    // hosts are added from threads that end. The host ends when its pipe
    // does, which the fleet's end (however it comes) closes.
    if (getppid() != parent) _exit(1);
    close(down[1]);
    close(up[0]);
    for (int fd : g_ends) close(fd);
    serve(down[0], up[1], job);
  }
  close(down[0]);
  close(up[1]);
  m_control = down[1];
  m_up = up[0];
  g_ends.insert(m_control);
  g_ends.insert(m_up);
}

NodeHost::~NodeHost() {
  if (m_pid <= 0) return;
  {
    std::lock_guard<std::mutex> lk(g_ends_mutex);
    g_ends.erase(m_control);
    g_ends.erase(m_up);
  }
  close(m_control);
  close(m_up);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool NodeHost::run(const std::string& request, const Answer& answer, std::string* result, std::string* why) {
  if (!send_sized(m_control, request)) {
    *why = "its host process is gone";
    return false;
  }
  bool have = false;
  for (;;) {
    uint8_t type = 0;
    std::string payload;
    if (!read_all(m_up, &type, 1) || !read_sized(m_up, &payload)) {
      *why = "its host process is gone";
      return false;
    }
    if (type == kResult) {
      *result = std::move(payload);
      have = true;
    } else if (type == kExited && payload.size() == 8) {
      int32_t st[2];
      memcpy(st, payload.data(), sizeof st);
      if (have && st[0] == 0 && st[1] == 0) return true;
      *why = st[1] ? std::string("its process was killed by signal ") + strsignal(st[1])
                   : "its process ended with status " + std::to_string(st[0]) + (have ? "" : " before its result");
      return false;
    } else if (!send_sized(m_control, answer(type, payload))) {
      *why = "its host process is gone";
      return false;
    }
  }
}

namespace node_link {

std::string ask(uint8_t type, const std::string& payload) {
  std::string reply;
  if (!send_sized(g_link.up, payload, type) || !read_sized(g_link.down, &reply)) _exit(121);
  return reply;
}

void finish(const std::string& result) {
  fflush(stdout);
  fflush(stderr);
  if (!send_sized(g_link.up, result, kResult)) _exit(120);
  _exit(0);
}

}  // namespace node_link

}  // namespace world
