// Hostile and unlucky conditions: bursts of refreshes, silent links, absurd values, and two
// profiles of one user. Small servers of the test's own stand in where the dev server is
// too well behaved.
#include "app/app.h"
#include "core/json.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"
#include "platform/view.h"
#include "ui/render.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

QString app_format_time(const QByteArray &created_at);

namespace {

// An HTTP server that answers snapshot requests after a delay, counting them; the n-th
// reply names its user "R<n>". Anything else is not found.
struct SlowHttp {
  QTcpServer server;
  int requests = 0;
  QElapsedTimer clock;    // started with the server
  QList<qint64> asked_at;  // when each snapshot request came, on that clock
  explicit SlowHttp(int delay_ms) {
    clock.start();
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this, delay_ms] {
      while (QTcpSocket *s = server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, delay_ms] {
          if (!s->peek(1 << 16).contains("\r\n\r\n") || s->property("seen").toBool()) return;
          s->setProperty("seen", true);
          if (!s->peek(64).startsWith("GET /api/bootstrap")) {  // the emoji catalogue and such
            s->write("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            s->disconnectFromHost();
            return;
          }
          const int n = ++requests;
          asked_at.append(clock.elapsed());
          QTimer::singleShot(delay_ms, s, [s, n] {
            const QByteArray body =
                QString(R"({"user":{"id":1,"display_name":"R%1"},"servers":[],"users":[]})")
                    .arg(n)
                    .toUtf8();
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            s->disconnectFromHost();
          });
        });
      }
    });
  }
  QString base() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
};

TEST(Hardening, RefreshesAskedForWhileOneIsUnderWayAreMergedIntoOneMore) {
  SlowHttp http(150);
  test_reset_client();
  net_set_base(http.base());
  A.signed_in = 1;
  for (int i = 0; i < 300; ++i) app_on_event(net_parse_reply(R"({"type":"server_updated"})"));
  ASSERT_TRUE(QTest::qWaitFor([] { return jstr(A.me, "display_name") == "R2"; }, 5000));
  QTest::qWait(400);
  EXPECT_EQ(http.requests, 2);
  EXPECT_EQ(jstr(A.me, "display_name"), "R2");  // the newest reply is the one applied

  // Once settled, the next refresh goes out at once.
  app_refresh();
  EXPECT_TRUE(QTest::qWaitFor([] { return jstr(A.me, "display_name") == "R3"; }, 5000));
  A.signed_in = 0;
}

// Against a server that answers at once, a storm of change events still costs one snapshot
// request per g_refresh_gap_ms, and the last request goes out after the last event.
TEST(Hardening, RefreshesFollowEachOtherAtLeastTheGapApart) {
  SlowHttp http(0);
  const QElapsedTimer &clock = http.clock;
  const QList<qint64> &asked_at = http.asked_at;
  test_reset_client();
  net_set_base(http.base());
  A.signed_in = 1;
  int sent = 0;
  qint64 last_event = 0;
  QTimer storm;
  storm.setTimerType(Qt::PreciseTimer);
  QObject::connect(&storm, &QTimer::timeout, [&] {
    app_on_event(net_parse_reply(R"({"type":"server_updated"})"));
    last_event = clock.elapsed();
    if (++sent == 300) storm.stop();
  });
  const qint64 start = clock.elapsed();
  storm.start(3);  // 300 events in about a second
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent == 300; }, 30000));
  const qint64 storm_ms = last_event - start;
  // Settled: the reply to the request made after the last event is the one applied.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return !asked_at.isEmpty() && asked_at.last() >= last_event &&
           jstr(A.me, "display_name") == QString("R%1").arg(http.requests);
  }, 5000));
  EXPECT_LE(http.requests, 2 + storm_ms / g_refresh_gap_ms) << storm_ms << " ms";
  A.signed_in = 0;
}

TEST(Hardening, TimeStampsOutsideTheCalendarAreShownAsTheyAre) {
  const char *cases[] = {
      "-2147483648-01-01T00:00:00Z", "99999999999-01-01T00:00:00", "2024-13-01T00:00:00Z",
      "2024-01-00T00:00:00Z",        "2024-01-01T24:00:00Z",       "2024-01-01T00:60:00Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char *stamp : cases) {
    SCOPED_TRACE(stamp);
    const QString shown = app_format_time(stamp);
    EXPECT_TRUE(QString::fromLatin1(stamp).startsWith(shown)) << shown.toStdString();
  }
}

TEST(Hardening, OneInstanceNamePerSettingsFile) {
  const QString dir = qEnvironmentVariable("PARLANE_TEST_HOME");
  const QString first = app_instance_name();
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir + "/profile-two");
  const QString second = app_instance_name();
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     dir + "/profile-two-with-a-much-longer-name-sharing-the-same-first-bytes");
  const QString third = app_instance_name();
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir + "/config");
  EXPECT_EQ(app_instance_name(), first);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_LT(first.toUtf8().size(), 100);  // fits a local socket's path
}

// Completes the WebSocket handshake and then never says anything again, pongs included.
struct SilentWsServer {
  QTcpServer server;
  QList<QTcpSocket *> held;
  SilentWsServer() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket *s = server.nextPendingConnection()) {
        held.append(s);
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          const QByteArray req = s->peek(1 << 16);
          if (!req.contains("\r\n\r\n") || s->property("done").toBool()) {
            if (s->property("done").toBool()) s->readAll();  // swallow pings
            return;
          }
          s->setProperty("done", true);
          const int at = req.indexOf("Sec-WebSocket-Key:") + 18;
          const QByteArray key = req.mid(at, req.indexOf("\r\n", at) - at).trimmed();
          const QByteArray accept =
              QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                       QCryptographicHash::Sha1)
                  .toBase64();
          s->readAll();
          s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
        });
      }
    });
  }
};

int g_downs;
void count_down(int state) { g_downs += state == 0; }
void ignore_event(const QJsonValue &) {}

TEST(Hardening, ALinkThatGoesSilentIsPingedAndGivenUp) {
  SilentWsServer silent;
  test_reset_client();
  net_set_base(QString("http://127.0.0.1:%1").arg(silent.server.serverPort()));
  net_set_token("t");
  g_ws_keepalive_ms = 150;
  g_downs = 0;
  net_ws_open(ignore_event, count_down);
  EXPECT_TRUE(QTest::qWaitFor([] { return g_downs == 1; }, 3000));
  EXPECT_FALSE(silent.held.isEmpty());  // it did connect: the silence was noticed

  // A server that answers pings keeps its link.
  test_reset_client();
  net_set_token(ds_token_for(test_server(), "alice"));
  g_downs = 0;
  net_ws_open(ignore_event, count_down);
  QTest::qWait(1000);
  EXPECT_EQ(g_downs, 0);
  net_ws_close();
  g_ws_keepalive_ms = 10000;
}

}  // namespace

namespace {

TEST(Hardening, ShortcodesAreFoundByNameWhateverTheListLength) {
  QJsonArray list;
  for (int i = 0; i < 5000; ++i)
    list.append(QJsonObject{{"name", QString("e%1").arg(i)}, {"url", "/x.png"}});
  list.append(QJsonObject{{"name", "e7"}, {"url", "/dup.png"}});  // a repeated name
  app_emoji_set(list);
  int64_t out[8];
  int only = 0;
  EXPECT_EQ(app_emoji_scan(":e4999::e7: :nope:", out, 8, &only), 2);
  EXPECT_EQ(out[0], 4999);
  EXPECT_EQ(out[1], 7);  // the first entry of a name wins
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
}

}  // namespace

QString app_shown_text(const QString &text);

namespace {

TEST(Hardening, AHugeMessageIsDrawnCutWithAMark) {
  test_window_signed_out();
  A.signed_in = 1;
  app_show_login(false);
  A.cur_channel_id = 5;
  QString huge(20 * 1024 * 1024, QLatin1Char('x'));
  huge[7999] = QChar(0xD83D);  // a surrogate pair straddling the cut stays whole or goes
  huge[8000] = QChar(0xDE00);
  A.messages = QJsonArray{QJsonObject{{"id", 1}, {"channel_id", 5}, {"user_id", 2},
                                      {"content", huge}, {"created_at", "2024-01-01T00:00:00Z"}}};
  render_chat();
  QString shown;
  std::function<void(PLView *)> find = [&](PLView *v) {
    if (v->text.size() > shown.size()) shown = v->text;
    for (PLView *c : v->children) find(c);
  };
  find(A.chat_list);
  EXPECT_LE(shown.size(), 8100);
  EXPECT_TRUE(shown.endsWith(QString("(message cut: %1 more characters not shown)")
                                 .arg(huge.size() - 7999)))
      << shown.right(80).toStdString();
  EXPECT_FALSE(shown[7998].isHighSurrogate());
  EXPECT_EQ(app_shown_text("short"), "short");
  A.messages = QJsonArray();
  test_window_close();
}

}  // namespace
