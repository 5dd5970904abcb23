#include "node_host.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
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

// A length and its bytes (after a type, when given), in one write.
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

// A descriptor across a Unix socket.
bool send_fd(int sock, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t n;
  while ((n = sendmsg(sock, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

int receive_fd(int sock) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  while ((n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m) : nullptr;
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// This process's ends of its hosts' sockets: a new host closes the others',
// so that each host sees its socket end when its own NodeHost goes.
std::mutex g_ends_mutex;
std::set<int> g_ends;

// A job's child's end of its socket.
int g_link = -1;

// The host: for each job a socket and a child at its far end, the near end
// handed to the fleet; the children are the kernel's to reap.
[[noreturn]] void serve(int control, const NodeHost::Job& job) {
  // An interrupt is the fleet's to handle; the host ends when the fleet
  // closes its socket, and dies with it.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    std::string request;
    if (!read_sized(control, &request)) _exit(0);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(122);
    const pid_t host = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t c = fork();
    if (c < 0) _exit(122);
    if (c == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != host) _exit(1);
      // The job waits for the power-up's process it forks itself.
      signal(SIGCHLD, SIG_DFL);
      close(control);
      close(pair[0]);
      g_link = pair[1];
      job(request);
      node_link::finish(std::string());
    }
    close(pair[1]);
    const bool sent = send_fd(control, pair[0]);
    close(pair[0]);
    if (!sent) _exit(0);
  }
}

}  // namespace

NodeHost::NodeHost(Job job) {
  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
    perror("socketpair");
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
    // No parent-death signal: it would follow the thread that forked. The
    // host ends when its socket does, which the fleet's end (however it
    // comes) closes.
    if (getppid() != parent) _exit(1);
    close(control[0]);
    for (int fd : g_ends) close(fd);
    serve(control[1], job);
  }
  close(control[1]);
  m_control = control[0];
  g_ends.insert(m_control);
}

NodeHost::~NodeHost() {
  if (m_pid <= 0) return;
  {
    std::lock_guard<std::mutex> lk(g_ends_mutex);
    g_ends.erase(m_control);
  }
  close(m_control);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool NodeHost::run(const std::string& request, const Answer& answer, std::string* result, std::string* why) {
  int link = -1;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (send_sized(m_control, request)) link = receive_fd(m_control);
  }
  if (link < 0) {
    *why = "its host process is gone";
    return false;
  }
  bool have = false;
  for (;;) {
    uint8_t type = 0;
    std::string payload;
    if (!read_all(link, &type, 1) || !read_sized(link, &payload)) break;
    if (type == kResult) {
      *result = std::move(payload);
      have = true;
    } else if (!send_sized(link, answer(type, payload))) {
      break;
    }
  }
  close(link);
  if (!have) *why = "its process ended without a result";
  return have;
}

namespace node_link {

std::string ask(uint8_t type, const std::string& payload) {
  std::string reply;
  if (!send_sized(g_link, payload, type) || !read_sized(g_link, &reply)) _exit(121);
  return reply;
}

void finish(const std::string& result) {
  fflush(stdout);
  fflush(stderr);
  if (!send_sized(g_link, result, kResult)) _exit(120);
  _exit(0);
}

}  // namespace node_link

}  // namespace world
