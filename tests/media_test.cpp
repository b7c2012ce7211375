// Uploads and remote images: the multipart body byte for byte, the request that carries
// it, display sizes of chat pictures, and the image cache (one fetch per URL, nothing kept
// from a failure) against a small local HTTP server that counts requests.
#include "core/json.h"
#include "net/media.h"
#include "platform/view.h"
#include "testutil.h"
#include "ui/toolkit.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

static const QByteArray B = "----ParlaneBoundary7MA4YWxkTrZu0gW";

static QByteArray expected_body(const QByteArray &name, const QByteArray &type,
                                const QByteArray &bytes) {
  return "--" + B + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\n" + "Content-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + B + "--\r\n";
}

TEST(Upload, BodyByteForByte) {
  struct {
    const char *name, *type;
    QByteArray bytes;
    const char *name_sent, *type_sent;
  } cases[] = {
      {"photo.png", "image/png", QByteArray("\x89PNG\r\n\x00\xff", 8), "photo.png", "image/png"},
      {"empty.txt", "text/plain", QByteArray(), "empty.txt", "text/plain"},
      {"r\xc3\xa9sum\xc3\xa9 (1).pdf", "application/pdf", "%PDF", "r\xc3\xa9sum\xc3\xa9 (1).pdf",
       "application/pdf"},
      {"100%.txt", "text/plain", "x", "100%.txt", "text/plain"},  // '%' itself is left alone
      // A quote, CR or LF cannot end the quoted name or the header line.
      {"a\"b.txt", "text/plain", "x", "a%22b.txt", "text/plain"},
      {"x\r\nContent-Type: text/html\r\n\r\n<b>.txt", "text/plain", "x",
       "x%0D%0AContent-Type: text/html%0D%0A%0D%0A<b>.txt", "text/plain"},
      {"n.bin", "text/plain\r\nX-Evil: 1", "x", "n.bin", "text/plain%0D%0AX-Evil: 1"},
  };
  for (auto &c : cases) {
    QByteArray body = net_upload_body(QString::fromUtf8(c.name), QString::fromUtf8(c.type), c.bytes);
    EXPECT_EQ(body, expected_body(c.name_sent, c.type_sent, c.bytes)) << c.name;
    // Exactly three header lines and the empty line before the bytes.
    qsizetype head_end = body.indexOf("\r\n\r\n");
    EXPECT_EQ(body.left(head_end).count("\r\n"), 2) << c.name;
    EXPECT_EQ(body.mid(head_end + 4, c.bytes.size()), c.bytes);
  }
}

TEST(Upload, LongNamesKeepTheHeaderWithinItsLimit) {
  QString stem(600, QChar(0xe9));  // 1,200 bytes of UTF-8
  QByteArray body = net_upload_body(stem + ".pdf", "application/pdf", "x");
  qsizetype head = body.indexOf("\r\n\r\n") + 4;
  EXPECT_LE(head, 511);
  EXPECT_GE(head, 505);
  QByteArray disposition = body.mid(body.indexOf("filename=\""));
  disposition = disposition.left(disposition.indexOf("\r\n"));
  EXPECT_TRUE(disposition.endsWith("\xc3\xa9.pdf\""));  // whole characters, suffix kept
  EXPECT_TRUE(body.endsWith("x\r\n--" + B + "--\r\n"));
}

TEST(Upload, RequestCarriesTokenTypeAndBody) {
  test_reset_client();
  net_set_token("tok-9");
  Reply r;
  bool done = false;
  QByteArray bytes = "plain file bytes\r\nsecond line";
  net_upload("/test/echo", "notes.txt", "text/plain", bytes, [&](int status, const QJsonValue &v) {
    r.status = status;
    r.body = v;
    done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  net_set_token("");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(jstr(r.body, "method"), "POST");
  QJsonObject h = dict_get(r.body, "headers").toObject();
  QString type, auth;
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it.key().compare("content-type", Qt::CaseInsensitive) == 0) type = it.value().toString();
    if (it.key().compare("authorization", Qt::CaseInsensitive) == 0) auth = it.value().toString();
  }
  EXPECT_EQ(type, "multipart/form-data; boundary=" + B);
  EXPECT_EQ(auth, "Bearer tok-9");
  EXPECT_EQ(jstr(r.body, "body").toUtf8(), expected_body("notes.txt", "text/plain", bytes));
}

// ---------------------------------------------------------------------------------------

static QImage solid(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::blue);
  return img;
}

TEST(ChatImages, DisplaySizes) {
  EXPECT_FALSE(net_chat_image_size("/never/fetched.png", 400, 300).known);
  struct {
    int w, h;
    double shown_w, shown_h;
  } cases[] = {
      {2000, 1000, 400, 200}, {100, 1000, 80, 300}, {1, 1, 280, 160},  {1, 500, 280, 160},
      {300, 200, 300, 200},   {50, 20, 80, 60},     {800, 240, 400, 120}, {400, 300, 400, 300},
  };
  for (auto &c : cases) {
    QString url = QString("/sizes/%1x%2.png").arg(c.w).arg(c.h);
    net_image_seed(url, solid(c.w, c.h));
    ChatImageSize s = net_chat_image_size(url, 400, 300);
    EXPECT_TRUE(s.known);
    EXPECT_DOUBLE_EQ(s.w, c.shown_w) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(s.h, c.shown_h) << c.w << "x" << c.h;
  }
  ChatImageSize unknown = net_chat_image_size("/sizes/unknown.png", 400, 300);
  EXPECT_EQ(unknown.w, 320);
  EXPECT_EQ(unknown.h, 180);
}

// Serves /ok*.png as a 64 x 32 PNG, /junk* as 200 bytes that are no picture, and anything
// else as an HTML error page; counts requests.
struct PictureServer {
  QTcpServer tcp;
  QByteArray png;
  QStringList paths;
  PictureServer() {
    png = test_png(solid(64, 32));
    tcp.listen(QHostAddress::LocalHost);
    QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [this] {
      while (QTcpSocket *s = tcp.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray req = s->peek(8192);
          if (!req.contains("\r\n\r\n")) return;
          s->readAll();
          QString path = QString::fromLatin1(req.split(' ').value(1));
          paths.append(path);
          bool ok = path.startsWith("/ok"), junk = path.startsWith("/junk");
          QByteArray body = ok ? png : junk ? QByteArray(300, 'x') : QByteArray("<html>not found</html>");
          s->write(QByteArray(ok || junk ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                   "Content-Type: " + (ok ? "image/png" : junk ? "image/webp" : "text/html") + "\r\n" +
                   "Content-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url(const char *path) const {
    return QString("http://127.0.0.1:%1%2").arg(tcp.serverPort()).arg(path);
  }
};

// Containers live in a parent, as in a panel: the parent owns them.
static PLView *boxed(PLView *root, double w, double h) { return ui_add(root, ui_view({0, 0, w, h})); }

static PLView *image_child(PLView *v) {
  for (PLView *c : v->children)
    if (c->kind == PL_IMAGE) return c;
  return nullptr;
}

static bool settled() {
  return QTest::qWaitFor([] { return net_image_work_pending() == 0; }, 10000);
}

TEST(ChatImages, OneFetchThenEverySizeFromTheStoredFile) {
  PictureServer srv;
  ASSERT_TRUE(srv.tcp.isListening());
  QString url = srv.url("/ok-avatar.png");
  PLView *root = ui_view({0, 0, 400, 400});
  PLView *a = boxed(root, 36, 36), *b = boxed(root, 36, 36), *c = boxed(root, 36, 36);

  // Two containers in one render: one fetch, and each gets the picture already scaled to
  // the pixels it is shown at (64 x 32 into 36 x 36).
  int64_t fetches = g_image_fetches;
  net_load_avatar(a, url, 36);
  net_load_avatar(b, url, 36);
  EXPECT_EQ(g_image_fetches, fetches + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return image_child(a) && image_child(b); }, 10000));
  EXPECT_EQ(srv.paths.size(), 1);
  EXPECT_EQ(image_child(a)->w, 36);
  EXPECT_EQ(image_child(a)->image.size(), QSize(36, 18));

  // Afterwards the same size is served at once: attached before returning, no request.
  net_load_avatar(c, url, 36);
  ASSERT_TRUE(image_child(c));
  EXPECT_EQ(g_image_fetches, fetches + 1);
  EXPECT_EQ(net_chat_image_size(url, 400, 300).w, 80);  // 64 x 32 -> minimum width

  // Another size comes from the stored file, without a request; a chat picture's
  // completion runs when it lands, never on a hit.
  int calls = 0;
  PLView *d = boxed(root, 80, 60);
  net_load_chat_image(d, url, [&] { calls++; }, 80, 60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 10000));
  ASSERT_TRUE(image_child(d));
  EXPECT_EQ(image_child(d)->image.size(), QSize(80, 40));
  PLView *e = boxed(root, 80, 60);
  net_load_chat_image(e, url, [&] { calls++; }, 80, 60);
  EXPECT_TRUE(image_child(e));
  QTest::qWait(100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(srv.paths.size(), 1);
  EXPECT_EQ(g_image_fetches, fetches + 1);
  pl_destroy(root);
}

TEST(ChatImages, ShownPicturesAreBoundedByBytesNewestKept) {
  net_image_cache_limits(400 * 1024, 32 * 1024 * 1024);
  PLView *root = ui_view({0, 0, 400, 400});
  // 30 pictures of 40,000 bytes each as shown: the cache holds about ten.
  for (int i = 0; i < 30; i++) {
    QString url = QString("/bounded/%1.png").arg(i);
    net_image_seed(url, solid(200, 200));
    net_load_avatar(boxed(root, 100, 100), url, 100);
    ASSERT_TRUE(settled());
  }
  EXPECT_LE(net_image_cache_bytes(), 400 * 1024 + 1024);
  EXPECT_TRUE(net_image_shown_cached("/bounded/29.png", 100, 100));
  EXPECT_FALSE(net_image_shown_cached("/bounded/0.png", 100, 100));
  // One that left is scaled again from its file when it is next shown, with no request.
  int64_t fetches = g_image_fetches;
  PLView *again = boxed(root, 100, 100);
  net_load_avatar(again, "/bounded/0.png", 100);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(image_child(again));
  EXPECT_EQ(g_image_fetches, fetches);
  net_image_cache_limits(64 * 1024 * 1024, 32 * 1024 * 1024);
  pl_destroy(root);
}

TEST(ChatImages, DecodingLeavesTheNetworkThreadFree) {
  PictureServer srv;
  PLView *root = ui_view({0, 0, 400, 400});
  PLView *v = boxed(root, 36, 36);
  net_image_hold_decoding(true);
  net_load_avatar(v, srv.url("/ok-held.png"), 36);
  ASSERT_TRUE(QTest::qWaitFor([&] { return srv.paths.size() == 1; }, 10000));
  // The picture is stuck in decoding; requests still go out and come back.
  bool answered = false;
  net_api("GET", srv.url("/other"), QJsonValue(QJsonValue::Undefined),
          [&](int status, const QJsonValue &) { answered = status == 404; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
  EXPECT_FALSE(image_child(v));
  net_image_hold_decoding(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return image_child(v) != nullptr; }, 10000));
  pl_destroy(root);
}

// A file that arrives whole but is no picture (a format no plugin reads): the chat's
// completion runs once so the transcript can drop the box, and it is never fetched again.
TEST(ChatImages, AFileThatIsNoPictureIsAskedForOnce) {
  PictureServer srv;
  QString url = srv.url("/junk.webp");
  PLView *root = ui_view({0, 0, 400, 400});
  int calls = 0;
  net_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 10000));
  EXPECT_TRUE(net_chat_image_size(url, 380, 240).failed);
  for (int i = 0; i < 3; i++) net_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
  QTest::qWait(100);
  EXPECT_EQ(srv.paths.size(), 1);
  EXPECT_EQ(calls, 1);
  pl_destroy(root);
}

TEST(ChatImages, FailuresLeaveNoTraceAndWaitOutABackOff) {
  PictureServer srv;
  QString url = srv.url("/missing.png");
  int calls = 0;
  PLView *root = ui_view({0, 0, 400, 400});
  PLView *v = boxed(root, 36, 36);
  g_image_retry_ms = 800;
  for (int round = 1; round <= 2; round++) {
    net_load_chat_image(v, url, [&] { calls++; }, 36, 36);
    ASSERT_TRUE(QTest::qWaitFor([&] { return srv.paths.size() == round; }, 10000));
    ASSERT_TRUE(test_wait([] { return net_image_work_pending() == 0; }));  // the failure came
    EXPECT_TRUE(v->children.empty());
    EXPECT_FALSE(net_chat_image_size(url, 400, 300).known);
    // Rebuilds within the back-off ask nothing of the server: no fetch even starts.
    for (int i = 0; i < 5; i++) net_load_chat_image(v, url, [&] { calls++; }, 36, 36);
    EXPECT_EQ(net_image_work_pending(), 0);
    EXPECT_EQ(srv.paths.size(), round);
    // Once the back-off is over, a rebuild asks again.
    if (round == 1) {
      ASSERT_TRUE(test_wait([&] {
        net_load_chat_image(v, url, [&] { calls++; }, 36, 36);
        return srv.paths.size() == round + 1;
      }));
    }
  }
  g_image_retry_ms = 60000;
  EXPECT_EQ(calls, 0);
  // An address that does not parse fails the same way, without a request.
  net_load_avatar(v, "/a b|c", 36);
  QTest::qWait(100);
  EXPECT_FALSE(net_chat_image_size("/a b|c", 400, 300).known);
  pl_destroy(root);
}

// A PNG that declares width x height in its header; the pixel data is a 1 x 1 picture's.
static QByteArray png_declaring(quint32 width, quint32 height) {
  QByteArray png = test_png(solid(1, 1));
  auto be32 = [](quint32 v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; i++) b[i] = char(v >> (24 - 8 * i));
    return b;
  };
  png.replace(16, 4, be32(width));
  png.replace(20, 4, be32(height));
  quint32 crc = 0xffffffff;  // over the chunk type and data: 12 .. 28
  for (int i = 12; i < 29; i++) {
    crc ^= (uint8_t)png[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  png.replace(29, 4, be32(~crc));
  return png;
}

TEST(ChatImages, DecodingRefusesDeclaredGiantsAndNonPictures) {
  const QByteArray ok = test_png(solid(64, 32));
  QByteArray webp;
  QBuffer wbuf(&webp);
  wbuf.open(QIODevice::WriteOnly);
  ASSERT_TRUE(solid(64, 32).save(&wbuf, "WEBP")) << "Qt's image format plugins are missing";
  struct Case {
    const char *name;
    QByteArray bytes;
    bool picture;
  } cases[] = {
      {"a real picture", ok, true},
      {"a WebP picture", webp, true},
      {"30000 x 30000 declared", png_declaring(30000, 30000), false},
      {"8193 x 8192 declared", png_declaring(8193, 8192), false},
      {"an HTML page", "<html>not found</html>", false},
      {"nothing", QByteArray(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!net_decode_image(c.bytes).isNull(), c.picture);
  }
}
