// Binary side of the development server: the multipart upload parser, the
// in-memory file store behind /uploads, /avatars and /emoji, data URLs,
// generated demo pictures, custom emoji and the Unicode emoji catalogue.
// Client-given names never reach the file system; they only become
// percent-encoded URL segments of the in-memory store.
#include "ds_internal.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QJsonDocument>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <cmath>

// Compared with the encoded picture after base64 decoding, not with the request. The test is
// "greater than", so exactly 8 MiB still passes.
static const qsizetype MAX_AVATAR_BYTES = 8 * 1024 * 1024;
static const qsizetype MAX_EMOJI_BYTES = 1024 * 1024;
static const int AVATAR_SIDE = 256;  // stored avatars are at most this wide and high
// A bound, not a fixed size: ds_fit shrinks a larger emoji to it and leaves a smaller one as it
// is.
static const int EMOJI_SIDE = 128;
static const int MAX_DECODE_SIDE = 4096;  // widest and highest picture decoded

// ---- multipart/form-data ---------------------------------------------------------

static QByteArray ds_boundary(const QByteArray &content_type) {
  // An empty result stands for another content type, a missing boundary or one over 200 bytes;
  // ds_multipart_file answers all of these with the same error.
  const QList<QByteArray> params = content_type.split(';');
  if (params.value(0).trimmed().toLower() != "multipart/form-data") return {};
  for (qsizetype i = 1; i < params.size(); ++i) {
    const QByteArray p = params[i].trimmed();
    if (!p.toLower().startsWith("boundary=")) continue;
    // The value is cut from p and not from its lower-case copy, because the boundary must match
    // the body byte for byte, case included.
    QByteArray b = p.mid(9);
    if (b.size() >= 2 && b.startsWith('"') && b.endsWith('"')) b = b.mid(1, b.size() - 2);
    return b.size() <= 200 ? b : QByteArray();
  }
  return {};
}

// Reads `name` and `filename` of a Content-Disposition value. The file name is
// taken up to the line's last double quote, as clients put it in unescaped.
static void ds_disposition(const QByteArray &value, QByteArray *name, QByteArray *file_name,
                           bool *has_file) {
  // The file name is located first because it may itself contain semicolons or "name=". In
  // `form-data; name="file"; filename="a; name=b.png"` only the text left of "filename=" is
  // searched for the field name below, so the result is "file".
  const qsizetype f = value.indexOf("filename=");
  *has_file = f >= 0;
  if (f >= 0) {
    QByteArray rest = value.mid(f + 9);
    if (rest.startsWith('"')) {
      // For `"a"b.png"` the last quote closes the name, giving `a"b.png`. When the opening quote
      // is the only one, close is 0 and everything after it is kept.
      const qsizetype close = rest.lastIndexOf('"');
      rest = close > 0 ? rest.mid(1, close - 1) : rest.mid(1);
    } else if (rest.contains(';')) {
      rest = rest.left(rest.indexOf(';'));
    }
    *file_name = rest.trimmed();
  }
  // Splitting the part before "filename=" leaves an empty last parameter, which the prefix test
  // skips.
  for (const QByteArray &param : (f >= 0 ? value.left(f) : value).split(';')) {
    const QByteArray p = param.trimmed();
    if (!p.startsWith("name=")) continue;
    QByteArray v = p.mid(5);
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
    *name = v;
  }
}

// Walks the body delimiter by delimiter and returns the first part that is named "file" and has a
// file name. Parts before it are skipped and whatever follows it is not examined. The caller must
// test `error` before it uses the other fields; an empty file is not an error.
DsFilePart ds_multipart_file(const QByteArray &content_type, const QByteArray &body) {
  DsFilePart out;
  const QByteArray boundary = ds_boundary(content_type);
  if (boundary.isEmpty()) {
    out.error = "Send the file as a multipart form with a boundary.";
    return out;
  }
  // The CR LF in front of a later delimiter belongs to the delimiter and not to the part's data.
  // Searching with it included keeps those two bytes out of the stored file.
  const QByteArray delim = "--" + boundary, next_delim = "\r\n" + delim;
  qsizetype pos = body.startsWith(delim) ? 0 : body.indexOf(next_delim);  // after a preamble
  if (pos < 0) {
    out.error = "Malformed multipart body.";
    return out;
  }
  if (pos > 0) pos += 2;
  for (;;) {
    pos += delim.size();
    // mid() past the end gives a short or empty array, so this test and those below need no bounds
    // checks of their own. A closing delimiter leads to the "no file part" error after the loop.
    if (body.mid(pos, 2) == "--") break;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Only blanks may stand between the delimiter and its line end. This also rejects a longer
    // word that merely begins with the boundary, such as "--abc" when the boundary is "ab".
    if (body.mid(pos, 2) != "\r\n") {
      out.error = "Malformed multipart body.";
      return out;
    }
    pos += 2;
    qsizetype data_start;
    QByteArray head;
    // Here the blank line follows the delimiter at once. Searching for CR LF CR LF instead would
    // miss it and might take a blank line inside the data for the end of the headers.
    if (body.mid(pos, 2) == "\r\n") {  // a part without header lines
      data_start = pos + 2;
    } else {
      const qsizetype head_end = body.indexOf("\r\n\r\n", pos);
      if (head_end < 0) {
        out.error = "Malformed multipart body.";
        return out;
      }
      head = body.mid(pos, head_end - pos);
      data_start = head_end + 4;
    }
    // The search starts at the first data byte, so a part with empty content gives data_end equal
    // to data_start and a size of 0.
    const qsizetype data_end = body.indexOf(next_delim, data_start);
    if (data_end < 0) {
      out.error = "Malformed multipart body.";
      return out;
    }
    QByteArray name, file_name, mime;
    bool has_file = false;
    // Splitting at LF leaves a CR at the end of each line but the last; the trimming of the value
    // below removes it. Lines without a colon, or with nothing before it, are skipped.
    for (const QByteArray &line : head.split('\n')) {
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      const QByteArray key = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (key == "content-disposition") ds_disposition(value, &name, &file_name, &has_file);
      if (key == "content-type") mime = value;
    }
    // Both conditions are needed: an ordinary text field may also be called "file", but it has no
    // file name and is passed over.
    if (name == "file" && has_file) {
      out.file_name = QString::fromUtf8(file_name);
      out.mime = mime;
      out.data = body.mid(data_start, data_end - data_start);
      return out;
    }
    // data_end is at the CR LF before the next delimiter; two bytes further are its dashes, where
    // the next pass adds delim.size().
    pos = data_end + 2;
  }
  out.error = "The form has no file part.";
  return out;
}

// ---- the file store ----------------------------------------------------------------

static QString ds_url_key(const QString &path) {
  // The store is keyed by decoded paths, so "/uploads/x/a%20b.png" and "/uploads/x/a b.png" find
  // the same file however a client encodes them. Every insert, lookup and removal has to go
  // through this function, or the keys will not match.
  return QUrl::fromPercentEncoding(path.toUtf8());
}

QString ds_url_name(const QString &name) {
  // The cut is made in bytes before encoding. Each byte becomes at most three characters, so the
  // segment stays within 480.
  const QByteArray utf8 = name.toUtf8().left(160);
  // Percent-encoding leaves dots alone, and clients resolve a "." or ".." segment away as a path
  // step. The count test catches names made of dots only, and the empty name because 0 equals 0.
  if (utf8.count('.') == utf8.size()) return "file";  // empty, "." or ".."
  return QString::fromLatin1(utf8.toPercentEncoding());
}

// "type/subtype" in lower case, or application/octet-stream for anything else.
static QByteArray ds_clean_mime(const QByteArray &mime) {
  // The type is later sent as the reply's content type, so nothing that could break a header line
  // may pass. Parameters are not accepted either: "text/plain; charset=utf-8" becomes
  // application/octet-stream.
  static const QRegularExpression re("^[a-z0-9!#$&^_.+-]+/[a-z0-9!#$&^_.+-]+$");
  const QByteArray m = mime.trimmed().toLower();
  return re.match(QString::fromLatin1(m)).hasMatch() ? m : QByteArray("application/octet-stream");
}

void ds_put_file(DevServer *ds, const QString &url, const QByteArray &mime,
                 const QByteArray &data) {
  // An entry already under the same key is replaced. The type is stored as given, so one that
  // comes from a client has to pass ds_clean_mime first, as in ds_store_upload.
  ds->files.insert(ds_url_key(url), {mime, data});
}

// Returns null when nothing is stored there. The pointer leads into the hash, so use it before the
// next insert or removal in ds->files and do not keep it.
const DsFile *ds_file(DevServer *ds, const QString &path) {
  const auto it = ds->files.constFind(ds_url_key(path));
  return it == ds->files.cend() ? nullptr : &*it;
}

// Pictures are shown where they are fetched; every other file is only ever downloaded, so
// nothing uploaded is taken for a page of this origin.
static bool ds_is_picture(const QByteArray &mime) {
  // SVG is left out on purpose of the inline types: it can carry script, so it is served as a
  // download. The comparison is exact and relies on types being stored in lower case.
  static const QByteArray PICTURES[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                        "image/bmp"};
  for (const QByteArray &p : PICTURES)
    if (mime == p) return true;
  return false;
}

DsReply ds_file_reply(const DsFile &f) {
  DsReply r{200, f.mime, f.data};
  // Tells browsers to keep to the declared type; otherwise they might recognise HTML in a file
  // sent as something else.
  r.headers = "X-Content-Type-Options: nosniff\r\n";
  if (!ds_is_picture(f.mime)) r.headers += "Content-Disposition: attachment\r\n";
  return r;
}

// Upload URLs are not to be guessed: a folder of 128 random bits each.
QString ds_store_upload(DevServer *ds, const QString &name, const QByteArray &mime,
                        const QByteArray &data) {
  // 16 bytes are filled as four 32-bit words from the system's random source and become 32 hex
  // digits in the URL. All of the array is overwritten, so it needs no initial value.
  QByteArray key(16, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 4);
  const QString url =
      QString("/uploads/%1/%2").arg(QString::fromLatin1(key.toHex()), ds_url_name(name));
  ds_put_file(ds, url, ds_clean_mime(mime), data);
  return url;
}

// Type and size are read back from the store, so they describe what will be served, such as
// application/octet-stream for a type that was refused. The file must therefore be stored first;
// with none at the URL, the type is empty and the size 0.
QJsonObject ds_attachment_json(DevServer *ds, const QString &url, const QString &name) {
  const DsFile *f = ds_file(ds, url);
  return QJsonObject{{"url", url},
                     {"mime", QString::fromLatin1(f ? f->mime : QByteArray())},
                     {"size", qint64(f ? f->data.size() : 0)},
                     {"name", name}};
}

// Builds a new object from four known keys, so anything else in `a` is dropped. Missing or wrongly
// typed values become an empty string or 0. The store is not consulted.
QJsonObject ds_clean_attachment(const QJsonObject &a) {
  const QString url = a.value("url").toString();
  if (url.isEmpty()) return {};
  return QJsonObject{{"url", url},
                     {"mime", a.value("mime").toString()},
                     {"size", a.value("size").toInteger()},
                     {"name", a.value("name").toString()}};
}

// The name shown for an upload: the last path component, trimmed and bounded.
static QString ds_display_name(const QString &file_name) {
  // Both separators are cut because some clients send a whole path: "C:\pics\a.png" gives "a.png".
  // A name ending in a slash leaves nothing and becomes "file".
  QString n = file_name.section('/', -1).section('\\', -1).trimmed();
  n.remove(QRegularExpression("[\\x00-\\x1f\\x7f]"));
  return n.isEmpty() ? QString("file") : n.left(255);
}

// "data:TYPE;base64,TEXT" -> bytes; false when it is not a base64 data URL.
static bool ds_data_url_bytes(const QString &url, QByteArray *out) {
  // The media type before ";base64" is not checked; for pictures the decoder judges by the bytes.
  const qsizetype comma = url.indexOf(',');
  if (!url.startsWith("data:") || comma < 0 || !url.left(comma).endsWith(";base64")) return false;
  // By default Qt skips characters that are not base64; with this flag one stray character makes
  // the decoding fail.
  auto r = QByteArray::fromBase64Encoding(url.mid(comma + 1).toLatin1(),
                                          QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return false;
  *out = *r;
  return true;
}

// The buffer writes straight into `out`. If the image is null, nothing is written and the result
// is empty.
QByteArray ds_png(const QImage &img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// Keeps the proportions and never enlarges: with a side of 256, a 1024 x 512 picture becomes 256 x
// 128, while a 100 x 50 one is returned unchanged.
static QImage ds_fit(const QImage &img, int side) {
  return img.width() > side || img.height() > side
             ? img.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
             : img;
}

// ---- generated pictures (shapes only: no fonts on the server thread) -------------

QImage ds_draw_avatar(QRgb background, QRgb figure, bool robot) {
  QImage img(128, 128, QImage::Format_ARGB32_Premultiplied);
  // Filling with a QRgb writes the raw pixel, alpha included, whereas QColor(figure) ignores
  // alpha. The background must therefore bring an alpha of 0xff to come out opaque.
  img.fill(background);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(figure));
  if (robot) {
    p.drawRoundedRect(QRectF(30, 28, 68, 56), 12, 12);
    p.drawRect(QRectF(60, 14, 8, 16));
    p.drawRoundedRect(QRectF(22, 92, 84, 40), 10, 10);
    // The eyes are painted in the background colour, so they look like holes in the head.
    p.setBrush(QColor(background));
    p.drawEllipse(QPointF(50, 54), 8, 8);
    p.drawEllipse(QPointF(78, 54), 8, 8);
  } else {
    p.drawEllipse(QPointF(64, 50), 24, 24);
    // The ellipse ends at y = 152, below the 128-pixel picture; the edge cuts it off so that it
    // reads as shoulders.
    p.drawEllipse(QRectF(24, 82, 80, 70));
  }
  return img;
}

// Every kind other than 0 and 1 draws the heart, so an unknown number still gives a picture.
QImage ds_draw_emoji(int kind) {
  QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (kind == 0) {  // party: a star with confetti
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
      // Ten points 36 degrees apart alternate between the radii 28 and 12. The angle starts at -90
      // degrees, so the first tip points up, at (32, 6).
      const double r = i % 2 ? 12 : 28, a = M_PI / 5 * i - M_PI / 2;
      star << QPointF(32 + r * std::cos(a), 34 + r * std::sin(a));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf5c518));
    p.drawPolygon(star);
    const QRgb dots[] = {0xe0245e, 0x17bf63, 0x1da1f2, 0x794bc4};
    for (int i = 0; i < 4; ++i) {
      p.setBrush(QColor(dots[i]));
      // The index picks the corner: 0 is top left, 1 top right, 2 bottom left and 3 bottom right.
      p.drawEllipse(QPointF(i % 2 ? 56 : 8, i < 2 ? 8 : 56), 5, 5);
    }
  } else if (kind == 1) {  // ship it: a green tick on a disc
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2ea043));
    p.drawEllipse(QRectF(2, 2, 60, 60));
    p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(17, 33), QPointF(28, 44), QPointF(47, 21)}));
  } else {  // heart
    QPainterPath heart;
    // Two curves run from the tip at (32, 58) to the notch at (32, 16) and back. Their control
    // points mirror each other about x = 32, so change them in pairs.
    heart.moveTo(32, 58);
    heart.cubicTo(-8, 30, 10, -4, 32, 16);
    heart.cubicTo(54, -4, 72, 30, 32, 58);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x8e5cf7));
    p.drawPath(heart);
  }
  return img;
}

// A bar chart, the demo's image attachment.
QImage ds_draw_chart(int width, int height) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(QColor(0xf4f6fa));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x9aa0a8), 2));
  p.drawLine(30, height - 30, width - 20, height - 30);
  p.drawLine(30, 20, 30, height - 30);
  const int bars[] = {62, 48, 75, 40, 33, 28, 22};
  // The 70 pixels taken off cover the margins beside the bars. At a width of 640 the step is 81
  // and each bar 69 wide. Below a width of 161 the step is 12 or less and no bar width remains.
  const int step = (width - 70) / 7;
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 7; ++i) {
    // Values are scaled so that 80 would fill the height between the margins: at a height of 360,
    // the value 62 gives 300 * 62 / 80 = 232 pixels.
    const int h = (height - 60) * bars[i] / 80;
    p.setBrush(QColor(i == 6 ? 0x2ea043 : 0x5865f2));
    p.drawRoundedRect(QRectF(40 + i * step, height - 30 - h, step - 12, h), 4, 4);
  }
  return img;
}

// ---- custom emoji -------------------------------------------------------------------

int64_t ds_create_emoji(DevServer *ds, const QString &name, const QImage &img) {
  // The id is part of the URL, so it is drawn first, and an emoji that reuses an earlier name
  // still gets a URL of its own. The name goes in without encoding, so it should be one that
  // ds_valid_shortcode accepts; ds_h_emoji_add checks that before calling.
  const int64_t id = ds_new_id(ds);
  const QString url = QString("/emoji/%1/%2.png").arg(id).arg(name);
  ds_put_file(ds, url, "image/png", ds_png(ds_fit(img, EMOJI_SIDE)));
  ds->emojis.append({id, name, url});
  return id;
}

// Keeps the order of ds->emojis, so the emoji added last is the last entry; ds_h_emoji_add relies
// on that.
QJsonArray ds_emojis_json(DevServer *ds) {
  QJsonArray out;
  for (const DsEmoji &e : ds->emojis)
    out.append(QJsonObject{{"id", qint64(e.id)}, {"name", e.name}, {"url", e.url}});
  return out;
}

static bool ds_valid_shortcode(const QString &name) {
  // Only ASCII is accepted below, so for a valid name this length is also its number of characters
  // and of bytes in a URL.
  if (name.size() < 2 || name.size() > 32) return false;
  for (QChar c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Decodes a picture of at most max_bytes and MAX_DECODE_SIDE pixels a side.
static QString ds_decode_image(QByteArray bytes, qsizetype max_bytes, QImage *img, int *status) {
  *status = 400;
  // An empty return value means success; otherwise it is the text for the client and *status the
  // matching code, 413 for too large and 400 for the rest. The encoded size is checked before any
  // parsing.
  if (bytes.size() > max_bytes) {
    *status = 413;
    return "Image too large.";
  }
  // The size is read from the header first: a small file may claim a huge picture. One
  // whose size cannot be read first is not decoded at all.
  QBuffer buf(&bytes);
  // The reader opens the buffer itself and works out the format from the content, so no type named
  // by the client is needed.
  QImageReader reader(&buf);
  const QSize size = reader.size();
  if (!size.isValid()) return "That file is not an image.";
  // With both sides at 4096 and four bytes a pixel, the largest picture accepted takes 64 MiB once
  // decoded.
  if ((size.width() > MAX_DECODE_SIDE || size.height() > MAX_DECODE_SIDE)) {
    *status = 413;
    return "Image too large.";
  }
  if (!reader.read(img) || img->isNull()) return "That file is not an image.";
  return QString();
}

// Decodes the request's "data_url" into an image no larger than max_bytes.
static QString ds_data_url_image(const QJsonObject &b, qsizetype max_bytes, QImage *img,
                                 int *status) {
  QByteArray bytes;
  *status = 400;
  if (!ds_data_url_bytes(b.value("data_url").toString(), &bytes))
    return "Send the picture as a base64 data URL.";
  // The limit applies to the decoded bytes; the base64 text that carried them is about a third
  // longer.
  return ds_decode_image(bytes, max_bytes, img, status);
}

DsReply ds_h_emoji_add(DevServer *ds, const DsRequest &req, DsUser *, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  const QString name = b.value("name").toString().trimmed();
  QString lower;
  // Only ASCII letters are lowered. Full Unicode lowering would turn the Kelvin sign into a plain
  // "k" and let it through; left as it is, ds_valid_shortcode refuses it.
  for (QChar c : name) lower += c.unicode() < 128 ? c.toLower() : c;
  if (!ds_valid_shortcode(lower))
    return ds_err(400,
                  "The shortcode must be 2 to 32 characters: lowercase letters, digits or "
                  "underscore.");
  // Names are compared in lower case, so "Party" collides with "party". The check comes before the
  // picture is decoded, which is the costly step.
  for (const DsEmoji &e : ds->emojis)
    if (e.name == lower) return ds_err(409, "That shortcode is already taken.");
  QImage img;
  int status = 400;
  const QString error = ds_data_url_image(b, MAX_EMOJI_BYTES, &img, &status);
  if (!error.isEmpty()) return ds_err(status, error);
  ds_create_emoji(ds, lower, img);
  // Built after the emoji was added, so the broadcast and the reply carry the same full list, and
  // last() is the new entry.
  const QJsonArray list = ds_emojis_json(ds);
  ds_ws_broadcast(ds, {{"type", "emojis_updated"}, {"emojis", list}});
  return ds_json(201, {{"emoji", list.last()}, {"emojis", list}});
}

// Makes the background transparent: from each of the four corners, a flood fill
// (4-connected) over the pixels whose colour is within `tolerance` per channel of
// that corner's colour. Alpha is not compared, so on a picture cut out before, the
// transparent corners (stored as 0,0,0,0) reach on into dark edges.
static QImage ds_remove_background(const QImage &src, int tolerance) {
  // This format is not premultiplied, so the colour channels can be compared directly, whatever
  // the alpha.
  QImage img = src.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width(), h = img.height();
  if (w == 0 || h == 0) return img;
  const QPoint corners[4] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
  QRgb keys[4];
  for (int c = 0; c < 4; ++c) keys[c] = img.pixel(corners[c]);  // before anything changes
  // Pixels are compared with the corner's colour and not with their neighbour, so the fill cannot
  // drift along a gradient. With a tolerance of 32 and a white corner, a channel value of 223
  // still matches and 222 does not.
  auto near = [tolerance](QRgb c, QRgb key) {
    return qAbs(qRed(c) - qRed(key)) <= tolerance && qAbs(qGreen(c) - qGreen(key)) <= tolerance &&
           qAbs(qBlue(c) - qBlue(key)) <= tolerance;
  };
  // Shared by all four fills and set when a pixel is queued, not when it is cleared. No pixel is
  // queued twice, which bounds both the list and the work by the number of pixels.
  QList<bool> done(qsizetype(w) * h, false);
  QList<qsizetype> todo;
  for (int c = 0; c < 4; ++c) {
    const qsizetype seed = qsizetype(corners[c].y()) * w + corners[c].x();
    // An earlier fill may have reached this corner already, or it is the same pixel as another
    // corner, as in a picture one pixel wide.
    if (done[seed]) continue;
    done[seed] = true;
    todo.append(seed);
    while (!todo.isEmpty()) {
      // An explicit stack instead of recursion: a fill across a large picture would go too deep
      // for the call stack.
      const qsizetype i = todo.takeLast();
      const int x = int(i % w), y = int(i / w);
      img.setPixel(x, y, qRgba(0, 0, 0, 0));
      const QPoint next[4] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
      for (const QPoint &n : next) {
        if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
        const qsizetype j = qsizetype(n.y()) * w + n.x();
        // Cleared pixels read as black. Testing `done` first keeps them from being compared again
        // with a dark corner colour.
        if (done[j] || !near(img.pixel(n), keys[c])) continue;
        done[j] = true;
        todo.append(j);
      }
    }
  }
  return img;
}

// Works on the picture in the request alone and returns the result as a data URL; nothing is
// stored.
DsReply ds_h_emoji_remove_bg(DevServer *, const DsRequest &req, DsUser *, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  QImage img;
  int status = 400;
  // Four times the emoji limit, so 4 MiB, since the picture here need not be as small as one being
  // added.
  const QString error = ds_data_url_image(b, MAX_EMOJI_BYTES * 4, &img, &status);
  if (!error.isEmpty()) return ds_err(status, error);
  // Shrinking before the fill keeps it to about a million pixels, where a decoded picture may have
  // sixteen times as many.
  if (img.width() > 1024 || img.height() > 1024) img = ds_fit(img, 1024);
  // A missing or non-numeric tolerance counts as 32. Others are rounded and clamped: 40.6 becomes
  // 41 and 300 becomes 255, at which every colour matches and the whole picture is cleared.
  const int tolerance = qBound(0, qRound(b.value("tolerance").toDouble(32)), 255);
  const QByteArray png = ds_png(ds_remove_background(img, tolerance));
  return ds_json(200,
                 {{"data_url", "data:image/png;base64," + QString::fromLatin1(png.toBase64())}});
}

// ---- uploads and avatars --------------------------------------------------------------

DsReply ds_h_upload(DevServer *ds, const DsRequest &req, DsUser *, const DsIds &) {
  // Without a content-type header the value is empty, which ends in the parser's boundary error.
  const DsFilePart part = ds_multipart_file(req.headers.value("content-type"), req.body);
  if (!part.error.isEmpty()) return ds_err(400, part.error);
  // Measures the file itself; the delimiters and part headers around it do not count towards the
  // limit.
  if (part.data.size() > ds->opt.max_upload) return ds_err(413, "File too large.");
  const QString name = ds_display_name(part.file_name);
  // Storing comes before the reply is built, since ds_attachment_json reads type and size from the
  // store. The URL gets its own shortened, encoded form of the name, while the attachment keeps
  // the readable one.
  const QString url = ds_store_upload(ds, name, part.mime, part.data);
  return ds_json(200, {{"attachment", ds_attachment_json(ds, url, name)}});
}

// Takes {"data_url": ...} as the client sends it, or a multipart form with a file.
DsReply ds_h_avatar(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &) {
  QImage img;
  const QByteArray type = req.headers.value("content-type");
  // Any multipart type takes this branch, so one other than form-data gets the parser's error
  // instead of being read as JSON.
  if (type.trimmed().toLower().startsWith("multipart/")) {
    const DsFilePart part = ds_multipart_file(type, req.body);
    if (!part.error.isEmpty()) return ds_err(400, part.error);
    int status = 400;
    // Both branches end in ds_decode_image with the same limits. What is stored later is a fresh
    // PNG of the decoded image, not the bytes the client sent.
    const QString error = ds_decode_image(part.data, MAX_AVATAR_BYTES, &img, &status);
    if (!error.isEmpty()) return ds_err(status, error);
  } else {
    QJsonObject b;
    if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
    int status = 400;
    const QString error = ds_data_url_image(b, MAX_AVATAR_BYTES, &img, &status);
    if (!error.isEmpty()) return ds_err(status, error);
  }
  // A new URL each time: clients keep every picture they fetched for the whole run.
  if (me->avatar_url.startsWith("/avatars/")) ds->files.remove(ds_url_key(me->avatar_url));
  // The new id sets each URL apart: user 7 might go from /avatars/7-120.png to /avatars/7-131.png.
  // The old file has to be removed before this line, which overwrites the only URL used to find
  // it. Both happen after decoding, so a refused picture leaves the old avatar in place.
  me->avatar_url = QString("/avatars/%1-%2.png").arg(me->id).arg(ds_new_id(ds));
  ds_put_file(ds, me->avatar_url, "image/png", ds_png(ds_fit(img, AVATAR_SIDE)));
  ds_ws_broadcast(ds, {{"type", "friends_updated"}});
  return ds_json(200, {{"ok", true}, {"avatar_url", me->avatar_url}, {"user", ds_user_json(*me)}});
}

// ---- the Unicode emoji catalogue --------------------------------------------------------

static QJsonArray ds_builtin_catalog() {
  // The code points are written as ds_emoji_catalog_json produces them, in lower-case hex joined
  // by hyphens, so clients can treat both sources alike.
  static const char *rows[][3] = {
      {"1f600", "grinning face", "Smileys & Emotion"},
      {"1f602", "face with tears of joy", "Smileys & Emotion"},
      {"1f44b", "waving hand", "People & Body"},
      {"1f44d", "thumbs up", "People & Body"},
      {"1f436", "dog face", "Animals & Nature"},
      {"1f355", "pizza", "Food & Drink"},
      {"1f680", "rocket", "Travel & Places"},
      {"1f3ae", "video game", "Activities"},
      {"1f4a1", "light bulb", "Objects"},
      {"2764-fe0f", "red heart", "Symbols"},
      {"1f3c1", "chequered flag", "Flags"},
      {"1f468-200d-1f4bb", "man technologist", "People & Body"},
  };
  QJsonArray list;
  for (const auto &r : rows)
    list.append(QJsonObject{{"cp", r[0]}, {"name", r[1]}, {"group", r[2]}});
  return list;
}

// Lines of emoji-test.txt look like
//   1F600  ; fully-qualified  # 😀 E1.0 grinning face
// under "# group: NAME" headings. Only fully-qualified sequences are listed.
QByteArray ds_emoji_catalog_json(const QString &path) {
  // Applied to the text after the hash sign: it skips the emoji and its version and captures the
  // name, "grinning face" in the example above.
  static const QRegularExpression comment_re("^\\S+\\s+E\\d+\\.\\d+\\s+(.+)$");
  QJsonArray list;
  QFile f(path);
  // A file that cannot be opened is not an error; the list stays empty and the built-in one is
  // used.
  if (f.open(QIODevice::ReadOnly)) {
    QString group;
    for (const QByteArray &raw : f.readAll().split('\n')) {
      const QByteArray line = raw.trimmed();
      if (line.startsWith("# group:")) {
        group = QString::fromUtf8(line.mid(8).trimmed());
        continue;
      }
      if (line.isEmpty() || line.startsWith('#')) continue;
      // The hash sign is looked for after the semicolon, and the first one found is the separator.
      // The keycap emoji that contains a hash sign itself is therefore still split correctly.
      const qsizetype semi = line.indexOf(';'), hash = line.indexOf('#', semi + 1);
      if (semi < 0 || hash < 0 ||
          line.mid(semi + 1, hash - semi - 1).trimmed() != "fully-qualified")
        continue;
      const QRegularExpressionMatch m =
          comment_re.match(QString::fromUtf8(line.mid(hash + 1).trimmed()));
      if (!m.hasMatch()) continue;
      // The column is padded with blanks; simplified() trims them and leaves single spaces between
      // code points. "1F468 200D 1F4BB  " becomes "1f468-200d-1f4bb".
      const QString cp =
          QString::fromLatin1(line.left(semi).simplified().toLower()).replace(' ', '-');
      list.append(QJsonObject{{"cp", cp}, {"name", m.captured(1)}, {"group", group}});
    }
  }
  // Also covers a file that opened but held no usable line, so the catalogue is never empty.
  if (list.isEmpty()) list = ds_builtin_catalog();
  return QJsonDocument(QJsonObject{{"emojis", list}}).toJson(QJsonDocument::Compact);
}

DsReply ds_h_emoji_catalog(DevServer *ds, const DsRequest &, DsUser *, const DsIds &) {
  // Sends the text prepared at start, so a request neither reads nor parses the file.
  return {200, "application/json", ds->emoji_catalog};
}
