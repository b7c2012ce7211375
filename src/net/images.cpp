// Remote pictures: one cache for the whole run, keyed by the URL text the caller gave.
// A miss starts a plain GET on the network thread, which also decodes the picture, refusing
// one that declares an absurd size. The main thread stores the picture and attaches it to
// every container that asked for that URL meanwhile (one fetch per URL at a time) and, for
// chat images, runs their completions. A hit attaches the stored picture at once: no
// network, no decoding. A URL that failed is not fetched again before a back-off has passed.
#include "net/media.h"
#include "platform/view.h"
#include "ui/toolkit.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

QHash<QString, QImage> *g_avatar_cache;  // main thread
int64_t g_image_fetches;                 // main thread
int g_image_retry_ms = 60000;            // main thread: back-off after a failed fetch

static QNetworkAccessManager *g_img_nam;  // network thread
static const int IMAGE_TIMEOUT_MS = 60000;  // what a plain platform request gets by default
// Largest picture decoded, by its declared size: 8192 x 8192 (256 MB of pixels).
static const int64_t IMAGE_MAX_PIXELS = 8192LL * 8192;

// Who waits for a picture under way.
struct ImageWaiter {
  PLView *container;  // retained until the picture lands
  double w, h;
  std::function<void()> done;
};
static QHash<QString, QList<ImageWaiter>> g_waiting;  // main thread: URL -> waiters
static QHash<QString, qint64> g_failed_until;         // main thread: URL -> no fetch before

static QHash<QString, QImage> *cache() {
  if (!g_avatar_cache) g_avatar_cache = new QHash<QString, QImage>();
  return g_avatar_cache;
}

// Network thread. Made on first use and freed when that thread ends.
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

// ---------------------------------------------------------------------------------------
// [SECTION] Decoding
// ---------------------------------------------------------------------------------------

// The picture in the bytes, or a null image when they hold none or it declares more pixels
// than IMAGE_MAX_PIXELS (a small file can declare a huge canvas).
QImage net_decode_image(const QByteArray &bytes) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf);
  const QSize declared = reader.size();
  if (declared.isValid() && (int64_t)declared.width() * declared.height() > IMAGE_MAX_PIXELS)
    return QImage();
  return reader.read();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Fetching
// ---------------------------------------------------------------------------------------

static void landed(const QString &url, const QImage &img) {
  const QList<ImageWaiter> waiters = g_waiting.take(url);
  if (img.isNull())
    g_failed_until.insert(url, QDateTime::currentMSecsSinceEpoch() + g_image_retry_ms);
  else
    cache()->insert(url, img);
  for (const ImageWaiter &wt : waiters) {
    if (!img.isNull()) {
      attach_image_rect(wt.container, img, wt.w, wt.h);
      if (wt.done) wt.done();
    }
    pl_release(wt.container);
  }
}

// No Authorization header: pictures are public files of the server.
static void fetch(const QString &url) {
  g_image_fetches++;
  QUrl abs = net_abs_url(url);
  auto land = [url](const QImage &img) { net_post_main([url, img] { landed(url, img); }); };
  QMetaObject::invokeMethod(net_thread_ctx(), [abs, land] {
    if (!abs.isValid()) {
      land(QImage());
      return;
    }
    QNetworkRequest req(abs);
    req.setTransferTimeout(IMAGE_TIMEOUT_MS);
    QNetworkReply *reply = img_nam()->get(req);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, land] {
      // The status is not looked at: whatever decodes is a picture.
      QImage img = net_decode_image(reply->readAll());
      reply->deleteLater();
      land(img);
    });
  }, Qt::QueuedConnection);
}

static void load(PLView *container, const QString &url, double w, double h,
                 std::function<void()> done) {
  auto it = cache()->constFind(url);
  if (it != cache()->constEnd()) {
    attach_image_rect(container, *it, w, h);
    return;
  }
  auto failed = g_failed_until.constFind(url);
  if (failed != g_failed_until.constEnd()) {
    if (QDateTime::currentMSecsSinceEpoch() < *failed) return;  // shown without it for now
    g_failed_until.erase(failed);
  }
  pl_retain(container);
  const bool under_way = g_waiting.contains(url);
  g_waiting[url].append({container, w, h, std::move(done)});
  if (!under_way) fetch(url);
}

void net_load_avatar(PLView *container, const QString &url, double size) {
  load(container, url, size, size, nullptr);
}

void net_load_chat_image(PLView *container, const QString &url, std::function<void()> done,
                         double w, double h) {
  load(container, url, w, h, std::move(done));
}

// ---------------------------------------------------------------------------------------
// [SECTION] Display size in the transcript
// ---------------------------------------------------------------------------------------

ChatImageSize net_chat_image_size(const QString &url, double max_w, double max_h) {
  auto it = cache()->constFind(url);
  if (it == cache()->constEnd()) return {false, 320, 180};
  double dpr = it->devicePixelRatio() > 0 ? it->devicePixelRatio() : 1;
  double w = it->width() / dpr, h = it->height() / dpr;
  if (w <= 1 || h <= 1) return {true, 280, 160};
  double s = 1;
  if (w > max_w) s = max_w / w;
  if (h * s > max_h) s = max_h / h;
  return {true, std::max(80.0, w * s), std::max(60.0, h * s)};
}
