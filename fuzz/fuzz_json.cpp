// net_parse_reply against what it answered before its text pass: Qt's parse, then
// json_strip_nulls over the whole tree. Any input must give the same tree, integers and
// doubles told apart, undefined where the old way gave undefined. Inputs of odd length go
// through the parse in parts (on two threads) as big replies do.
#include "net/http.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray body(reinterpret_cast<const char *>(data), (qsizetype)size);
  g_json_parts_bytes = size % 2 ? 0 : 512 * 1024;
  g_json_parts_threads = 2;
  const QJsonValue got = net_parse_reply(body), want = json_parse_then_strip(body);
  if (got.type() != want.type()) abort();
  if (QCborValue::fromJsonValue(got) != QCborValue::fromJsonValue(want)) abort();
  return 0;
}
