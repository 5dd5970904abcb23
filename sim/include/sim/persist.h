// State that survives a power-off: memory shared between the parent process
// and every power-up it forks, optionally backed by a file so that it also
// outlives the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace sim {

// A region of shared memory (anonymous, or mapped from a file) that every
// process forked after its creation writes through to.
class SharedRegion {
 public:
  SharedRegion() = default;
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;
  SharedRegion(SharedRegion&& o) noexcept;
  SharedRegion& operator=(SharedRegion&& o) noexcept;

  // Anonymous shared memory of `size` bytes, every byte `fill`.
  static SharedRegion anonymous(size_t size, uint8_t fill = 0);
  // The file at `path`, exactly `size` bytes; a missing file is created with
  // every byte `fill`. Returns an invalid region (and sets *error) when the
  // file cannot be opened or has another size. `*created` (when given) tells
  // whether the file was created here.
  static SharedRegion file(const std::string& path, size_t size, uint8_t fill, std::string* error,
                           bool* created = nullptr);

  bool valid() const { return m_data != nullptr; }
  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  // Flushes a file-backed region to its file; false with *error (the file
  // and errno's text) when that failed.
  bool sync(std::string* error = nullptr);

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  std::string m_path;  // of a file-backed region
};

// Named, fixed-size records of trivially copyable state in one shared region:
// each chip model keeps the part of its state that outlives a power-off here.
class Persistent {
 public:
  static constexpr size_t kDefaultSize = 1 << 20;

  explicit Persistent(size_t size = kDefaultSize);
  // File-backed (the simulator's state folder); check valid() and error().
  // A missing file is created; an existing one whose directory of records is
  // not intact is refused (never formatted over: it holds the world's time).
  Persistent(const std::string& path, size_t size = kDefaultSize);

  bool valid() const { return m_region.valid(); }
  const std::string& error() const { return m_error; }

  // The record called `name`, created value-initialised on first use. A
  // record found with another size is reset.
  template <typename T>
  T& get(const char* name) {
    static_assert(std::is_trivially_copyable_v<T>, "persistent state must be plain data");
    bool fresh = false;
    void* p = slot(name, sizeof(T), alignof(T), &fresh);
    if (fresh) return *new (p) T{};
    return *static_cast<T*>(p);
  }

  bool sync(std::string* error = nullptr) { return m_region.sync(error); }

 private:
  void* slot(const char* name, size_t size, size_t align, bool* fresh);
  void format();
  bool intact() const;
  // Before the region: the region's constructor writes into it.
  std::string m_error;
  SharedRegion m_region;
};

}  // namespace sim
