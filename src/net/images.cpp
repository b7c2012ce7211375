// Remote pictures: avatars, custom emoji and image attachments.
//
// Three threads take part. The network thread only moves bytes: a plain GET on an access
// manager of its own (so pictures never take the API's connections), with a deadline. The
// picture thread decodes, refusing a picture that declares an absurd size, and scales to the
// exact pixels each container shows, so painting never scales. The main thread keeps two
// bounded caches, least recently used first out: the pictures as shown (by URL and pixel
// size), and the files themselves (to show a picture at another size without fetching it
// again); and a table of each URL's own size, which layout needs before any pixels.
//
// One fetch per URL at a time, and one decode per URL and size: later askers wait with the
// first. A URL whose fetch failed is not fetched again before a back-off has passed; one
// whose file is not a picture we can decode is not fetched again until a conversation is
// opened (net_image_retry_failed), which lets every failed URL be tried again, at most once
// a minute each after the first retry.
//
// A picture shown in a live view is never decoded again for the same size, whatever the
// cache's bound: the views share its pixels, so keeping it costs nothing while they live.
// A chat picture's completion runs only when its box changes (its size was not known when
// it was asked for, or it is no picture), so a rebuild asks nothing it will not keep.
//
// What a file may be: only PNG, JPEG, GIF, WebP and BMP, told by their first bytes, never by
// a declared type or a name; at most 32 MB for attachments and 8 MB for avatars and emoji
// (a longer body is cut off and refused); at most 24 megapixels (6000 x 4000) for
// attachments and 4,096 pixels a side for avatars and emoji, by the size the header declares.
#include "net/media.h"
#include "platform/view.h"

#include <QBuffer>
#include <QCache>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QThread>
#include <cmath>
#include <cstring>
#include <memory>
#include <semaphore>

int64_t g_image_fetches;           // main thread
int64_t g_image_decodes;           // main thread
int g_image_retry_ms = 60000;      // main thread: back-off after a failed fetch
int g_image_deadline_ms = 60000;   // a picture fetch's whole exchange

static QNetworkAccessManager *g_img_nam;  // network thread
// Longest silence in a picture fetch: what a plain platform request gets by default.
static const int IMAGE_TIMEOUT_MS = 60000;

// What a picture of each kind may be: its file's bytes, and by its header, its pixels and
// its longest side. Both are tighter than Qt's own allocation bound (128 MiB, which lets
// through up to 33.5 megapixels at four bytes each, and more at fewer).
struct ImageLimits {
  qint64 file_bytes;
  int64_t pixels;
  int side;
};
static const ImageLimits ATTACHMENT_LIMITS = {32LL * 1024 * 1024, 24LL * 1000 * 1000, 1 << 30};
static const ImageLimits SMALL_LIMITS = {8LL * 1024 * 1024, 4096LL * 4096, 4096};

static const ImageLimits &limits_of(NetImageKind kind) {
  return kind == NET_IMAGE_SMALL ? SMALL_LIMITS : ATTACHMENT_LIMITS;
}

// A picture's file as fetched, or (seeded by tests and benchmarks) its pixels.
struct ImageSource {
  QByteArray bytes;
  QImage pixels;
};

// Who waits for a picture under way.
struct ImageWaiter {
  PLView *container;  // retained until the picture lands
  double w, h;        // points
  QSize box;          // device pixels
  NetImageKind kind;
  bool provisional;   // asked before the picture's size was known: its box will change
  NetPlace place;     // puts the picture into the container (the caller's own)
  std::function<void()> done;
};

// Why a URL has no picture, and until when it is left alone.
struct ImageFailure {
  qint64 until;  // ms since the epoch; UNTIL_OPENED: until a conversation is opened
  qint64 at;     // when the fetch failed
  bool retried;  // an opening has let it be tried again since it first failed
};
static const qint64 UNTIL_OPENED = INT64_MAX;

// Main thread.
static QHash<QString, QList<ImageWaiter>> g_waiting;  // URL -> waiters (fetch or decode)
static QSet<QString> g_fetching;                      // URLs with a fetch under way
static QSet<QString> g_decoding;                      // shown-cache keys being decoded
static QHash<QString, ImageFailure> g_failed;         // URL -> why and how long not asked
static QHash<QString, QSize> g_natural;               // URL -> the picture's own size
static QCache<QString, QImage> g_shown(64 * 1024);            // cost in KiB
static QCache<QString, ImageSource> g_files(32 * 1024);       // cost in KiB
// Shown-cache key -> the picture as handed to a view. The views share its pixels, so an
// entry costs nothing while one of them lives; one that only this table holds is dropped.
static QHash<QString, QImage> g_in_view;
// Files whose askers were told the picture's size and will ask again at their new size in
// the redraw that follows: held for that redraw whatever the file cache's bound.
static QHash<QString, ImageSource> g_fresh;

// The picture thread and its context object (made by the main thread on first use).
static QThread *g_pic_thread;
static QObject *g_pic_ctx;
static bool g_pic_ended;

static qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

static QString shown_key(const QString &url, QSize box) {
  return url + QLatin1Char('\n') + QString::number(box.width()) + QLatin1Char('x') +
         QString::number(box.height());
}

static int cost_kib(qint64 bytes) { return (int)std::min<qint64>(INT_MAX, bytes / 1024 + 1); }

void net_image_cache_limits(qint64 shown_bytes, qint64 file_bytes) {
  g_shown.setMaxCost(cost_kib(shown_bytes));
  g_files.setMaxCost(cost_kib(file_bytes));
}

qint64 net_image_cache_bytes() { return (qint64)g_shown.totalCost() * 1024; }

// The device pixels a w x h point box takes on the densest screen.
static QSize shown_box(double w, double h) {
  const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
  return QSize(std::max(1, (int)std::lround(w * dpr)), std::max(1, (int)std::lround(h * dpr)));
}

bool net_image_shown_cached(const QString &url, double w, double h) {
  return g_shown.contains(shown_key(url, shown_box(w, h)));
}

int net_image_work_pending() { return (int)(g_fetching.size() + g_decoding.size()); }

// ---------------------------------------------------------------------------------------
// [SECTION] Decoding (picture thread; net_decode_image and headers on any thread)
// ---------------------------------------------------------------------------------------

static QObject *pic_ctx() {
  if (!g_pic_ctx && !g_pic_ended) {
    pl_begin_thread("parlane-pictures", &g_pic_thread, &g_pic_ctx, true);
  }
  return g_pic_ctx;
}

// The size that fits size into box keeping its shape: at least 1 x 1.
static QSize fit(QSize size, QSize box) {
  if (size.isEmpty()) return box;
  const double s = std::min((double)box.width() / size.width(), (double)box.height() / size.height());
  return QSize(std::max(1, (int)std::lround(size.width() * s)),
               std::max(1, (int)std::lround(size.height() * s)));
}

// The format the file's first bytes name, among the five we decode; null for anything else.
static const char *sniff(const QByteArray &b) {
  auto at = [&b](qsizetype pos, const char *magic, qsizetype n) {
    return b.size() >= pos + n && memcmp(b.constData() + pos, magic, (size_t)n) == 0;
  };
  if (at(0, "\x89PNG\r\n\x1a\n", 8)) return "png";
  if (at(0, "\xff\xd8\xff", 3)) return "jpeg";
  if (at(0, "GIF87a", 6) || at(0, "GIF89a", 6)) return "gif";
  if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return "webp";
  if (at(0, "BM", 2)) return "bmp";
  return nullptr;
}

// A reader of the bytes in the format their first bytes name and no other: Qt's own
// guessing, which would reach every installed image plugin, is off. The size it declares,
// turned as it will be shown, goes to *size; false when the bytes are no picture of ours or
// declare more than lim allows (a small file can declare a huge canvas).
static bool open_reader(const QByteArray &bytes, const ImageLimits &lim, QBuffer *buf,
                        QImageReader *reader, QSize *size) {
  const char *format = sniff(bytes);
  if (!format) return false;
  buf->setData(bytes);
  buf->open(QIODevice::ReadOnly);
  reader->setDevice(buf);
  reader->setFormat(format);
  reader->setAutoDetectImageFormat(false);
  reader->setDecideFormatFromContent(false);
  reader->setAutoTransform(true);
  QSize s = reader->size();
  if (s.isEmpty() || (int64_t)s.width() * s.height() > lim.pixels || s.width() > lim.side ||
      s.height() > lim.side)
    return false;
  if (reader->transformation() & QImageIOHandler::TransformationRotate90) s.transpose();
  *size = s;
  return true;
}

// The picture's own size by its header; invalid when it is none we would decode.
static QSize header_size(const QByteArray &bytes, const ImageLimits &lim) {
  QBuffer buf;
  QImageReader reader;
  QSize size;
  return open_reader(bytes, lim, &buf, &reader, &size) ? size : QSize();
}

// Reads the picture in bytes, fitted into box when that is valid; *natural gets its own
// size. Null when the bytes hold none we decode.
static QImage decode(const QByteArray &bytes, const ImageLimits &lim, QSize box, QSize *natural) {
  QBuffer buf;
  QImageReader reader;
  QSize size;
  if (!open_reader(bytes, lim, &buf, &reader, &size)) return QImage();
  if (natural) *natural = size;
  const QSize px = box.isValid() ? fit(size, box) : size;
  if (box.isValid()) {
    // The reader scales before turning the picture, so ask for the turned box.
    QSize ask = px;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) ask.transpose();
    reader.setScaledSize(ask);
  }
  QImage img = reader.read();
  if (!img.isNull() && img.size() != px)
    img = img.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return img;
}

QImage net_decode_image(const QByteArray &bytes, NetImageKind kind) {
  return decode(bytes, limits_of(kind), QSize(), nullptr);
}

struct Decoded {
  QSize natural;                      // invalid: not a picture
  QList<QPair<QSize, QImage>> shown;  // box -> the picture fitted into it
};

// Picture thread: the source shown in every box asked for.
static Decoded decode_for(const ImageSource &src, const QList<QSize> &boxes,
                          const ImageLimits &lim) {
  Decoded out;
  QImage full;
  if (!src.pixels.isNull()) {
    full = src.pixels;
  } else {
    full = decode(src.bytes, lim, boxes.size() == 1 ? boxes[0] : QSize(), &out.natural);
    if (full.isNull()) return {};
    if (boxes.size() == 1) {
      out.shown.append({boxes[0], full});
      return out;
    }
  }
  out.natural = full.size();
  for (QSize box : boxes) {
    QSize px = fit(out.natural, box);
    out.shown.append({box, full.size() == px ? full
                                             : full.scaled(px, Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation)});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Landing (main thread)
// ---------------------------------------------------------------------------------------

static void start_decode(const QString &url, const ImageSource *given);

// The picture shown in the container, which the view shares with the caches.
static void show_in(NetPlace place, PLView *container, const QString &key, const QImage &img,
                    double w, double h) {
  place(container, img, w, h);
  g_in_view.insert(key, img);
}

// Waiters whose container left every tree since they asked will never be seen: let go of
// them, so a rebuild storm during a slow fetch does not pile up old panels. Runs on the
// turn after an ask, when the containers made with it have found their parents. Pictures
// no view shows any more leave g_in_view.
static bool g_prune_posted;
static void prune_all() {
  g_prune_posted = false;
  for (auto it = g_waiting.begin(); it != g_waiting.end();) {
    QList<ImageWaiter> &list = *it;
    for (qsizetype i = list.size() - 1; i >= 0; i--) {
      if (list[i].container->parent || list[i].container->host) continue;
      pl_release(list[i].container);
      list.removeAt(i);
    }
    it = list.isEmpty() ? g_waiting.erase(it) : std::next(it);
  }
  for (auto it = g_in_view.begin(); it != g_in_view.end();)
    it = it->isDetached() ? g_in_view.erase(it) : std::next(it);
}

static void fail_waiters(const QString &url, bool run_done) {
  const QList<ImageWaiter> waiters = g_waiting.take(url);
  for (const ImageWaiter &wt : waiters) {
    // A chat picture that will never come: the transcript drops its box.
    if (run_done && wt.done) wt.done();
    pl_release(wt.container);
  }
}

// Marks the URL failed until `until`, keeping whether an opening has retried it already.
static void mark_failed(const QString &url, qint64 until) {
  const bool retried = g_failed.value(url, ImageFailure{0, 0, false}).retried;
  g_failed.insert(url, {until, now_ms(), retried});
}

static void no_picture(const QString &url) {
  mark_failed(url, UNTIL_OPENED);
  g_files.remove(url);
  g_fresh.remove(url);
  fail_waiters(url, true);
}

// Askers that laid out a stand-in box before the picture's size was known hear that it is
// known now (their box changes, and they ask again at its real size); nothing is decoded
// for them. True when one was told.
static bool tell_provisional(const QString &url) {
  auto it = g_waiting.find(url);
  if (it == g_waiting.end()) return false;
  QList<ImageWaiter> told;
  for (qsizetype i = it->size() - 1; i >= 0; i--)
    if ((*it)[i].provisional) told.prepend(it->takeAt(i));
  if (it->isEmpty()) g_waiting.erase(it);
  for (const ImageWaiter &wt : told) {
    if (wt.done) wt.done();
    pl_release(wt.container);
  }
  return !told.isEmpty();
}

static void decoded(const QString &url, const Decoded &d) {
  for (const auto &[box, img] : d.shown) g_decoding.remove(shown_key(url, box));
  if (!d.natural.isValid()) {
    no_picture(url);
    return;
  }
  g_natural.insert(url, d.natural);
  for (const auto &[box, img] : d.shown)
    g_shown.insert(shown_key(url, box), new QImage(img), cost_kib(img.sizeInBytes()));
  tell_provisional(url);
  auto it = g_waiting.find(url);
  if (it == g_waiting.end()) return;
  QList<ImageWaiter> rest;
  const QList<ImageWaiter> waiters = std::move(*it);
  g_waiting.erase(it);
  for (const ImageWaiter &wt : waiters) {
    // An avatar or emoji beyond its own bound gets nothing, whoever else shows the picture.
    if (wt.kind == NET_IMAGE_SMALL &&
        std::max(d.natural.width(), d.natural.height()) > SMALL_LIMITS.side) {
      pl_release(wt.container);
      continue;
    }
    const QImage *hit = nullptr;
    for (const auto &[box, img] : d.shown)
      if (box == wt.box) hit = &img;
    if (!hit) {  // asked for at another size meanwhile
      rest.append(wt);
      continue;
    }
    show_in(wt.place, wt.container, shown_key(url, wt.box), *hit, wt.w, wt.h);
    pl_release(wt.container);
  }
  if (!rest.isEmpty()) {
    g_waiting.insert(url, rest);
    start_decode(url, nullptr);
  }
}

// The bound the URL's askers allow: an attachment's when any of them shows one.
static const ImageLimits &limits_for(const QString &url) {
  for (const ImageWaiter &wt : g_waiting.value(url))
    if (wt.kind == NET_IMAGE_ATTACHMENT) return ATTACHMENT_LIMITS;
  return g_waiting.contains(url) ? SMALL_LIMITS : ATTACHMENT_LIMITS;
}

// Decodes the stored file for every size its waiters ask for that is not already under way;
// fetches it again when the file has left the cache.
static void fetch(const QString &url);
static void start_decode(const QString &url, const ImageSource *given = nullptr) {
  auto wit = g_waiting.constFind(url);
  if (wit == g_waiting.constEnd()) return;
  QList<QSize> boxes;
  for (const ImageWaiter &wt : *wit)
    if (!boxes.contains(wt.box) && !g_decoding.contains(shown_key(url, wt.box)))
      boxes.append(wt.box);
  if (boxes.isEmpty()) return;  // every size asked for is on its way
  const ImageSource *src = given ? given : g_files.object(url);
  if (!src) {
    auto fresh = g_fresh.constFind(url);
    if (fresh != g_fresh.constEnd()) src = &*fresh;
  }
  if (!src) {
    if (!g_fetching.contains(url)) fetch(url);
    return;
  }
  QObject *ctx = pic_ctx();
  if (!ctx) return;
  for (QSize box : boxes) g_decoding.insert(shown_key(url, box));
  g_image_decodes++;
  const ImageLimits lim = limits_for(url);
  QMetaObject::invokeMethod(ctx, [url, src = *src, boxes, lim] {
    Decoded d = decode_for(src, boxes, lim);
    net_post_main([url, d] { decoded(url, d); });
  }, Qt::QueuedConnection);
  g_fresh.remove(url);
}

static void fetched(const QString &url, int status, const QByteArray &bytes, bool too_big) {
  g_fetching.remove(url);
  // A body beyond the bound was cut off: no picture we show, as for any other file that
  // is none.
  if (too_big) {
    no_picture(url);
    return;
  }
  // An error status is a failure unless its body still is a picture: whatever decodes is a
  // picture. A brief failure waits out the back-off.
  const bool answered = status >= 200 && status < 300;
  if (bytes.isEmpty() || (!answered && !sniff(bytes))) {
    mark_failed(url, now_ms() + g_image_retry_ms);
    fail_waiters(url, false);
    return;
  }
  // A file that arrived whole but whose header is no picture we read (an HTML page, a
  // format we do not decode, a declared giant) is left alone until a conversation opens.
  const QSize natural = header_size(bytes, limits_for(url));
  if (!natural.isValid()) {
    no_picture(url);
    return;
  }
  g_failed.remove(url);
  g_natural.insert(url, natural);
  const ImageSource src{bytes, QImage()};
  g_files.insert(url, new ImageSource(src), cost_kib(bytes.size()));
  if (tell_provisional(url)) {
    // The redraw they asked for is queued already, so it comes before this and takes the
    // file whatever the file cache did meanwhile.
    g_fresh.insert(url, src);
    net_post_main([url] { g_fresh.remove(url); });
  }
  // A file bigger than the whole file cache is decoded once from this copy.
  start_decode(url, g_files.contains(url) ? nullptr : &src);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Fetching (network thread)
// ---------------------------------------------------------------------------------------

// Made on first use and freed when the network thread ends.
static QNetworkAccessManager *img_nam() {
  if (!g_img_nam) {
    g_img_nam = new QNetworkAccessManager();
    QObject::connect(QThread::currentThread(), &QThread::finished, g_img_nam, [] {
      delete g_img_nam;
      g_img_nam = nullptr;
    }, Qt::DirectConnection);
  }
  return g_img_nam;
}

// No Authorization header: pictures are public files of the server. A body that declares
// more than the bound, or grows past it, is cut off there.
static void fetch(const QString &url) {
  QObject *ctx = net_thread_ctx();
  if (!ctx) return;
  g_image_fetches++;
  g_fetching.insert(url);
  const QUrl abs = net_abs_url(url);
  const int deadline = g_image_deadline_ms;
  const qint64 max_bytes = limits_for(url).file_bytes;
  auto land = [url](int status, const QByteArray &bytes, bool too_big) {
    net_post_main([url, status, bytes, too_big] { fetched(url, status, bytes, too_big); });
  };
  QMetaObject::invokeMethod(ctx, [abs, land, deadline, max_bytes] {
    if (!abs.isValid() || g_net_offline) {
      land(0, QByteArray(), false);
      return;
    }
    QNetworkRequest req(abs);
    req.setTransferTimeout(IMAGE_TIMEOUT_MS);
    QNetworkReply *reply = img_nam()->get(req);
    net_set_deadline(reply, deadline);
    auto too_big = std::make_shared<bool>(false);
    auto check = [reply, max_bytes, too_big] {
      if (*too_big) return;
      const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
      if ((declared.isValid() && declared.toLongLong() > max_bytes) ||
          reply->bytesAvailable() > max_bytes) {
        *too_big = true;
        reply->abort();
      }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, land, too_big] {
      const int status = *too_big ? 0 : net_reply_status(reply);
      const QByteArray bytes = status ? reply->readAll() : QByteArray();
      reply->deleteLater();
      land(status, bytes, *too_big);
    });
  }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Asking
// ---------------------------------------------------------------------------------------

static void load(PLView *container, const QString &url, double w, double h, NetImageKind kind,
                 NetPlace place, std::function<void()> done) {
  if (!container || !place || w <= 0 || h <= 0) return;
  const QSize box = shown_box(w, h);
  const QString key = shown_key(url, box);
  if (const QImage *hit = g_shown.object(key)) {
    show_in(place, container, key, *hit, w, h);
    return;
  }
  // Still shown by a view of the panel being rebuilt, or by another panel: no decode.
  auto shown = g_in_view.constFind(key);
  if (shown != g_in_view.constEnd() && !shown->isDetached()) {
    const QImage img = *shown;
    g_shown.insert(key, new QImage(img), cost_kib(img.sizeInBytes()));
    show_in(place, container, key, img, w, h);
    return;
  }
  auto failed = g_failed.constFind(url);
  if (failed != g_failed.constEnd() && now_ms() < failed->until) return;  // shown without it
  pl_retain(container);
  const bool provisional = done && !g_natural.contains(url);
  g_waiting[url].append({container, w, h, box, kind, provisional, place, std::move(done)});
  if (!g_prune_posted) {
    g_prune_posted = true;
    net_post_main(prune_all);
  }
  if (!g_fetching.contains(url)) start_decode(url, nullptr);  // fetches when not stored
}

void net_load_avatar(PLView *container, const QString &url, double size, NetPlace place) {
  load(container, url, size, size, NET_IMAGE_SMALL, place, nullptr);
}

void net_load_chat_image(PLView *container, const QString &url, NetPlace place,
                         std::function<void()> done, double w, double h) {
  load(container, url, w, h, NET_IMAGE_ATTACHMENT, place, std::move(done));
}

void net_image_retry_failed() {
  const qint64 now = now_ms();
  for (ImageFailure &f : g_failed) {
    if (f.until <= now || (f.retried && now - f.at < g_image_retry_ms)) continue;
    f.until = 0;
    f.retried = true;
  }
}

void net_image_seed(const QString &url, const QImage &img) {
  g_natural.insert(url, img.size());
  g_files.insert(url, new ImageSource{QByteArray(), img}, cost_kib(img.sizeInBytes()));
}

static std::shared_ptr<std::binary_semaphore> g_hold;  // main thread
void net_image_hold_decoding(bool hold) {
  if (hold && !g_hold) {
    QObject *ctx = pic_ctx();
    if (!ctx) return;
    g_hold = std::make_shared<std::binary_semaphore>(0);
    QMetaObject::invokeMethod(ctx, [gate = g_hold] { gate->acquire(); }, Qt::QueuedConnection);
  } else if (!hold && g_hold) {
    g_hold->release();
    g_hold.reset();
  }
}

void net_images_shutdown() {
  net_image_hold_decoding(false);
  g_pic_ended = true;
  pl_end_thread(&g_pic_thread, &g_pic_ctx);
  // Whatever was still on its way will not land: give its containers back.
  for (const QList<ImageWaiter> &list : std::as_const(g_waiting))
    for (const ImageWaiter &wt : list) pl_release(wt.container);
  g_waiting.clear();
  g_fetching.clear();
  g_decoding.clear();
  g_shown.clear();
  g_files.clear();
  g_in_view.clear();
  g_fresh.clear();
  pl_collect();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Display size in the transcript
// ---------------------------------------------------------------------------------------

ChatImageSize net_chat_image_size(const QString &url, double max_w, double max_h) {
  auto failed = g_failed.constFind(url);
  if (failed != g_failed.constEnd() && failed->until == UNTIL_OPENED) return {false, true, 0, 0};
  auto it = g_natural.constFind(url);
  if (it == g_natural.constEnd()) return {false, false, 320, 180};
  double w = it->width(), h = it->height();
  if (w <= 1 || h <= 1) return {true, false, 280, 160};
  double s = 1;
  if (w > max_w) s = max_w / w;
  if (h * s > max_h) s = max_h / h;
  return {true, false, std::max(80.0, w * s), std::max(60.0, h * s)};
}

