// Where the token may go and where it may not: a server whose certificate is not trusted
// hears nothing from us (API, link or pictures), pictures never carry the token, and
// nothing the client prints names it.
#include "core/json.h"
#include "core/settings.h"
#include "core/wipe.h"
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "platform/view.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/toolkit.h"

#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <gtest/gtest.h>

static const char *TOKEN = "tok-5ecret-never-shown";

// A TLS server on loopback with a fresh self-signed certificate for 127.0.0.1. It records
// whether any request bytes ever came through the encryption.
struct UntrustedServer {
  QTemporaryDir dir;
  QSslServer tcp;
  bool heard = false;
  int handshakes_started = 0;
  bool ok = false;

  UntrustedServer() {
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                              cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    QFile kf(key), cf(cert);
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0 ||
        !kf.open(QIODevice::ReadOnly) || !cf.open(QIODevice::ReadOnly))
      return;
    QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
    cfg.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
    cfg.setLocalCertificate(QSslCertificate(cf.readAll()));
    cfg.setPeerVerifyMode(QSslSocket::VerifyNone);
    tcp.setSslConfiguration(cfg);
    QObject::connect(&tcp, &QSslServer::startedEncryptionHandshake, &tcp,
                     [this](QSslSocket *) { handshakes_started++; });
    QObject::connect(&tcp, &QTcpServer::pendingConnectionAvailable, &tcp, [this] {
      while (QTcpSocket *s = tcp.nextPendingConnection())
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().isEmpty()) heard = true;
        });
    });
    ok = tcp.listen(QHostAddress::LocalHost);
  }
  QString base() const { return QString("https://127.0.0.1:%1").arg(tcp.serverPort()); }
};

TEST(NetSecurity, AServerWhoseCertificateIsNotTrustedHearsNothing) {
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  UntrustedServer srv;
  ASSERT_TRUE(srv.ok);
  net_set_base(srv.base());
  net_set_token(TOKEN);

  Reply r = test_api("GET", "/api/bootstrap");
  EXPECT_EQ(r.status, 0);

  int state = -1;
  net_ws_open([](const QJsonValue &) {}, [&](int s) { state = s; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return state == 0; }, 10000));
  net_ws_close();

  PLView *root = ui_view({0, 0, 100, 100});
  PLView *box = ui_add(root, ui_view({0, 0, 36, 36}));
  ui_load_avatar(box, srv.base() + "/avatar.png", 36);
  EXPECT_TRUE(QTest::qWaitFor([] { return net_image_work_pending() == 0; }, 10000));
  EXPECT_TRUE(box->children.empty());
  pl_destroy(root);

  EXPECT_GE(srv.handshakes_started, 3);  // each of them did try
  EXPECT_FALSE(srv.heard);
  net_set_token("");
  test_reset_client();
}

// Pictures are public files: whatever host a message names, the token stays home.
TEST(NetSecurity, PicturesNeverCarryTheToken) {
  QTcpServer tcp;
  ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost));
  QByteArray head;
  QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [&] {
    QTcpSocket *s = tcp.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
      head += s->readAll();
      if (!head.contains("\r\n\r\n")) return;
      QByteArray png = test_png(QImage(8, 8, QImage::Format_RGB32));
      s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
               QByteArray::number(png.size()) + "\r\nConnection: close\r\n\r\n" + png);
      s->disconnectFromHost();
    });
  });
  test_reset_client();
  net_set_token(TOKEN);
  PLView *root = ui_view({0, 0, 100, 100});
  PLView *box = ui_add(root, ui_view({0, 0, 36, 36}));
  ui_load_avatar(box, QString("http://127.0.0.1:%1/a.png").arg(tcp.serverPort()), 36);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !box->children.empty(); }, 10000));
  EXPECT_TRUE(head.startsWith("GET /a.png"));
  EXPECT_FALSE(head.toLower().contains("authorization"));
  EXPECT_FALSE(head.contains(TOKEN));
  pl_destroy(root);
  net_set_token("");
}

// Everything Qt or we print while a session is made, used and ended: never the token.
static QStringList g_printed;
static void keep_message(QtMsgType, const QMessageLogContext &, const QString &text) {
  g_printed.append(text);
}

TEST(NetSecurity, NothingPrintedNamesTheToken) {
  test_reset_client();
  DevServer *ds = test_server();
  ds_add_user(ds, "quiet", "pw-quiet-1", "Quiet");
  QtMessageHandler before = qInstallMessageHandler(keep_message);
  Reply in = test_api("POST", "/api/auth/login",
                      QJsonObject{{"username", "quiet"}, {"password", "pw-quiet-1"}});
  const QString token = in.body.toObject().value("token").toString();
  ASSERT_FALSE(token.isEmpty());
  net_set_token(token);
  test_api("GET", "/api/bootstrap");
  int state = -1;
  static bool heard;
  heard = false;
  net_ws_open([](const QJsonValue &) { heard = true; }, [&](int s) { state = s; });
  EXPECT_TRUE(test_wait([] { return heard; }));  // the link is up: its hello came
  net_ws_close();
  test_api("POST", "/api/auth/logout");
  qInstallMessageHandler(before);
  for (const QString &line : g_printed) EXPECT_FALSE(line.contains(token)) << line.toStdString();
  net_set_token("");
}

// An HTTP server on loopback that answers each request (head and body) with what `answer`
// returns for its head; an empty answer holds the request open. Counts connections and
// keeps every head it heard.
struct ScriptedHttp {
  QTcpServer tcp;
  int connections = 0;
  QList<QByteArray> heads;
  std::function<QByteArray(const QByteArray &head, QTcpSocket *s)> answer;

  ScriptedHttp() {
    QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [this] {
      while (QTcpSocket *s = tcp.nextPendingConnection()) {
        connections++;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray buf = s->property("buf").toByteArray() + s->readAll();
          for (;;) {
            const qsizetype end = buf.indexOf("\r\n\r\n");
            if (end < 0) break;
            const QByteArray head = buf.left(end + 4);
            qsizetype body = 0;
            for (const QByteArray &line : head.split('\n'))
              if (line.toLower().startsWith("content-length:")) body = line.mid(15).trimmed().toLongLong();
            if (buf.size() < end + 4 + body) break;
            buf.remove(0, end + 4 + body);
            heads.append(head);
            const QByteArray out = answer ? answer(head, s) : QByteArray();
            if (!out.isEmpty()) s->write(out);
          }
          s->setProperty("buf", buf);
        });
      }
    });
    tcp.listen(QHostAddress::LocalHost);
  }
  QString base() const { return QString("http://127.0.0.1:%1").arg(tcp.serverPort()); }
};

static QByteArray http_json(const QByteArray &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

static QByteArray http_redirect(int code, const QString &to) {
  return "HTTP/1.1 " + QByteArray::number(code) + " Moved\r\nLocation: " + to.toUtf8() +
         "\r\nContent-Length: 0\r\n\r\n";
}

// The API, uploads and the link carry the token, so they follow a redirect only within the
// server's own origin (scheme, host and port): a 302 to another port (a proxy's idea, or a
// hostile server's) reaches nobody with it.
TEST(NetSecurity, TheTokenFollowsNoRedirectToAnotherOrigin) {
  ScriptedHttp elsewhere, home;
  elsewhere.answer = [](const QByteArray &, QTcpSocket *) { return http_json("{}"); };
  home.answer = [&](const QByteArray &head, QTcpSocket *) -> QByteArray {
    if (head.startsWith("GET /api/moved ")) return http_redirect(302, home.base() + "/api/here");
    if (head.startsWith("GET /api/here ")) {
      const bool auth = head.contains(QByteArray("Authorization: Bearer ") + TOKEN);
      return http_json(auth ? R"({"auth":true})" : R"({"auth":false})");
    }
    if (head.startsWith("GET /api/away ")) return http_redirect(302, elsewhere.base() + "/api/here");
    if (head.startsWith("POST /api/upload ")) return http_redirect(307, elsewhere.base() + "/api/upload");
    if (head.startsWith("GET /ws")) return http_redirect(302, elsewhere.base() + "/ws?token=x");
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  };
  test_reset_client();
  net_set_base(home.base());
  net_set_token(TOKEN);

  Reply same = test_api("GET", "/api/moved");
  EXPECT_EQ(same.status, 200);
  EXPECT_TRUE(jbool(same.body, "auth"));  // followed, with the token, on the same origin

  Reply away = test_api("GET", "/api/away");
  EXPECT_NE(away.status, 200);
  int upload_status = -1;
  net_upload("/api/upload", "a.txt", "text/plain", "hello",
             [&](int status, const QJsonValue &) { upload_status = status; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return upload_status >= 0; }, 10000));
  EXPECT_NE(upload_status, 200);
  int state = -1;
  net_ws_open([](const QJsonValue &) {}, [&](int s) { state = s; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return state == 0; }, 10000));
  net_ws_close();

  EXPECT_EQ(elsewhere.connections, 0);
  EXPECT_TRUE(elsewhere.heads.isEmpty()) << elsewhere.heads.value(0).constData();
  net_set_token("");
}

// A reply longer than the bound is not read beyond it: one whose head declares more ends as
// soon as the head is in, one that never says and never stops ends at the bound. Both end
// with status 0 and an error the user can be shown; a reply of exactly the bound is taken.
TEST(NetSecurity, RepliesOverTheBoundEndWithAClearError) {
  g_net_reply_max = 4096;
  const QByteArray fits = "[" + QByteArray("1,").repeated(2046) + "11]";  // 4096 bytes
  QList<QTcpSocket *> streaming;
  ScriptedHttp srv;
  srv.answer = [&](const QByteArray &head, QTcpSocket *s) -> QByteArray {
    if (head.startsWith("GET /api/declared "))
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000000000\r\n\r\n[1";  // and nothing more, ever
    if (head.startsWith("GET /api/endless ")) {
      streaming.append(s);
      auto *more = new QTimer(s);
      QObject::connect(more, &QTimer::timeout, s, [s] { s->write("3e8\r\n" + QByteArray(1000, ' ') + "\r\n"); });
      more->start(5);
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n";
    }
    if (head.startsWith("GET /api/fits ")) return http_json(fits);
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  };
  test_reset_client();
  net_set_base(srv.base());
  struct Case {
    const char *path;
    int status;
    bool error;
  } cases[] = {
      {"/api/declared", 0, true},
      {"/api/endless", 0, true},
      {"/api/fits", 200, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = test_api("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(jstr(r.body, "error").isEmpty(), !c.error);
    if (!c.error) EXPECT_TRUE(r.body.isArray());
  }
  ASSERT_EQ(streaming.size(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return streaming[0]->state() != QAbstractSocket::ConnectedState; }, 10000));
  g_net_reply_max = 64LL * 1024 * 1024;
}

// Sign-out wipes the token where the client keeps it: the network layer's buffer, whole
// (not just its first byte), and the settings' copy, before their memory is let go.
TEST(NetSecurity, SignOutWipesTheTokensKeptCopies) {
  static std::mutex lock;  // wipes run on the keyring's thread too
  static QList<QByteArray> wiped;
  wiped.clear();
  test_reset_client();
  const QString token = "tok-" + QString(150, 'w') + "-end";
  net_set_token(token);
  def_set("token", token);
  A.signed_in = 1;
  __atomic_store_n(&g_wipe_seen, +[](const void *p, size_t n) {
    std::lock_guard<std::mutex> hold(lock);
    wiped.append(QByteArray((const char *)p, (qsizetype)n));
  }, __ATOMIC_RELEASE);
  local_logout();
  __atomic_store_n(&g_wipe_seen, nullptr, __ATOMIC_RELEASE);
  std::lock_guard<std::mutex> hold(lock);

  const char *kept = net_token_storage();
  EXPECT_TRUE(std::all_of(kept, kept + TOKEN_MAX, [](char c) { return c == 0; }));
  const QByteArray utf8 = token.toUtf8();
  const QByteArray utf16((const char *)token.utf16(), token.size() * 2);
  auto wiped_one = [](const QByteArray &form) {
    return std::any_of(wiped.begin(), wiped.end(), [&](const QByteArray &w) { return w.contains(form); });
  };
  EXPECT_TRUE(wiped_one(utf8));   // the network layer's buffer
  EXPECT_TRUE(wiped_one(utf16));  // the settings' copy
  EXPECT_EQ(def_get("token"), "");
  wiped.clear();
}
