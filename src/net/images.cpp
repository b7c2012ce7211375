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
// whose file is not a picture we can decode is not fetched again this run.
#include "net/media.h"
#include "platform/view.h"
#include "ui/toolkit.h"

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
#include <memory>
#include <semaphore>

int64_t g_image_fetches;           // main thread
int64_t g_image_decodes;           // main thread
int g_image_retry_ms = 60000;      // main thread: back-off after a failed fetch
int g_image_deadline_ms = 60000;   // a picture fetch's whole exchange

static QNetworkAccessManager *g_img_nam;  // network thread
// Longest silence in a picture fetch: what a plain platform request gets by default.
static const int IMAGE_TIMEOUT_MS = 60000;
// Largest picture decoded, by its declared size: 8192 x 8192 (256 MB of pixels).
static const int64_t IMAGE_MAX_PIXELS = 8192LL * 8192;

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
  std::function<void()> done;
};

// Main thread.
static QHash<QString, QList<ImageWaiter>> g_waiting;  // URL -> waiters (fetch or decode)
static QSet<QString> g_fetching;                      // URLs with a fetch under way
static QSet<QString> g_decoding;                      // shown-cache keys being decoded
static QHash<QString, qint64> g_failed_until;         // URL -> no fetch before
static QSet<QString> g_undecodable;                   // fetched, but not a picture
static QHash<QString, QSize> g_natural;               // URL -> the picture's own size
static QCache<QString, QImage> g_shown(64 * 1024);            // cost in KiB
static QCache<QString, ImageSource> g_files(32 * 1024);       // cost in KiB

// The picture thread and its context object (made by the main thread on first use).
static QThread *g_pic_thread;
static QObject *g_pic_ctx;
static bool g_pic_ended;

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
// [SECTION] Decoding (picture thread; net_decode_image on any thread)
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

// Reads the picture in bytes, scaled to scaled_to when that is valid. Null when the bytes
// hold none or it declares more pixels than IMAGE_MAX_PIXELS (a small file can declare a
// huge canvas); *declared gets the picture's own size when the header could be read.
static QImage decode(const QByteArray &bytes, QSize scaled_to, QSize *declared) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (size.isValid() && (int64_t)size.width() * size.height() > IMAGE_MAX_PIXELS) return QImage();
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  if (declared) *declared = size;
  if (scaled_to.isValid() && size.isValid()) {
    // The reader scales before turning the picture, so ask for the turned box.
    QSize ask = scaled_to;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) ask.transpose();
    reader.setScaledSize(ask);
  }
  QImage img = reader.read();
  if (!img.isNull() && declared && !size.isValid()) *declared = img.size();
  return img;
}

QImage net_decode_image(const QByteArray &bytes) { return decode(bytes, QSize(), nullptr); }

struct Decoded {
  QSize natural;                      // invalid: not a picture
  QList<QPair<QSize, QImage>> shown;  // box -> the picture fitted into it
};

// Picture thread: the source shown in every box asked for.
static Decoded decode_for(const ImageSource &src, const QList<QSize> &boxes) {
  Decoded out;
  QImage full;
  if (!src.pixels.isNull()) {
    full = src.pixels;
    out.natural = full.size();
  } else if (boxes.size() == 1) {
    QSize natural;
    QBuffer probe;
    probe.setData(src.bytes);
    probe.open(QIODevice::ReadOnly);
    QImageReader header(&probe);
    header.setAutoTransform(true);
    QSize size = header.size();
    if (header.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    QImage img = decode(src.bytes, size.isValid() ? fit(size, boxes[0]) : QSize(), &natural);
    if (img.isNull()) return out;
    out.natural = natural.isValid() ? natural : img.size();
    if (img.size() != fit(out.natural, boxes[0]))
      img = img.scaled(fit(out.natural, boxes[0]), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    out.shown.append({boxes[0], img});
    return out;
  } else {
    full = decode(src.bytes, QSize(), &out.natural);
    if (full.isNull()) {
      out.natural = QSize();
      return out;
    }
    out.natural = full.size();
  }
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

// Waiters whose container left every tree since they asked will never be seen: let go of
// them, so a rebuild storm during a slow fetch does not pile up old panels. Runs on the
// turn after an ask, when the containers made with it have found their parents.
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
}

static void fail_waiters(const QString &url, bool run_done) {
  const QList<ImageWaiter> waiters = g_waiting.take(url);
  for (const ImageWaiter &wt : waiters) {
    // A chat picture that will never come: the transcript drops its box.
    if (run_done && wt.done) wt.done();
    pl_release(wt.container);
  }
}

static void decoded(const QString &url, const Decoded &d) {
  for (const auto &[box, img] : d.shown) g_decoding.remove(shown_key(url, box));
  if (!d.natural.isValid()) {
    g_undecodable.insert(url);
    g_files.remove(url);
    fail_waiters(url, true);
    return;
  }
  g_natural.insert(url, d.natural);
  for (const auto &[box, img] : d.shown)
    g_shown.insert(shown_key(url, box), new QImage(img), cost_kib(img.sizeInBytes()));
  auto it = g_waiting.find(url);
  if (it == g_waiting.end()) return;
  QList<ImageWaiter> rest;
  const QList<ImageWaiter> waiters = std::move(*it);
  g_waiting.erase(it);
  for (const ImageWaiter &wt : waiters) {
    const QImage *hit = nullptr;
    for (const auto &[box, img] : d.shown)
      if (box == wt.box) hit = &img;
    if (!hit) {  // asked for at another size meanwhile
      rest.append(wt);
      continue;
    }
    attach_image_rect(wt.container, *hit, wt.w, wt.h);
    if (wt.done) wt.done();
    pl_release(wt.container);
  }
  if (!rest.isEmpty()) {
    g_waiting.insert(url, rest);
    start_decode(url, nullptr);
  }
}

// Decodes the stored file for every size its waiters ask for that is not already under way;
// fetches it again when the file has left the cache.
static void fetch(const QString &url);
static void start_decode(const QString &url, const ImageSource *given = nullptr) {
  auto wit = g_waiting.constFind(url);
  if (wit == g_waiting.constEnd()) return;
  const ImageSource *src = given ? given : g_files.object(url);
  if (!src) {
    if (!g_fetching.contains(url)) fetch(url);
    return;
  }
  QList<QSize> boxes;
  for (const ImageWaiter &wt : *wit) {
    QString key = shown_key(url, wt.box);
    if (boxes.contains(wt.box) || g_decoding.contains(key)) continue;
    boxes.append(wt.box);
    g_decoding.insert(key);
  }
  if (boxes.isEmpty()) return;
  QObject *ctx = pic_ctx();
  if (!ctx) return;
  g_image_decodes++;
  QMetaObject::invokeMethod(ctx, [url, src = *src, boxes] {
    Decoded d = decode_for(src, boxes);
    net_post_main([url, d] { decoded(url, d); });
  }, Qt::QueuedConnection);
}

static bool looks_like_picture(const QByteArray &bytes) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  return QImageReader(&buf).canRead();
}

static void fetched(const QString &url, int status, const QByteArray &bytes) {
  g_fetching.remove(url);
  // An error status is a failure unless its body still decodes: whatever decodes is a
  // picture. A file that arrived whole but is no picture we can read is left alone for
  // the rest of the run (decoded() sees that).
  const bool answered = status >= 200 && status < 300;
  if (bytes.isEmpty() || (!answered && !looks_like_picture(bytes))) {
    g_failed_until.insert(url, QDateTime::currentMSecsSinceEpoch() + g_image_retry_ms);
    fail_waiters(url, false);
    return;
  }
  const ImageSource src{bytes, QImage()};
  g_files.insert(url, new ImageSource(src), cost_kib(bytes.size()));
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

// No Authorization header: pictures are public files of the server.
static void fetch(const QString &url) {
  QObject *ctx = net_thread_ctx();
  if (!ctx) return;
  g_image_fetches++;
  g_fetching.insert(url);
  const QUrl abs = net_abs_url(url);
  const int deadline = g_image_deadline_ms;
  auto land = [url](int status, const QByteArray &bytes) {
    net_post_main([url, status, bytes] { fetched(url, status, bytes); });
  };
  QMetaObject::invokeMethod(ctx, [abs, land, deadline] {
    if (!abs.isValid() || g_net_offline) {
      land(0, QByteArray());
      return;
    }
    QNetworkRequest req(abs);
    req.setTransferTimeout(IMAGE_TIMEOUT_MS);
    QNetworkReply *reply = img_nam()->get(req);
    net_set_deadline(reply, deadline);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, land] {
      const int status = net_reply_status(reply);
      const QByteArray bytes = status ? reply->readAll() : QByteArray();
      reply->deleteLater();
      land(status, bytes);
    });
  }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Asking
// ---------------------------------------------------------------------------------------

static void load(PLView *container, const QString &url, double w, double h,
                 std::function<void()> done) {
  if (!container || w <= 0 || h <= 0) return;
  const QSize box = shown_box(w, h);
  if (const QImage *hit = g_shown.object(shown_key(url, box))) {
    attach_image_rect(container, *hit, w, h);
    return;
  }
  if (g_undecodable.contains(url)) return;
  auto failed = g_failed_until.constFind(url);
  if (failed != g_failed_until.constEnd()) {
    if (QDateTime::currentMSecsSinceEpoch() < *failed) return;  // shown without it for now
    g_failed_until.erase(failed);
  }
  pl_retain(container);
  g_waiting[url].append({container, w, h, box, std::move(done)});
  if (!g_prune_posted) {
    g_prune_posted = true;
    net_post_main(prune_all);
  }
  if (!g_fetching.contains(url)) start_decode(url, nullptr);  // fetches when not stored
}

void net_load_avatar(PLView *container, const QString &url, double size) {
  load(container, url, size, size, nullptr);
}

void net_load_chat_image(PLView *container, const QString &url, std::function<void()> done,
                         double w, double h) {
  load(container, url, w, h, std::move(done));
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
  pl_collect();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Display size in the transcript
// ---------------------------------------------------------------------------------------

ChatImageSize net_chat_image_size(const QString &url, double max_w, double max_h) {
  if (g_undecodable.contains(url)) return {false, true, 0, 0};
  auto it = g_natural.constFind(url);
  if (it == g_natural.constEnd()) return {false, false, 320, 180};
  double w = it->width(), h = it->height();
  if (w <= 1 || h <= 1) return {true, false, 280, 160};
  double s = 1;
  if (w > max_w) s = max_w / w;
  if (h * s > max_h) s = max_h / h;
  return {true, false, std::max(80.0, w * s), std::max(60.0, h * s)};
}
