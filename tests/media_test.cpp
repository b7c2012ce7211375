// Uploads and remote images: the multipart body byte for byte, the request that carries
// it, display sizes of chat pictures, and the image cache (one fetch per URL, nothing kept
// from a failure) against a small local HTTP server that counts requests.
#include "chat/chat.h"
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
// else as an HTML error page; counts requests. Besides: /html-once* is a 200 HTML page at
// its first request and the PNG afterwards, /down* drops its connections without a word
// while `down`, and is the PNG after; /padded* is the PNG followed by 9 MB of zeros; /endless* a PNG that does not end
// (up to 64 MB; then it stalls); /declared-huge* declares 40 MB and then stalls.
struct PictureServer {
  QTcpServer tcp;
  QByteArray png;
  QStringList paths;
  static constexpr qint64 ENDLESS_CAP = 64 << 20;
  bool endless_capped = false;  // an endless body reached ENDLESS_CAP: nobody cut it off
  bool down = true;             // /down* drops every connection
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
          serve(s, path, (int)paths.count(path));
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  void serve(QTcpSocket *s, const QString &path, int nth) {
    auto head = [](const char *status, const char *type, qint64 length) {
      return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
             (length >= 0 ? "\r\nContent-Length: " + QByteArray::number(length) : QByteArray()) +
             "\r\nConnection: close\r\n\r\n";
    };
    if (path.startsWith("/endless")) {
      // Up to 64 MB, as fast as the client reads; then it holds the connection open.
      s->write(head("200 OK", "image/png", -1) + png.left(33));
      auto sent = std::make_shared<qint64>(0);
      QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s, sent](qint64 n) {
        *sent += n;
        if (*sent >= ENDLESS_CAP) endless_capped = true;
        else if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < (1 << 20))
          s->write(QByteArray(1 << 20, '\0'));
      });
      return;
    }
    if (path.startsWith("/declared-huge")) {
      s->write(head("200 OK", "image/png", 40 << 20) + png.left(33));
      return;  // and nothing more
    }
    if (path.startsWith("/down") && down) {
      s->abort();
      return;
    }
    if (path.startsWith("/padded")) {
      QByteArray body = png + QByteArray(9 << 20, '\0');
      s->write(head("200 OK", "image/png", body.size()) + body);
      s->disconnectFromHost();
      return;
    }
    bool ok = path.startsWith("/ok") || path.startsWith("/down") ||
              (path.startsWith("/html-once") && nth > 1);
    bool junk = path.startsWith("/junk"), page = path.startsWith("/html-once") && !ok;
    QByteArray body = ok ? png : junk ? QByteArray(300, 'x') : QByteArray("<html>not found</html>");
    s->write(head(ok || junk || page ? "200 OK" : "404 Not Found",
                  ok ? "image/png" : junk ? "image/webp" : "text/html", body.size()) + body);
    s->disconnectFromHost();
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
  ui_load_avatar(a, url, 36);
  ui_load_avatar(b, url, 36);
  EXPECT_EQ(g_image_fetches, fetches + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return image_child(a) && image_child(b); }, 10000));
  EXPECT_EQ(srv.paths.size(), 1);
  EXPECT_EQ(image_child(a)->w, 36);
  EXPECT_EQ(image_child(a)->image.size(), QSize(36, 18));

  // Afterwards the same size is served at once: attached before returning, no request.
  ui_load_avatar(c, url, 36);
  ASSERT_TRUE(image_child(c));
  EXPECT_EQ(g_image_fetches, fetches + 1);
  EXPECT_EQ(net_chat_image_size(url, 400, 300).w, 80);  // 64 x 32 -> minimum width

  // Another size comes from the stored file, without a request. A chat picture's
  // completion (a redraw) never runs when the picture's size was known at the ask: the box
  // was laid out right already, so it only gets the picture.
  int calls = 0;
  PLView *d = boxed(root, 80, 60);
  ui_load_chat_image(d, url, [&] { calls++; }, 80, 60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return image_child(d) != nullptr; }, 10000));
  EXPECT_EQ(image_child(d)->image.size(), QSize(80, 40));
  PLView *e = boxed(root, 80, 60);
  ui_load_chat_image(e, url, [&] { calls++; }, 80, 60);
  EXPECT_TRUE(image_child(e));
  QTest::qWait(100);
  EXPECT_EQ(calls, 0);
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
    ui_load_avatar(boxed(root, 100, 100), url, 100);
    ASSERT_TRUE(settled());
  }
  EXPECT_LE(net_image_cache_bytes(), 400 * 1024 + 1024);
  EXPECT_TRUE(net_image_shown_cached("/bounded/29.png", 100, 100));
  EXPECT_FALSE(net_image_shown_cached("/bounded/0.png", 100, 100));
  // One that left is scaled again from its file when it is next shown, with no request.
  int64_t fetches = g_image_fetches;
  PLView *again = boxed(root, 100, 100);
  ui_load_avatar(again, "/bounded/0.png", 100);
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
  ui_load_avatar(v, srv.url("/ok-held.png"), 36);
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
  ui_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 10000));
  EXPECT_TRUE(net_chat_image_size(url, 380, 240).failed);
  for (int i = 0; i < 3; i++) ui_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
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
    ui_load_chat_image(v, url, [&] { calls++; }, 36, 36);
    ASSERT_TRUE(QTest::qWaitFor([&] { return srv.paths.size() == round; }, 10000));
    ASSERT_TRUE(test_wait([] { return net_image_work_pending() == 0; }));  // the failure came
    EXPECT_TRUE(v->children.empty());
    EXPECT_FALSE(net_chat_image_size(url, 400, 300).known);
    // Rebuilds within the back-off ask nothing of the server: no fetch even starts.
    for (int i = 0; i < 5; i++) ui_load_chat_image(v, url, [&] { calls++; }, 36, 36);
    EXPECT_EQ(net_image_work_pending(), 0);
    EXPECT_EQ(srv.paths.size(), round);
    // Once the back-off is over, a rebuild asks again.
    if (round == 1) {
      ASSERT_TRUE(test_wait([&] {
        ui_load_chat_image(v, url, [&] { calls++; }, 36, 36);
        return srv.paths.size() == round + 1;
      }));
    }
  }
  g_image_retry_ms = 60000;
  EXPECT_EQ(calls, 0);
  // An address that does not parse fails the same way, without a request.
  ui_load_avatar(v, "/a b|c", 36);
  QTest::qWait(100);
  EXPECT_FALSE(net_chat_image_size("/a b|c", 400, 300).known);
  pl_destroy(root);
}

// A picture that failed once, by a dropped connection or by a 200 reply holding an HTML
// page, is left alone while its conversation is rebuilt, and tried again when a
// conversation is opened; after that first retry, at most once per back-off.
TEST(ChatImages, APictureThatFailedIsTriedAgainWhenAConversationOpens) {
  test_reset_client();
  PictureServer srv;
  PLView *root = ui_view({0, 0, 400, 400});
  struct {
    const char *path;
    bool drops_box;  // the transcript is told to drop the picture's box
  } cases[] = {{"/down.png", false}, {"/html-once.png", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    QString url = srv.url(c.path);
    int calls = 0;
    auto ended = [&] { return srv.paths.count(c.path) >= 1 && net_image_work_pending() == 0; };
    ui_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
    ASSERT_TRUE(QTest::qWaitFor(ended, 10000));
    EXPECT_EQ(calls, c.drops_box ? 1 : 0);
    EXPECT_EQ(net_chat_image_size(url, 380, 240).failed, c.drops_box);
    int64_t fetches = g_image_fetches;
    ui_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
    EXPECT_EQ(g_image_fetches, fetches);  // a rebuild asks nothing

    srv.down = false;  // the moment has passed
    app_choose_channel(1);
    EXPECT_FALSE(net_chat_image_size(url, 380, 240).failed);
    calls = 0;
    ui_load_chat_image(boxed(root, 320, 180), url, [&] { calls++; }, 320, 180);
    EXPECT_EQ(g_image_fetches, fetches + 1);
    // Its size was not known: the transcript is told to lay out again, and then gets it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 10000));
    ChatImageSize size = net_chat_image_size(url, 380, 240);
    ASSERT_TRUE(size.known);
    PLView *box = boxed(root, size.w, size.h);
    ui_load_chat_image(box, url, [&] { calls++; }, size.w, size.h);
    EXPECT_TRUE(QTest::qWaitFor([&] { return image_child(box) != nullptr; }, 10000));
    EXPECT_EQ(g_image_fetches, fetches + 1);
  }

  // A file that stays no picture: tried again at the first opening, not at the next one
  // within the back-off, and again once it has passed.
  QString url = srv.url("/junk-again.webp");
  auto ask = [&] { ui_load_chat_image(boxed(root, 320, 180), url, nullptr, 320, 180); };
  auto asked = [&](int n) {
    return QTest::qWaitFor([&] {
      return srv.paths.count("/junk-again.webp") == n && net_image_work_pending() == 0;
    }, 10000);
  };
  ask();
  ASSERT_TRUE(asked(1));
  app_choose_channel(1);
  ask();
  ASSERT_TRUE(asked(2));
  app_choose_channel(1);
  int64_t fetches = g_image_fetches;
  ask();
  EXPECT_EQ(g_image_fetches, fetches);
  g_image_retry_ms = 0;  // as if a minute had passed
  app_choose_channel(1);
  ask();
  EXPECT_TRUE(asked(3));
  g_image_retry_ms = 60000;
  pl_destroy(root);
}

// A picture's file may be at most 32 MB (an attachment) or 8 MB (an avatar or emoji): a
// declared length beyond that is refused at once, and a body that runs on is cut off at
// the bound, long before the fetch's deadline. Either way there is no picture.
TEST(ChatImages, APictureFileBeyondItsBoundIsCutOffAndRefused) {
  PictureServer srv;
  PLView *root = ui_view({0, 0, 400, 400});
  struct {
    const char *path;
    bool avatar;
    bool shown;
  } cases[] = {
      {"/endless.png", false, false},
      {"/declared-huge.png", false, false},
      {"/padded.png", false, true},  // 9 MB: an attachment may be that big
      {"/padded-avatar.png", true, false},
      {"/endless-avatar.png", true, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    QString url = srv.url(c.path);
    int calls = 0;
    PLView *box = boxed(root, 36, 36);
    if (c.avatar)
      ui_load_avatar(box, url, 36);
    else
      ui_load_chat_image(box, url, [&] { calls++; }, 36, 36);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return srv.paths.count(c.path) == 1 && net_image_work_pending() == 0;
    }, 20000));
    if (c.avatar) {
      EXPECT_EQ(image_child(box) != nullptr, c.shown);
    } else {
      EXPECT_EQ(calls, 1);  // a box to lay out again, or to drop
      EXPECT_EQ(net_chat_image_size(url, 380, 240).known, c.shown);
      EXPECT_EQ(net_chat_image_size(url, 380, 240).failed, !c.shown);
    }
  }
  EXPECT_FALSE(srv.endless_capped);  // the endless bodies were cut off by the client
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

static QByteArray encoded(const QImage &img, const char *format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  return img.save(&buf, format) ? out : QByteArray();
}

// A 2 x 2 true-colour TGA, made by hand (Qt writes none); TGA has no magic bytes.
static QByteArray tga() {
  QByteArray t(18, '\0');
  t[2] = 2;                 // uncompressed true colour
  t[12] = 2, t[14] = 2;     // width, height
  t[16] = 24;               // bits per pixel
  return t + QByteArray(12, '\x7f');
}

// What is decoded is chosen by the file's first bytes, among PNG, JPEG, GIF, WebP and BMP
// only; and within its kind's bound by the size the header declares: 24 megapixels for
// attachments, 4,096 a side for avatars and emoji.
TEST(ChatImages, DecodingRefusesDeclaredGiantsAndNonPictures) {
  const QImage small = solid(64, 32);
  // 25 megapixels (a small file): Qt alone would decode it, into 100 MB.
  QImage mono(5000, 5000, QImage::Format_Mono);
  mono.fill(0);
  const QByteArray gif = QByteArray::fromHex(
      "47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
  const NetImageKind ATT = NET_IMAGE_ATTACHMENT, SMALL = NET_IMAGE_SMALL;
  struct Case {
    const char *name;
    QByteArray bytes;
    NetImageKind kind;
    bool picture;
  } cases[] = {
      {"a PNG", encoded(small, "PNG"), ATT, true},
      {"a JPEG", encoded(small, "JPEG"), ATT, true},
      {"a GIF", gif, ATT, true},
      {"a WebP", encoded(small, "WEBP"), ATT, true},
      {"a BMP", encoded(small, "BMP"), ATT, true},
      {"a TIFF", encoded(small, "TIFF"), ATT, false},
      {"an ICNS", encoded(small, "ICNS"), ATT, false},
      {"a WBMP", encoded(small, "WBMP"), ATT, false},
      {"an ICO", encoded(small, "ICO"), ATT, false},
      {"a TGA", tga(), ATT, false},
      {"30000 x 30000 declared", png_declaring(30000, 30000), ATT, false},
      {"8193 x 8192 declared", png_declaring(8193, 8192), ATT, false},
      {"a 5000 x 5000 PNG", encoded(mono, "PNG"), ATT, false},
      {"5000 x 8 as an attachment", encoded(solid(5000, 8), "PNG"), ATT, true},
      {"5000 x 8 as an avatar", encoded(solid(5000, 8), "PNG"), SMALL, false},
      {"4096 x 8 as an avatar", encoded(solid(4096, 8), "PNG"), SMALL, true},
      {"an HTML page", "<html>not found</html>", ATT, false},
      {"nothing", QByteArray(), ATT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.isEmpty() && strcmp(c.name, "nothing")) << "Qt's image plugins are missing";
    EXPECT_EQ(!net_decode_image(c.bytes, c.kind).isNull(), c.picture);
  }
}
