// Picture decoding as the network thread runs it on a fetched file (net_decode_image):
// every image format Qt has a plugin for, and no picture wider than the declared-size
// bound comes back.
//
// Qt's plugins and the libraries under them carry no coverage hooks, so on its own the
// fuzzer would see the same few edges of net_decode_image for every input and drop all
// seeds but one. The format the header names and the shape of what came back are turned
// into branches here, so an input is kept for each format, each pixel format and each
// size class it reaches.
#include "fuzz_common.h"

#include "net/media.h"

#include <QBuffer>
#include <QImageReader>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_app(argc, argv);
  return 0;
}

// One distinct branch per value in [0, 32), apart for each call site.
static volatile int g_sink;
template <int SITE> static void mark(int v) {
  switch (v & 31) {
#define CASE(n) \
  case n:       \
    g_sink = SITE + n; \
    break;
    CASE(0) CASE(1) CASE(2) CASE(3) CASE(4) CASE(5) CASE(6) CASE(7) CASE(8) CASE(9) CASE(10)
    CASE(11) CASE(12) CASE(13) CASE(14) CASE(15) CASE(16) CASE(17) CASE(18) CASE(19)
    CASE(20) CASE(21) CASE(22) CASE(23) CASE(24) CASE(25) CASE(26) CASE(27) CASE(28)
    CASE(29) CASE(30) CASE(31)
#undef CASE
  }
}

static int format_index(const QByteArray &f) {
  static const char *const FORMATS[] = {"png", "jpeg", "gif", "bmp", "ico", "cur", "ppm",
                                        "pgm", "pbm", "xbm", "xpm", "webp", "tiff", "tga",
                                        "svg", "svgz", "wbmp", "icns", "jp2", "mng", "heic"};
  for (int i = 0; i < (int)(sizeof FORMATS / sizeof *FORMATS); i++)
    if (f == FORMATS[i]) return i + 1;
  return f.isEmpty() ? 0 : 31;
}

static int log2_class(int v) {
  int c = 0;
  while (v > 1 && c < 15) v >>= 1, c++;
  return c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = fuzz_bytes(data, size);
  const QImage img = net_decode_image(bytes);
  if (!img.isNull() && (int64_t)img.width() * img.height() > 8192LL * 8192) abort();

  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  mark<0>(format_index(QImageReader::imageFormat(&buf)));
  if (img.isNull()) return 0;
  mark<100>(img.format());
  mark<200>(log2_class(img.width()));
  mark<300>(log2_class(img.height()));
  return 0;
}
