// zarvik-eeprom IMAGE [--show-keys] [--dump] [--json]: what a node's EEPROM
// image holds. Reads the file only. Exit status 0 for a readable image of
// 32768 bytes, 2 for a wrong size, an unreadable path or a bad command line.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "image.h"
#include "strict_input.h"

namespace {

constexpr int kBadInput = 2;

// The whole file, or an error naming what is wrong.
bool read_image(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + (S_ISDIR(st.st_mode) ? ": is a folder" : ": not a regular file") +
             "; an EEPROM image is a file of exactly " + std::to_string(zarvik_eeprom::kImageSize) + " bytes";
    fclose(f);
    return false;
  }
  if (static_cast<size_t>(st.st_size) != zarvik_eeprom::kImageSize) {
    *error = path + ": is " + std::to_string(st.st_size) + " bytes; an EEPROM image is exactly " +
             std::to_string(zarvik_eeprom::kImageSize);
    fclose(f);
    return false;
  }
  out->resize(zarvik_eeprom::kImageSize);
  size_t n = fread(out->data(), 1, out->size(), f);
  bool ok = n == out->size() && !ferror(f);
  if (!ok) *error = path + ": cannot read: " + strerror(errno ? errno : EIO);
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows what a Zarvik node's EEPROM image holds (read only).", "zarvik-eeprom"};
  std::string path;
  zarvik_eeprom::Options opt;
  bool as_json = false;
  app.add_option("IMAGE", path, "EEPROM image file (32768 bytes)")->required();
  app.add_flag("--show-keys", opt.show_keys, "show the keys in the clear (masked otherwise)");
  app.add_flag("--dump", opt.dump, "add the hex dump of the whole image");
  app.add_flag("--json", as_json, "print one JSON object");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "zarvik-eeprom: " << ztool::usage_error(e.what()) << "\n";
    return kBadInput;
  }

  std::vector<uint8_t> img;
  std::string error;
  if (!read_image(path, &img, &error)) {
    std::cerr << "zarvik-eeprom: " << error << "\n";
    return kBadInput;
  }
  nlohmann::json j = zarvik_eeprom::decode(img.data(), opt);
  j["image"] = path;
  if (as_json) {
    std::cout << j.dump(2) << "\n";
  } else {
    std::cout << "EEPROM image " << path << " (" << zarvik_eeprom::kImageSize << " bytes)\n"
              << zarvik_eeprom::to_text(j);
  }
  return 0;
}
