// The simulator's scenario file: any text is either refused with a message
// naming a field, or gives a plan for every power-up without throwing.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zsim::Scenario s;
  std::string error;
  if (!zsim::Scenario::parse(text, &s, &error)) {
    if (error.empty()) abort();  // a refusal always says why
    return 0;
  }
  if (!error.empty()) abort();
  for (int n : {1, 2, 3, 7, 1000, 1000000000}) s.plan(n);
  return 0;
}
