#include "support/test_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace support::test_hooks {

namespace {

struct Plan {
  std::string kill_where;
  long kill_at = 0;
  long kill_seen = 0;
  int fail_errno = 0;
  std::string fail_name;
  long fail_at = 0;
  std::map<std::string, long> writes;  // by file
};

int errno_of(const std::string& name) {
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EROFS") return EROFS;
  if (name == "EIO") return EIO;
  return 0;
}

// "A:B:N" into its parts; false when it is not of that form.
bool split3(const char* v, std::string* a, std::string* b, long* n) {
  std::string s = v;
  size_t last = s.rfind(':');
  if (last == std::string::npos) return false;
  char* end = nullptr;
  *n = std::strtol(s.c_str() + last + 1, &end, 10);
  if (*end != '\0' || *n < 1) return false;
  s.resize(last);
  size_t first = s.find(':');
  *a = first == std::string::npos ? s : s.substr(0, first);
  *b = first == std::string::npos ? "" : s.substr(first + 1);
  return true;
}

Plan& plan() {
  static Plan p = [] {
    Plan q;
    if (const char* k = std::getenv("ZARVIK_TEST_KILL_AT")) {
      size_t colon = std::string(k).find(':');
      if (colon != std::string::npos) {
        q.kill_where = std::string(k, colon);
        q.kill_at = std::strtol(k + colon + 1, nullptr, 10);
      }
    }
    if (const char* f = std::getenv("ZARVIK_TEST_FAIL_WRITE")) {
      std::string err, name;
      long n = 0;
      if (split3(f, &err, &name, &n) && errno_of(err) != 0) {
        q.fail_errno = errno_of(err);
        q.fail_name = name;
        q.fail_at = n;
      }
    }
    return q;
  }();
  return p;
}

}  // namespace

void kill_point(const char* where) {
  Plan& p = plan();
  if (p.kill_at == 0 || p.kill_where != where) return;
  if (++p.kill_seen == p.kill_at) kill(getpid(), SIGKILL);
}

int failed_write(const std::string& path) {
  Plan& p = plan();
  if (p.fail_errno == 0) return 0;
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (base.compare(0, p.fail_name.size(), p.fail_name) != 0) return 0;
  long n = ++p.writes[p.fail_name];
  return n >= p.fail_at ? p.fail_errno : 0;
}

}  // namespace support::test_hooks
