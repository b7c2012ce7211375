/*
 * Sets up the client and its development servers for tests, and gives them ways to send requests,
 * open WebSocket links and wait for results. One shared server starts on the first call of
 * test_server, and test_reset_client points the client at it before a window is built. Waiting
 * runs the event loop, so replies and frames can arrive while a helper blocks. test_shutdown
 * belongs after the last test, since the shared server isn't started a second time.
 */
#include "app/app.h"
#include "testutil.h"
#include "core/json.h"
#include "core/settings.h"
#include "ui/render.h"
#include "ui/toolkit.h"
#include "ui/theme.h"
#include "net/ws.h"
#include "session/session.h"
#include "store/store.h"
#include "voice/engine.h"
#include <QWidget>

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <gtest/gtest.h>
#include <algorithm>
#include <ctime>

// A second handle on the shared server, so test_shutdown can see whether one was started without
// starting it.
static DevServer *g_test_ds;

// Shows the signed-in screen by setting the flag alone, with no login request. It doesn't reset
// the state, so callers run test_reset_client first.
void test_main_screen() {
  ui_init_classes();
  app_build_window();
  A.signed_in = 1;
  app_show_login(false);
}

void test_window_signed_out() {
  test_reset_client();
  ui_init_classes();
  theme_set(0);
  app_build_window();
  app_show_login(true);
}

// The logout and the closing of the socket come while the window still exists. Nulling the pointer
// makes a repeated delete harmless.
void test_window_close() {
  if (A.signed_in) local_logout();
  net_ws_close();
  delete A.window;
  A.window = nullptr;
}

DevServer *test_server() {
  static DevServer *ds = g_test_ds = [] {
    DsOptions o;
    o.test_routes = true;
    o.record_frames = true;
    o.demo_password = "demo-pass";
    return ds_start(o);
  }();
  return ds;
}

// Turns the asynchronous net_api into a blocking call by running events until the callback sets
// done. on_main records whether that callback ran on the application's thread.
Reply test_api(const char *method, const QString &path, const QJsonValue &body) {
  Reply r;
  bool done = false;
  net_api(method, path, body, [&](int status, const QJsonValue &reply) {
    r.status = status;
    r.body = reply;
    r.on_main = QThread::currentThread() == qApp->thread();
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  return r;
}

void test_reset_client() {
  app_state_reset();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  net_set_base(ds_base_url(test_server()));
  net_set_token("");
}

static QList<DevServer *> g_kept_servers;

// Takes over stopping the server, which then runs until test_shutdown. Returning ds lets the call
// wrap the expression that starts it; null passes through unrecorded.
DevServer *test_keep_server(DevServer *ds) {
  if (ds) g_kept_servers.append(ds);
  return ds;
}

// The client side goes down before the servers it talks to. The kept list is emptied as it is
// read, so a second call doesn't stop the same servers twice.
void test_shutdown() {
  net_shutdown();
  store_shutdown();
  def_keyring_shutdown();
  if (g_test_ds) ds_stop(g_test_ds);
  g_test_ds = nullptr;
  for (DevServer *ds : std::exchange(g_kept_servers, {})) ds_stop(ds);
}

bool test_wait_keyring() {
  return QTest::qWaitFor([] { return def_keyring_idle(); }, 10000);
}

QString test_token_read() {
  // Static storage outlives the call, so a callback arriving after the time limit still writes to
  // valid memory.
  static QString got;
  static bool done;
  done = false;
  def_token_read([](const QString &token) {
    got = token;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([] { return done; }, 10000));
  return got;
}

bool test_wait(const std::function<bool()> &cond, int ms) { return QTest::qWaitFor(cond, ms); }

// Limits the time without progress, not the total time. If progress reads 10 at the start, 40
// after one quiet_ms and 40 after the next, the second round returns false; a changed value buys
// another round.
bool test_wait_moving(const std::function<bool()> &cond, const std::function<qint64()> &progress,
                      int quiet_ms) {
  qint64 seen = progress();
  for (;;) {
    if (QTest::qWaitFor(cond, quiet_ms)) return true;
    const qint64 now = progress();
    if (now == seen) return false;  // nothing moved for quiet_ms
    seen = now;
  }
}

QByteArray test_png(const QImage &img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// A middle of 0 means no inner rectangle. For an 8 by 8 image the rectangle covers 2 to 5 in both
// directions, as the upper bound of 6 is excluded.
QByteArray test_png(int w, int h, QRgb background, QRgb middle) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(background);
  if (middle)
    for (int y = h / 4; y < h * 3 / 4; ++y)
      for (int x = w / 4; x < w * 3 / 4; ++x) img.setPixel(x, y, middle);
  return test_png(img);
}

QString test_data_url(const QByteArray &bytes, const char *type) {
  return QString("data:%1;base64,").arg(type) + QString::fromLatin1(bytes.toBase64());
}

// Converts to one fixed format, so pixels compare alike whatever format the decoder chose.
QImage test_data_url_image(const QString &url) {
  qsizetype comma = url.indexOf(',');
  return QImage::fromData(QByteArray::fromBase64(url.mid(comma + 1).toLatin1()))
      .convertToFormat(QImage::Format_ARGB32);
}

QJsonObject TestHttp::json() const { return QJsonDocument::fromJson(body).object(); }

TestHttp test_http_raw(DevServer *srv, const char *method, const QString &path,
                       const QString &token, const QByteArray &content_type,
                       const QByteArray &body) {
  // Made once and kept for the run: one destroyed after the application object leaves
  // its connection threads' objects behind.
  static QNetworkAccessManager &nam = *new QNetworkAccessManager();
  QNetworkRequest req(QUrl(ds_base_url(srv) + path));
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toLatin1());
  QNetworkReply *r;
  // Any method other than POST is sent as GET, and its body and content type are dropped.
  if (QByteArray(method) == "POST") {
    req.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
    r = nam.post(req, body);
  } else {
    r = nam.get(req);
  }
  // An event loop rather than qWaitFor: its naps between rounds would slow the
  // hand-over of large request bodies to the network thread to a crawl.
  QEventLoop loop;
  QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  // Without this check, a reply already finished would have no signal left to end the loop, which
  // would then run until the 20 second timer.
  if (!r->isFinished()) loop.exec();
  EXPECT_TRUE(r->isFinished());
  TestHttp out;
  // Stays 0 when no HTTP response came, as the missing attribute converts to 0.
  out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.type = r->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  out.body = r->readAll();
  r->deleteLater();
  return out;
}

TestHttp test_http(DevServer *srv, const char *method, const QString &path,
                   const QString &token, const QJsonObject &body) {
  return test_http_raw(srv, method, path, token, "application/json",
                       QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Returns before the connection is up. The handlers hold the raw pointer, which stays valid when
// the unique_ptr moves but not once the TestLink is destroyed. They are connected before opening
// so that early frames are kept.
std::unique_ptr<TestLink> test_link(DevServer *srv, const QString &token) {
  auto l = std::make_unique<TestLink>();
  TestLink *p = l.get();
  p->srv = srv;
  QObject::connect(&p->ws, &QWebSocket::textMessageReceived, [p](const QString &t) {
    p->events.append(QJsonDocument::fromJson(t.toUtf8()).object());
  });
  QObject::connect(&p->ws, &QWebSocket::disconnected, [p] { p->closed = true; });
  p->ws.open(QUrl(QString(ds_base_url(srv)).replace("http:", "ws:") + "/ws?token=" + token));
  return l;
}

// Pass the size of events before an action as from, so that older frames of the same type don't
// match. Returns an empty object on timeout.
QJsonObject test_link_wait(TestLink *l, const QStringList &types, qsizetype from, int ms) {
  QJsonObject found;
  (void)QTest::qWaitFor(
      [&] {
        for (qsizetype i = from; i < l->events.size(); ++i)
          if (types.contains(l->events[i].value("type").toString())) {
            found = l->events[i];
            return true;
          }
        return false;
      },
      ms);
  return found;
}

int test_link_count(const TestLink *l, const QString &type) {
  int n = 0;
  for (const QJsonObject &e : l->events) n += e.value("type").toString() == type;
  return n;
}

void test_link_send(TestLink *l, const QJsonObject &frame) {
  l->ws.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// Counts only time the calling thread spent on the processor: 2 s and 345678901 ns give 2345.
qint64 test_thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (qint64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A late tick shows how long the event loop was held up. Ticks at 100 and 180 ms make a gap of 80;
// if CPU time grew by 30, the other 50 went on waiting. The two maxima are kept apart and may come
// from different ticks.
TestStallMeter::TestStallMeter() {
  timer.setInterval(5);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [this] {
    qint64 now = clock.elapsed(), cpu = test_thread_cpu_ms();
    worst = std::max(worst, now - last);
    worst_cpu = std::max(worst_cpu, cpu - last_cpu);
    last = now;
    last_cpu = cpu;
  });
  clock.start();
  timer.start();
}

bool TestPeer::open(DevServer *ds, const QString &user_name) {
  QObject::connect(&ws, &QWebSocket::textMessageReceived,
                   [this](const QString &t) { got.append(net_parse_reply(t.toUtf8())); });
  ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?token=%2")
                   .arg(ds_port(ds))
                   .arg(ds_token_for(ds, user_name))));
  return QTest::qWaitFor([this] { return !last("hello").isUndefined(); }, 8000);
}

// Searches from the newest frame back. Undefined means none has come, which is what open polls
// for.
QJsonValue TestPeer::last(const char *type) const {
  for (qsizetype i = got.size() - 1; i >= 0; --i)
    if (jstr(got[i], "type") == type) return got[i];
  return QJsonValue(QJsonValue::Undefined);
}

void TestPeer::send(const QJsonObject &frame) {
  ws.sendTextMessage(QString::fromUtf8(net_json_text(frame)));
}

// The token is set after test_reset_client, which would otherwise overwrite it. That reset also
// points the client at test_server(), so ds is expected to be that server.
bool test_sign_in(DevServer *ds, const QString &user_name, int64_t user_id, int64_t channel) {
  g_voice_no_devices = true;
  test_reset_client();
  ui_init_classes();
  app_build_window();
  A.ring_pref = 1;
  net_set_token(ds_token_for(ds, user_name));
  app_after_login();
  // The snapshot applied (a stored session may open its channel before it comes), the link up.
  return QTest::qWaitFor(
      [&] {
        return jint(A.me, "id", -1) == user_id && A.cur_channel_id == channel &&
               ds_link_count(ds, user_id) == 1;
      },
      8000);
}

// mark is the number of frames the shared server had received before the action under test. This
// relies on record_frames, which test_server turns on.
QStringList test_sent_chat(qsizetype mark) {
  QStringList out;
  const QList<QJsonObject> all = ds_received_frames(test_server());
  for (qsizetype i = mark; i < all.size(); ++i)
    if (all[i].value("type") == QLatin1String("chat_send"))
      out.append(all[i].value("content").toString());
  return out;
}
