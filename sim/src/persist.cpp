#include "sim/persist.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/test_hooks.h"
#include "support/write_file.h"

namespace sim {

SharedRegion::~SharedRegion() {
  if (m_data) munmap(m_data, m_size);
}

SharedRegion::SharedRegion(SharedRegion&& o) noexcept : m_data(o.m_data), m_size(o.m_size), m_path(std::move(o.m_path)) {
  o.m_data = nullptr;
  o.m_size = 0;
}

SharedRegion& SharedRegion::operator=(SharedRegion&& o) noexcept {
  if (this != &o) {
    if (m_data) munmap(m_data, m_size);
    m_data = o.m_data;
    m_size = o.m_size;
    m_path = std::move(o.m_path);
    o.m_data = nullptr;
    o.m_size = 0;
  }
  return *this;
}

SharedRegion SharedRegion::anonymous(size_t size, uint8_t fill) {
  SharedRegion r;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    abort();
  }
  r.m_data = static_cast<uint8_t*>(p);
  r.m_size = size;
  if (fill) memset(p, fill, size);
  return r;
}

SharedRegion SharedRegion::file(const std::string& path, size_t size, uint8_t fill, std::string* error,
                                bool* created) {
  SharedRegion r;
  if (created) *created = false;
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    // Written whole under a temporary name first, so that an interrupted
    // creation never leaves a short file behind.
    std::string tmp = path + ".new";
    int t = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (t < 0) {
      *error = path + ": cannot create: " + strerror(errno);
      return r;
    }
    // Zeros need no writing: the file's blocks are reserved (so that a
    // full disk refuses the file here, not a write through the mapping
    // later), and its pages come to memory only as they are used.
    std::string why;
    bool ok = true;
    if (fill == 0) {
      if (int e = posix_fallocate(t, 0, static_cast<off_t>(size)); e != 0) {
        why = path + ": cannot be written: " + strerror(e);
        ok = false;
      }
    } else {
      std::vector<uint8_t> blank(size, fill);
      ok = support::write_all(t, blank.data(), size, path, &why);
    }
    if (ok && fsync(t) != 0) {
      why = path + ": cannot be written: " + strerror(errno);
      ok = false;
    }
    close(t);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
      why = path + ": cannot create: " + strerror(errno);
      ok = false;
    }
    if (!ok) {
      *error = why;
      unlink(tmp.c_str());
      return r;
    }
    fd = open(path.c_str(), O_RDWR);
    if (created) *created = fd >= 0;
  }
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size) {
    *error = path + ": is " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size);
    close(fd);
    return r;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    *error = path + ": cannot map: " + strerror(errno);
    return r;
  }
  r.m_data = static_cast<uint8_t*>(p);
  r.m_size = size;
  r.m_path = path;
  return r;
}

bool SharedRegion::sync(std::string* error) {
  if (!m_data || m_path.empty()) return true;
  int e = support::test_hooks::failed_write(m_path);
  if (e == 0 && msync(m_data, m_size, MS_SYNC) != 0) e = errno;
  if (e == 0) return true;
  if (error) *error = m_path + ": cannot be written: " + strerror(e) + " (its latest changes may be lost)";
  return false;
}

namespace {
constexpr uint32_t kMagic = 0x5A505354;  // "ZPST"
constexpr size_t kMaxRecords = 64;
struct Entry {
  char name[40];
  uint32_t offset;
  uint32_t size;
};
struct Header {
  uint32_t magic;
  uint32_t used;  // bytes allocated, directory included
  uint32_t count;
  uint32_t check;  // FNV-1a of the directory, this field taken as 0
  Entry entries[kMaxRecords];
};

uint32_t checksum(const Header& h) {
  Header c = h;
  c.check = 0;
  uint32_t x = 2166136261u;
  for (size_t i = 0; i < sizeof c; ++i) x = (x ^ reinterpret_cast<const uint8_t*>(&c)[i]) * 16777619u;
  return x == 0 ? 1 : x;
}
}  // namespace

Persistent::Persistent(size_t size) : m_region(SharedRegion::anonymous(size)) { format(); }

Persistent::Persistent(const std::string& path, size_t size) {
  bool created = false;
  m_region = SharedRegion::file(path, size, 0, &m_error, &created);
  if (!valid()) return;
  if (created) {
    format();
  } else if (!intact()) {
    m_error = path + ": not a board state file (its directory of records is missing or damaged); "
                     "remove it to start the board afresh";
    m_region = SharedRegion();
  }
}

bool Persistent::intact() const {
  if (m_region.size() < sizeof(Header)) return false;
  const auto* h = reinterpret_cast<const Header*>(m_region.data());
  const size_t first = (sizeof(Header) + 63) & ~size_t{63};
  if (h->magic != kMagic || h->count > kMaxRecords || h->used < first || h->used > m_region.size()) return false;
  for (uint32_t i = 0; i < h->count; ++i) {
    const Entry& e = h->entries[i];
    if (memchr(e.name, '\0', sizeof e.name) == nullptr) return false;
    if (e.offset < first || e.offset > h->used || e.size > h->used - e.offset) return false;
  }
  // Files written before the directory carried its checksum hold 0 there.
  return h->check == 0 || h->check == checksum(*h);
}

// On a region just made: all zeros already, and its untouched pages are
// not brought into memory.
void Persistent::format() {
  memset(m_region.data(), 0, sizeof(Header));
  auto* h = reinterpret_cast<Header*>(m_region.data());
  h->magic = kMagic;
  h->used = (sizeof(Header) + 63) & ~63u;
  h->check = checksum(*h);
}

void* Persistent::slot(const char* name, size_t size, size_t align, bool* fresh) {
  auto* h = reinterpret_cast<Header*>(m_region.data());
  for (uint32_t i = 0; i < h->count; ++i) {
    Entry& e = h->entries[i];
    if (strncmp(e.name, name, sizeof e.name) == 0) {
      *fresh = e.size != size;
      if (*fresh && size > e.size) {  // grown: retire it, allocate anew below
        e.name[0] = '\0';
        h->check = checksum(*h);
        break;
      }
      e.size = static_cast<uint32_t>(size);
      h->check = checksum(*h);
      return m_region.data() + e.offset;
    }
  }
  size_t off = (h->used + align - 1) & ~(align - 1);
  if (h->count >= kMaxRecords || off + size > m_region.size() || strlen(name) >= sizeof(Entry::name)) {
    fprintf(stderr, "sim: persistent state full (record %s)\n", name);
    abort();
  }
  Entry& e = h->entries[h->count++];
  snprintf(e.name, sizeof e.name, "%s", name);
  e.offset = static_cast<uint32_t>(off);
  e.size = static_cast<uint32_t>(size);
  h->used = static_cast<uint32_t>(off + size);
  h->check = checksum(*h);
  *fresh = true;
  return m_region.data() + off;
}

}  // namespace sim
