// Picture decoding as the network thread runs it on a fetched file (net_decode_image):
// every image format Qt has a plugin for, and no picture wider than the declared-size
// bound comes back.
#include "fuzz_common.h"

#include "net/media.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QImage img = net_decode_image(fuzz_bytes(data, size));
  if (!img.isNull() && (int64_t)img.width() * img.height() > 8192LL * 8192) abort();
  return 0;
}
