#include "support/write_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/test_hooks.h"

namespace support {

namespace {

// Mapped before main, so every process forked later shares it.
volatile unsigned* const g_failed = [] {
  void* p = mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  static unsigned local = 0;
  return p == MAP_FAILED ? &local : static_cast<unsigned*>(p);
}();

bool failed(const std::string& path, int e, std::string* error) {
  __atomic_add_fetch(g_failed, 1u, __ATOMIC_SEQ_CST);
  if (error) *error = path + ": cannot be written: " + std::strerror(e);
  errno = e;
  return false;
}

}  // namespace

unsigned failed_writes() { return __atomic_load_n(g_failed, __ATOMIC_SEQ_CST); }

bool write_all(int fd, const void* data, size_t n, const std::string& path, std::string* error) {
  const char* p = static_cast<const char*>(data);
  int injected = test_hooks::failed_write(path);
  if (injected != 0) return failed(path, injected, error);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return failed(path, w == 0 ? EIO : errno, error);
    done += static_cast<size_t>(w);
  }
  return true;
}

bool write_file_atomically(const std::string& path, const std::string& text, unsigned mode, std::string* error) {
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    if (error) *error = path + ": cannot be written: " + std::strerror(errno);
    ok = false;
  }
  ok = ok && write_all(fd, text.data(), text.size(), path, error);
  if (ok && fsync(fd) != 0) {
    if (error) *error = path + ": cannot be written: " + std::strerror(errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    if (error) *error = path + ": cannot be written: " + std::strerror(errno);
    ok = false;
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    if (error) *error = path + ": cannot be renamed into place: " + std::strerror(errno);
    ok = false;
  }
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace support
