// Plain files written whole or appended to, with what went wrong said: the
// one way the board's, the network's and the tools' own files are written.
#pragma once

#include <cstddef>
#include <string>

namespace support {

// Writes all `n` bytes to `fd` (the file `path`), retrying short writes;
// false with *error = "PATH: cannot be written: ERRNO TEXT" otherwise.
bool write_all(int fd, const void* data, size_t n, const std::string& path, std::string* error);

// How many write_all calls have failed, in this process and in every process
// forked from it (a power-up's child writing the frame log): counted in
// memory shared across fork.
unsigned failed_writes();

// Writes `text` to `path` whole: a temporary file in the same folder,
// created with `mode`, synced, then renamed over it. On failure the old file
// is as it was and no temporary is left.
bool write_file_atomically(const std::string& path, const std::string& text, unsigned mode, std::string* error);

}  // namespace support
