// The multipart body of an upload (net_upload_body): whatever the file name and content
// type, the part header stays within UPLOAD_HEAD_MAX with its three header lines intact,
// the file's bytes follow it unchanged and the closing delimiter ends the body.
//
// Input, read by FuzzedDataProvider: the file name, the content type (both UTF-8), then
// the file's bytes.
#include "net/media.h"

#include <QString>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(2048);
  const std::string type = in.ConsumeRandomLengthString(512);
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  const QByteArray bytes(reinterpret_cast<const char *>(rest.data()), (qsizetype)rest.size());
  const QByteArray body = net_upload_body(QString::fromUtf8(name.data(), (qsizetype)name.size()),
                                          QString::fromUtf8(type.data(), (qsizetype)type.size()),
                                          bytes);

  const QByteArray open = QByteArray("--") + UPLOAD_BOUNDARY + "\r\n";
  const QByteArray close = QByteArray("\r\n--") + UPLOAD_BOUNDARY + "--\r\n";
  if (!body.startsWith(open) || !body.endsWith(close)) abort();
  const qsizetype blank = body.indexOf("\r\n\r\n");
  if (blank < 0) abort();
  const QByteArray head = body.left(blank + 4);
  if (head.size() > UPLOAD_HEAD_MAX - 1) abort();
  if (head.count('\r') != 4 || head.count('\n') != 4 || head.count('"') != 4) abort();
  if (!head.contains("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"")) abort();
  if (!head.contains("\"\r\nContent-Type: ")) abort();
  if (body.size() != head.size() + bytes.size() + close.size()) abort();
  if (body.mid(head.size(), bytes.size()) != bytes) abort();
  return 0;
}
