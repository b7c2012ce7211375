// HTTP API client. Requests are built on the caller's (main) thread, run and parsed on the
// network thread; the completion is posted back to the main thread exactly once.
#include "net/http.h"
#include "core/state.h"
#include "net/ws.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QThread>
#include <cmath>
#include <cstring>

// Main thread: written only by net_set_base / net_set_token.
static char g_base[BASE_MAX] = PARLANE_DEFAULT_SERVER_URL;
static char g_token[TOKEN_MAX];

// Network thread: its context object and the access manager living there. The thread is
// made once (main thread) and never again after net_shutdown.
static QThread *g_net_thread;
static QObject *g_net_ctx;
static bool g_net_ended;
static QNetworkAccessManager *g_nam;
// Network thread: an access manager (so a connection pool) for each named pool.
static QHash<QByteArray, QNetworkAccessManager *> g_pool_nam;

int g_net_deadline_ms = 120000;

// ---------------------------------------------------------------------------------------
// [SECTION] Threads
// ---------------------------------------------------------------------------------------

QObject *net_thread_ctx() {
  if (!g_net_ctx && !g_net_ended) {
    g_net_thread = new QThread();
    g_net_thread->setObjectName("parlane-net");
    g_net_ctx = new QObject();
    g_net_ctx->moveToThread(g_net_thread);
    g_net_thread->start();
    // Joined at exit so no request outlives the application object.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, net_shutdown);
  }
  return g_net_ctx;
}

void net_start() { net_thread_ctx(); }

void net_shutdown() {
  g_net_ended = true;
  if (!g_net_thread) {
    net_images_shutdown();
    return;
  }
  net_ws_shutdown();
  QMetaObject::invokeMethod(g_net_ctx, [] {
    // Closed links were handed to deleteLater; run those deletions before the thread ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete g_nam;  // aborts what is still running; its replies go with it
    g_nam = nullptr;
    qDeleteAll(g_pool_nam);
    g_pool_nam.clear();
  }, Qt::BlockingQueuedConnection);
  net_end_thread(&g_net_thread, &g_net_ctx);
  net_images_shutdown();
}

void net_end_thread(QThread **thread, QObject **ctx) {
  if (!*thread) return;
  (*thread)->quit();
  (*thread)->wait();
  delete *ctx;
  delete *thread;
  *ctx = nullptr;
  *thread = nullptr;
}

void net_post_main(std::function<void()> fn) {
  if (QCoreApplication *app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

static QNetworkAccessManager *nam(const QByteArray &pool) {  // network thread only
  if (!pool.isEmpty()) {
    QNetworkAccessManager *&own = g_pool_nam[pool];
    if (!own) own = new QNetworkAccessManager();
    return own;
  }
  if (!g_nam) g_nam = new QNetworkAccessManager();
  return g_nam;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Base URL and token
// ---------------------------------------------------------------------------------------

int net_set_base(const QString &text) {
  QByteArray u = text.toUtf8();
  str_copy(g_base, BASE_MAX, u.constData());
  int n = (int)strlen(g_base);
  while (n > 0 && g_base[n - 1] == '/') g_base[--n] = 0;
  return n;
}

QString net_base() { return QString::fromUtf8(g_base); }

void net_set_token(const QString &text) {
  QByteArray t = text.toUtf8();
  str_copy(g_token, TOKEN_MAX, t.constData());
}

QString net_token() { return QString::fromUtf8(g_token); }

QUrl net_abs_url(const QString &path_or_url) {
  QByteArray p = path_or_url.toUtf8();
  QByteArray joined;
  if (p.startsWith("http")) {
    joined = p;
  } else {
    joined = QByteArray(g_base);
    if (!p.startsWith('/')) joined += '/';
    joined += p;
    char buf[URL_MAX];
    str_copy(buf, URL_MAX, joined.constData());
    joined = QByteArray(buf);
  }
  QUrl url(QString::fromUtf8(joined), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return QUrl();
  return url;
}

// ---------------------------------------------------------------------------------------
// [SECTION] JSON
// ---------------------------------------------------------------------------------------

QJsonValue json_strip_nulls(const QJsonValue &v) {
  switch (v.type()) {
  case QJsonValue::Null:
  case QJsonValue::Undefined:
    return QJsonValue(QJsonValue::Undefined);
  case QJsonValue::Object: {
    const QJsonObject in = v.toObject();
    QJsonObject out;
    for (auto it = in.begin(); it != in.end(); ++it) {
      QJsonValue s = json_strip_nulls(it.value());
      if (!s.isUndefined()) out.insert(it.key(), s);
    }
    return out;
  }
  case QJsonValue::Array: {
    const QJsonArray in = v.toArray();
    QJsonArray out;
    for (const QJsonValue &e : in) {
      QJsonValue s = json_strip_nulls(e);
      if (!s.isUndefined()) out.append(s);
    }
    return out;
  }
  default:
    return v;
  }
}

static bool json_finite(const QJsonValue &v) {
  if (v.isDouble()) return std::isfinite(v.toDouble());
  if (v.isArray()) {
    for (const QJsonValue &e : v.toArray())
      if (!json_finite(e)) return false;
  } else if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
      if (!json_finite(it.value())) return false;
  }
  return true;
}

QByteArray net_json_text(const QJsonValue &tree) {
  if (!(tree.isObject() || tree.isArray()) || !json_finite(tree)) return QByteArray();
  QJsonDocument doc = tree.isObject() ? QJsonDocument(tree.toObject())
                                      : QJsonDocument(tree.toArray());
  return doc.toJson(QJsonDocument::Compact);
}

QJsonValue net_parse_reply(const QByteArray &body) {
  if (body.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
  if (doc.isObject()) return json_strip_nulls(doc.object());
  if (doc.isArray()) return json_strip_nulls(doc.array());
  return QJsonValue(QJsonValue::Undefined);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Requests
// ---------------------------------------------------------------------------------------

// The reply's HTTP status, or 0 when none arrived whole: no connection, a timeout, a
// deadline or an abort (a reply cut off after its head is no answer either).
int net_reply_status(QNetworkReply *reply) {
  switch (reply->error()) {
  case QNetworkReply::OperationCanceledError:
  case QNetworkReply::TimeoutError:
  case QNetworkReply::RemoteHostClosedError:
    return 0;
  default:
    break;
  }
  QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return code.isValid() ? code.toInt() : 0;
}

void net_set_deadline(QNetworkReply *reply, int ms) {
  if (ms <= 0) return;
  QTimer::singleShot(ms, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
}

NetRequest new_request(const char *method, const QString &path_or_url, double timeout_s) {
  NetRequest r;
  r.deadline_ms = g_net_deadline_ms;
  QUrl url = net_abs_url(path_or_url);
  r.url_ok = url.isValid();
  r.req.setUrl(url);
  r.req.setTransferTimeout((int)(timeout_s * 1000));
  r.method = method;
  if (g_token[0]) r.req.setRawHeader("Authorization", QByteArray("Bearer ") + g_token);
  return r;
}

void run_request(NetRequest r, Completion done) {
  QObject *ctx = net_thread_ctx();
  if (!ctx) return;  // the network has been shut down: nothing runs any more
  QMetaObject::invokeMethod(ctx, [r = std::move(r), done = std::move(done)]() {
    auto finish = [done](int status, QJsonValue reply) {
      net_post_main([done, status, reply] {
        if (done) done(status, reply);
      });
    };
    if (!r.url_ok) {
      finish(0, QJsonValue(QJsonValue::Undefined));
      return;
    }
    QNetworkReply *reply = r.body.isNull()
        ? nam(r.pool)->sendCustomRequest(r.req, r.method)
        : nam(r.pool)->sendCustomRequest(r.req, r.method, r.body);
    net_set_deadline(reply, r.deadline_ms);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finish] {
      int status = net_reply_status(reply);
      QJsonValue tree = status ? net_parse_reply(reply->readAll())
                               : QJsonValue(QJsonValue::Undefined);
      reply->deleteLater();
      finish(status, tree);
    });
  }, Qt::QueuedConnection);
}

static void api(const char *pool, const char *method, const QString &path_or_url,
                const QJsonValue &body, Completion done) {
  NetRequest r = new_request(method, path_or_url, 30);
  r.pool = pool;
  if (!body.isUndefined() && !body.isNull()) {
    QByteArray text = net_json_text(body);
    if (!text.isNull()) {
      r.body = text;
      r.req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    }
  }
  run_request(std::move(r), std::move(done));
}

void net_api(const char *method, const QString &path_or_url, const QJsonValue &body,
             Completion done) {
  api("", method, path_or_url, body, std::move(done));
}

void net_api_pooled(const char *pool, const char *method, const QString &path_or_url,
                    const QJsonValue &body, Completion done) {
  api(pool, method, path_or_url, body, std::move(done));
}
