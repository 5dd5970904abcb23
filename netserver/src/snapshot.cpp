// The database and its write-ahead log copied aside to be read: see store.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store.h"

namespace netserver::detail {

namespace {

// The write-ahead log's header and the -shm index's (sqlite.org/walformat.html).
constexpr size_t kWalHeader = 32;
constexpr size_t kWalFrameHeader = 24;
constexpr size_t kShmHeader = 48;        // twice, then the checkpoint's record
constexpr size_t kShmBackfill = 96;      // frames already in the database
constexpr size_t kShmRead = 136;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t native32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The first `n` bytes of a file (fewer when it is shorter).
bool head(const std::string& path, size_t n, std::vector<uint8_t>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(n, 0);
  ssize_t got = pread(fd, out->data(), n, 0);
  close(fd);
  if (got < 0) return false;
  out->resize(static_cast<size_t>(got));
  return true;
}

bool copy(const std::string& from, const std::string& to, std::string* error) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *error = from + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = from + ": cannot be checked: " + to + ": " + std::strerror(errno);
    close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = from + ": cannot be read: " + std::strerror(errno);
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = from + ": cannot be checked: " + to + ": " + std::strerror(w < 0 ? errno : ENOSPC);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0 && ok) {
    *error = from + ": cannot be checked: " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// A file of the database beside it: absent, or a regular file.
bool regular_or_absent(const std::string& path, bool* exists, off_t* size, std::string* error) {
  struct stat st {};
  *exists = lstat(path.c_str(), &st) == 0;
  if (!*exists) {
    if (errno == ENOENT) return true;
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file (SQLite's files are); it is left as it is";
    return false;
  }
  *size = st.st_size;
  return true;
}

// A file's size and time of change: "" when it is not there.
std::string stamp(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ";";
}

}  // namespace

Snapshot::~Snapshot() {
  if (m_dir.empty()) return;
  for (const char* end : {"", "-wal", "-shm", "-journal"}) unlink((m_dir + "/network.db" + end).c_str());
  rmdir(m_dir.c_str());
}

bool Snapshot::take(const std::string& path, std::string* error) {
  const std::string wal = path + "-wal", shm = path + "-shm";
  bool db_there = false, wal_there = false, shm_there = false;
  off_t db_size = 0, wal_size = 0, shm_size = 0;
  if (!regular_or_absent(path, &db_there, &db_size, error) || !regular_or_absent(wal, &wal_there, &wal_size, error) ||
      !regular_or_absent(shm, &shm_there, &shm_size, error))
    return false;
  if (!db_there) {
    if (wal_there && wal_size > 0) {
      *error = wal + ": a write-ahead log without its database " + path +
               " (put the database back beside it, or remove both to start anew)";
      return false;
    }
    return true;
  }
  const std::string left = "; it is left as it is";
  std::vector<uint8_t> w;
  if (wal_there && wal_size > 0) {
    if (!head(wal, kWalHeader, &w)) {
      *error = wal + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    const uint32_t magic = w.size() == kWalHeader ? be32(w.data()) : 0;
    if (magic != 0x377F0682 && magic != 0x377F0683) {
      *error = wal + ": not a write-ahead log (its header is damaged): the transactions in it cannot be read" + left;
      return false;
    }
  }
  // The -shm index says how many frames of the log hold committed
  // transactions and how many of them are already in the database.
  std::vector<uint8_t> h;
  if (shm_there && shm_size >= static_cast<off_t>(kShmRead) && head(shm, kShmRead, &h) && h.size() == kShmRead &&
      memcmp(h.data(), h.data() + kShmHeader, kShmHeader) == 0 && h[12] == 1) {
    const uint32_t frames = native32(h.data() + 16);
    const uint32_t backfilled = native32(h.data() + kShmBackfill);
    const uint32_t page = h[14] | static_cast<uint32_t>(h[15]) << 8;
    const uint64_t page_size = page == 1 ? 65536 : page;
    if (frames > backfilled) {
      const std::string lost = std::to_string(frames - backfilled) + " frames of committed transactions";
      if (!wal_there || wal_size == 0) {
        *error = wal + ": missing, but " + shm + " says the log held " + lost + " not yet in " + path +
                 ": without it they are lost (put the -wal back beside the database, or copy the folder again with "
                 "it)" + left;
        return false;
      }
      if (memcmp(h.data() + 32, w.data() + 16, 8) != 0) {
        *error = wal + ": not the log " + shm + " was made for (an older log put back?): its " + lost +
                 " would not be read" + left;
        return false;
      }
      if (static_cast<uint64_t>(wal_size) < kWalHeader + uint64_t{frames} * (kWalFrameHeader + page_size)) {
        *error = wal + ": cut short: " + shm + " says it holds " + std::to_string(frames) + " frames" + left;
        return false;
      }
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarvik-check-XXXXXX";
  std::vector<char> t(templ.begin(), templ.end());
  t.push_back('\0');
  if (!mkdtemp(t.data())) {
    *error = path + ": cannot be checked: " + templ + ": " + std::strerror(errno);
    return false;
  }
  m_dir = t.data();
  const std::string copy_path = m_dir + "/network.db";
  // A run on the database (an export reads it while one goes on) may write
  // while it is copied: copied again until the files stayed as they were.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string before = stamp(path) + stamp(wal);
    unlink(copy_path.c_str());
    unlink((copy_path + "-wal").c_str());
    if (!copy(path, copy_path, error)) return false;
    if (access(wal.c_str(), F_OK) == 0 && !copy(wal, copy_path + "-wal", error)) return false;
    if (stamp(path) + stamp(wal) == before) {
      m_copy = copy_path;
      return true;
    }
    usleep(50000);
  }
  *error = path + ": cannot be checked: it changed each time it was read (a run writing it?)";
  return false;
}

}  // namespace netserver::detail
