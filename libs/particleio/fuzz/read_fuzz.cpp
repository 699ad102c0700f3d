// libFuzzer target of one reader: any bytes give a set or one error, never a crash. Built once per
// format with PARTICLEIO_FUZZ_FORMAT set to the name of its Format (Prt, Bgeo, ..., Mc).
#include <cstdint>
#include <cstdlib>

#include "particleio/particleio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace particleio;
  const std::span<const uint8_t> bytes(data, size);
  for (bool headersOnly : {false, true}) {
    const ReadResult r = readBytes(bytes, Format::PARTICLEIO_FUZZ_FORMAT, headersOnly);
    if (r ? (!headersOnly && r.particleCount != r.set.particleCount()) : (r.error.empty() || r.set.particleCount() != 0))
      std::abort();
  }
  return 0;
}
