// One-file multipart uploads. The body is composed on the caller's (main) thread and sent
// through the API client, so the reply reaches the completion like any other API call.
#include "net/media.h"

#include <QBuffer>
#include <QImageWriter>

// ---------------------------------------------------------------------------------------
// [SECTION] Part header
// ---------------------------------------------------------------------------------------

static const char DISPOSITION[] = "Content-Disposition: form-data; name=\"file\"; filename=\"";
static const int TYPE_MAX = 128;  // bytes of the (escaped) content type we keep

// Bytes a header value may not carry as they are: they would end the quoted name or the
// header line. Everything else, UTF-8 included, goes through unchanged.
static int escaped_len(unsigned char c) { return (c == '"' || c == '\r' || c == '\n') ? 3 : 1; }

static void append_escaped(QByteArray *out, unsigned char c) {
  if (c == '"')
    out->append("%22");
  else if (c == '\r')
    out->append("%0D");
  else if (c == '\n')
    out->append("%0A");
  else
    out->append((char)c);
}

// Escapes whole UTF-8 characters of src from the start while they fit in budget bytes.
static QByteArray escape_fit(const QByteArray &src, qsizetype budget) {
  QByteArray out;
  qsizetype i = 0, n = src.size();
  while (i < n) {
    qsizetype end = i + 1;
    while (end < n && ((unsigned char)src[end] & 0xC0) == 0x80) end++;
    int need = 0;
    for (qsizetype k = i; k < end; k++) need += escaped_len((unsigned char)src[k]);
    if (out.size() + need > budget) break;
    for (qsizetype k = i; k < end; k++) append_escaped(&out, (unsigned char)src[k]);
    i = end;
  }
  return out;
}

// The file name as it goes between the quotes: escaped, and when the header would grow
// past its limit, the stem is shortened and the suffix (".pdf") kept.
static QByteArray fit_name(const QByteArray &name, qsizetype budget) {
  QByteArray full = escape_fit(name, 3 * name.size());
  if (full.size() <= budget) return full;
  qsizetype dot = name.lastIndexOf('.');
  QByteArray suffix = dot > 0 ? escape_fit(name.mid(dot), 3 * (name.size() - dot)) : QByteArray();
  if (suffix.size() > budget / 2) suffix.clear();  // no real suffix: cut the tail
  if (suffix.isEmpty()) return escape_fit(name, budget);
  return escape_fit(name.left(dot), budget - suffix.size()) + suffix;
}

static QByteArray part_header(const QString &file_name, const QString &content_type) {
  QByteArray type = escape_fit(content_type.toUtf8(), TYPE_MAX);
  qsizetype fixed = 2 + (qsizetype)sizeof(UPLOAD_BOUNDARY) - 1 + 2  // --boundary CRLF
                    + (qsizetype)sizeof(DISPOSITION) - 1 + 1 + 2     // disposition "" CRLF
                    + 14 + type.size() + 2                            // Content-Type: CRLF
                    + 2;                                              // empty line
  QByteArray name = fit_name(file_name.toUtf8(), UPLOAD_HEAD_MAX - 1 - fixed);

  QByteArray h;
  h.reserve(UPLOAD_HEAD_MAX);
  h.append("--").append(UPLOAD_BOUNDARY).append("\r\n");
  h.append(DISPOSITION).append(name).append("\"\r\n");
  h.append("Content-Type: ").append(type).append("\r\n");
  h.append("\r\n");
  return h;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Body and request
// ---------------------------------------------------------------------------------------

QByteArray net_upload_body(const QString &file_name, const QString &content_type,
                           const QByteArray &bytes) {
  QByteArray head = part_header(file_name, content_type);
  QByteArray body;
  body.reserve(head.size() + bytes.size() + (qsizetype)sizeof(UPLOAD_BOUNDARY) + 8);
  body.append(head);
  body.append(bytes);
  body.append("\r\n--").append(UPLOAD_BOUNDARY).append("--\r\n");
  return body;
}

void net_upload(const char *path, const QString &file_name, const QString &content_type,
                const QByteArray &bytes, Completion done) {
  net_upload(path, file_name, content_type, bytes, std::move(done), NetProgress(), nullptr);
}

void net_upload(const char *path, const QString &file_name, const QString &content_type,
                const QByteArray &bytes, Completion done, NetProgress progress,
                std::shared_ptr<NetCancel> cancel) {
  NetRequest r = new_request("POST", QString::fromUtf8(path ? path : ""), 120);
  r.deadline_ms = 5 * g_net_deadline_ms;  // a large file on a slow link takes its time
  r.req.setRawHeader("Content-Type",
                     QByteArray("multipart/form-data; boundary=") + UPLOAD_BOUNDARY);
  r.body = net_upload_body(file_name, content_type, bytes);
  r.progress = std::move(progress);
  r.cancel = std::move(cancel);
  run_request(std::move(r), std::move(done));
}

QByteArray net_jpeg(const QImage &img) {
  QByteArray jpeg;
  QBuffer out(&jpeg);
  out.open(QIODevice::WriteOnly);
  if (img.isNull() || !QImageWriter(&out, "jpeg").write(img)) return QByteArray();
  return jpeg;
}
