// Where the token may go and where it may not: a server whose certificate is not trusted
// hears nothing from us (API, link or pictures), pictures never carry the token, and
// nothing the client prints names it.
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "platform/view.h"
#include "testutil.h"
#include "ui/toolkit.h"

#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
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
  net_load_avatar(box, srv.base() + "/avatar.png", 36);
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
  net_load_avatar(box, QString("http://127.0.0.1:%1/a.png").arg(tcp.serverPort()), 36);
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
