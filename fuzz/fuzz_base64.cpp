// The base64 of voice frames (voice_b64_decode / voice_b64_encode): any text decodes into a
// buffer of exactly the size the header promises, and any bytes come back unchanged from
// their encoding.
#include "voice/engine.h"

#include <QString>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // As the JSON string reaches the decoder: UTF-16 text from UTF-8.
  const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), (qsizetype)size);
  std::vector<uint8_t> out((size_t)(text.size() / 4) * 3 + 4);
  const int n = voice_b64_decode(text, out.data());
  if (n < 0 || (size_t)n > out.size()) abort();

  if (size > (1 << 20)) return 0;
  std::vector<char> enc((size + 2) / 3 * 4);
  const int m = voice_b64_encode(data, (int)size, enc.data());
  if ((size_t)m != enc.size()) abort();
  const QString back = QString::fromLatin1(enc.data(), m);
  std::vector<uint8_t> dec((size_t)(back.size() / 4) * 3 + 4);
  const int k = voice_b64_decode(back, dec.data());
  if ((size_t)k != size || (size && memcmp(dec.data(), data, size) != 0)) abort();
  return 0;
}
