// Remote pictures: one cache for the whole run, keyed by the URL text the caller gave.
// A miss starts a plain GET on the network thread, which also decodes the picture; the
// main thread stores it, attaches it to the container the caller gave and, for chat
// images, runs the caller's completion. A hit attaches the stored picture at once: no
// network, no decoding. Failures leave nothing behind, so the next render asks again.
#include "net/media.h"
#include "platform/view.h"
#include "ui/toolkit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

QHash<QString, QImage> *g_avatar_cache;  // main thread
int64_t g_image_fetches;                 // main thread

static QNetworkAccessManager *g_img_nam;  // network thread
static const int IMAGE_TIMEOUT_MS = 60000;  // what a plain platform request gets by default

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
// [SECTION] Fetching
// ---------------------------------------------------------------------------------------

// Keeps the container alive until the picture lands (or does not). No Authorization
// header: pictures are public files of the server.
static void fetch(PLView *container, const QString &url, double w, double h,
                  std::function<void()> done) {
  g_image_fetches++;
  pl_retain(container);
  QUrl abs = net_abs_url(url);
  auto land = [container, url, w, h, done](const QImage &img) {
    net_post_main([container, url, w, h, done, img] {
      if (!img.isNull()) {
        cache()->insert(url, img);
        attach_image_rect(container, img, w, h);
        if (done) done();
      }
      pl_release(container);
    });
  };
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
      QImage img = QImage::fromData(reply->readAll());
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
  fetch(container, url, w, h, std::move(done));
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
