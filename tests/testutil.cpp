#include "app/app.h"
#include "testutil.h"
#include "core/json.h"
#include "core/settings.h"
#include "ui/render.h"
#include "ui/toolkit.h"
#include "ui/theme.h"
#include "net/ws.h"
#include "session/session.h"
#include "voice/engine.h"
#include <QWidget>

#include <QBuffer>
#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

static DevServer *g_test_ds;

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

DevServer *test_keep_server(DevServer *ds) {
  if (ds) g_kept_servers.append(ds);
  return ds;
}

void test_shutdown() {
  net_shutdown();
  def_keyring_shutdown();
  if (g_test_ds) ds_stop(g_test_ds);
  g_test_ds = nullptr;
  for (DevServer *ds : std::exchange(g_kept_servers, {})) ds_stop(ds);
}

bool test_wait_keyring() {
  return QTest::qWaitFor([] { return def_keyring_idle(); }, 10000);
}

QString test_token_read() {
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

QByteArray test_png(const QImage &img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

bool TestPeer::open(DevServer *ds, const QString &user_name) {
  QObject::connect(&ws, &QWebSocket::textMessageReceived,
                   [this](const QString &t) { got.append(net_parse_reply(t.toUtf8())); });
  ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?token=%2")
                   .arg(ds_port(ds))
                   .arg(ds_token_for(ds, user_name))));
  return QTest::qWaitFor([this] { return !last("hello").isUndefined(); }, 8000);
}

QJsonValue TestPeer::last(const char *type) const {
  for (qsizetype i = got.size() - 1; i >= 0; --i)
    if (jstr(got[i], "type") == type) return got[i];
  return QJsonValue(QJsonValue::Undefined);
}

void TestPeer::send(const QJsonObject &frame) {
  ws.sendTextMessage(QString::fromUtf8(net_json_text(frame)));
}

bool test_sign_in(DevServer *ds, const QString &user_name, int64_t user_id, int64_t channel) {
  g_voice_no_devices = true;
  test_reset_client();
  ui_init_classes();
  app_build_window();
  A.ring_pref = 1;
  net_set_token(ds_token_for(ds, user_name));
  app_after_login();
  return QTest::qWaitFor(
      [&] { return A.cur_channel_id == channel && ds_link_count(ds, user_id) == 1; }, 8000);
}
