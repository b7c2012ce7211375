// Development server: what another local user or a member can do to it. Connections that
// never finish their head or sit idle, bodies refused on their head, upload URLs that cannot
// be guessed and never serve a page, frames that are too large or kept, the cost and the
// count of sign-in attempts. Driven with raw sockets over loopback; a second loopback
// address (127.0.0.2) stands in for another peer.
#include "devserver.h"
#include "testutil.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

using GuardServer = std::unique_ptr<DevServer, decltype(&ds_stop)>;

// Starts a separate server for each test, with limits suited to it, and talks to it mostly in
// hand-written HTTP over raw sockets. Separate servers matter because connection caps, failed
// sign-in counts and recorded frames live in the server and would leak between tests. A request is
// built as bytes, sent on a connection that gathers whatever comes back, and the first complete
// reply is cut out and parsed; a status of 0 means no reply came. The smart pointer stops the
// server at the end of the test, after the sockets declared later have gone.
GuardServer guard_server(DsOptions o) {
  o.seed_demo = false;
  return GuardServer(ds_start(o), &ds_stop);
}

// One TCP connection to the server, from the given loopback address, keeping all it hears.
struct Raw {
  QTcpSocket sock;
  QByteArray got;
  // Set when an open connection ends and also when one could not be made, so a wait on it finishes
  // either way.
  bool closed = false;

  explicit Raw(DevServer *ds, const char *from = "127.0.0.1") {
    // The handlers hold this object's address, so it must stay where it was built; the tests that
    // keep several hold them by pointer.
    QObject::connect(&sock, &QTcpSocket::readyRead, [this] { got += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::disconnected, [this] { closed = true; });
    QObject::connect(&sock, &QTcpSocket::errorOccurred, [this] {
      // A connection that fails to open never emits disconnected, so this is what ends the wait.
      // Errors that leave the socket connected are ignored.
      if (sock.state() == QAbstractSocket::UnconnectedState) closed = true;
    });
    // Binding before connecting fixes the source address, which is how the server tells one peer
    // from another. No port is given, so the system picks a free one.
    sock.bind(QHostAddress(QString::fromLatin1(from)));
    sock.connectToHost(QHostAddress::LocalHost, ds_port(ds));
  }
  // May be called straight after construction: the socket buffers what is written until the
  // connection is up.
  void send(const QByteArray &bytes) { sock.write(bytes); }
  // Runs the event loop while waiting, so timers and the other sockets of the test go on working.
  bool wait_closed(int ms = 10000) { return QTest::qWaitFor([this] { return closed; }, ms); }
  // The first whole reply (head and its Content-Length body); empty when none came.
  QByteArray reply(int ms = 10000) {
    QByteArray out;
    (void)QTest::qWaitFor(
        [&] {
          const qsizetype end = got.indexOf("\r\n\r\n");
          // The head is still incomplete. A closed connection ends the wait here with the result
          // left empty, instead of using up the whole timeout.
          if (end < 0) return closed;
          const QRegularExpressionMatch m =
              QRegularExpression("(?i)content-length: *(\\d+)").match(QString::fromLatin1(got.left(end)));
          // A head without a Content-Length is taken to have no body.
          const qsizetype len = m.hasMatch() ? m.captured(1).toLongLong() : 0;
          // With the blank line found at 120 and a length of 30, the reply is whole at 120 + 4 +
          // 30 = 154 bytes.
          if (got.size() < end + 4 + len) return closed;
          // The buffer is not trimmed, so a second call on the same connection returns this same
          // first reply again.
          out = got.left(end + 4 + len);
          return true;
        },
        ms);
    return out;
  }
};

// "HTTP/1.1 " is nine characters, so in "HTTP/1.1 404 Not Found" the three from position 9 are
// 404. An empty reply gives 0, which tests use for "closed without an answer".
int raw_status(const QByteArray &reply) {
  return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

QByteArray raw_body(const QByteArray &reply) {
  return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}

// Header names match in any case. Lines are split at the line feed, and trimming removes the
// carriage return left behind. A header that is absent gives an empty value.
QByteArray raw_header(const QByteArray &reply, const QByteArray &name) {
  for (const QByteArray &line : reply.left(reply.indexOf("\r\n\r\n")).split('\n'))
    if (line.toLower().startsWith(name.toLower() + ":"))
      return line.mid(name.size() + 1).trimmed();
  return {};
}

// A POST carries a Content-Length even when its body is empty, and the type is used only when that
// header is written. No Connection header is sent, so under HTTP/1.1 the connection may stay open
// after the reply.
QByteArray raw_request(const char *method, const QByteArray &path, const QByteArray &body = {},
                       const QString &token = {}, const QByteArray &type = "application/json") {
  QByteArray r = QByteArray(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.isEmpty()) r += "Authorization: Bearer " + token.toLatin1() + "\r\n";
  if (!body.isEmpty() || QByteArray(method) == "POST")
    r += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\n";
  return r + "\r\n" + body;
}

// One request on a connection of its own; the whole reply, empty when the connection
// closed without one.
QByteArray raw_once(DevServer *ds, const QByteArray &request, const char *from = "127.0.0.1") {
  // The connection is local, so it is dropped on return and does not go on holding one of the
  // peer's places.
  Raw c(ds, from);
  c.send(request);
  return c.reply();
}

QByteArray login_body(const QString &name, const QString &password) {
  return QJsonDocument(QJsonObject{{"username", name}, {"password", password}})
      .toJson(QJsonDocument::Compact);
}

// Gives the HTTP status of one attempt on a fresh connection, or 0 when no reply came.
int login(DevServer *ds, const QString &name, const QString &password,
          const char *from = "127.0.0.1") {
  return raw_status(
      raw_once(ds, raw_request("POST", "/api/auth/login", login_body(name, password)), from));
}

}  // namespace

// ---- connections -----------------------------------------------------------------------

TEST(DevServerGuard, UnfinishedHeadsAndIdleConnectionsAreClosed) {
  DsOptions o;
  // Both limits are far below the ten seconds that wait_closed allows, so a connection the server
  // fails to close shows up clearly.
  o.head_timeout_ms = 300;
  o.idle_timeout_ms = 600;
  GuardServer ds = guard_server(o);
  ASSERT_TRUE(ds);

  Raw silent(ds.get());  // says nothing at all

  Raw slow(ds.get());  // a head that keeps coming, one byte at a time, and never ends
  // There is no blank line, so the head stays unfinished whatever is added to the padding header.
  slow.send("GET /static/emojis.json HTTP/1.1\r\nX-Pad: ");
  QTimer drip;
  QObject::connect(&drip, &QTimer::timeout, [&] {
    if (!slow.closed) slow.send("a");
  });
  // A byte every 50 ms comes well inside the 300 ms limit. A limit that started afresh with each
  // byte would never run out, so this checks that it covers the head as a whole.
  drip.start(50);

  Raw idle(ds.get());  // served once, then quiet on a kept-alive connection
  idle.send(raw_request("GET", "/static/emojis.json"));
  // Waiting for the reply makes sure this connection is past its head and closes for being idle.
  EXPECT_EQ(raw_status(idle.reply()), 200);

  Raw body(ds.get());  // a body that stops coming
  // Promises 100 bytes and sends six, so the head is complete and only the body is missing.
  body.send("POST /api/auth/login HTTP/1.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 100\r\n\r\n{\"user");

  // The drip timer keeps firing during these waits, so the slow head is still growing when the
  // server cuts it off.
  for (Raw *c : {&silent, &slow, &idle, &body}) EXPECT_TRUE(c->wait_closed());
  drip.stop();
  EXPECT_LT(slow.got.size(), 1);  // closed, not answered
  // A new, well-formed request is still served after all four were closed.
  EXPECT_EQ(raw_status(raw_once(ds.get(), raw_request("GET", "/static/emojis.json"))), 200);
}

TEST(DevServerGuard, ConnectionsPerPeerAreCapped) {
  DsOptions o;
  o.max_peer_connections = 4;
  GuardServer ds = guard_server(o);
  ASSERT_TRUE(ds);
  ds_add_user(ds.get(), "capped", "password-1", "Capped");
  const QByteArray get = raw_request("GET", "/static/emojis.json");

  // Four kept-alive connections, each served once so the server surely holds it.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    // Held by pointer, since the socket handlers must not lose the object they refer to.
    held.push_back(std::make_unique<Raw>(ds.get()));
    held.back()->send(get);
    // A reply proves that the server has accepted and counted this connection before the next one
    // is opened.
    ASSERT_EQ(raw_status(held.back()->reply()), 200);
  }
  Raw fifth(ds.get());
  fifth.send(get);
  EXPECT_TRUE(fifth.wait_closed());
  // The connection over the cap is closed without a single byte, not answered with an error
  // status.
  EXPECT_TRUE(fifth.got.isEmpty());
  EXPECT_EQ(raw_status(raw_once(ds.get(), get, "127.0.0.2")), 200);  // another peer

  // A connection that goes frees its place; so do WebSocket links, which count too.
  held.clear();
  // The server learns of the closed sockets only after a moment, so the request is repeated until
  // it gets through; refused tries read as 0.
  EXPECT_TRUE(QTest::qWaitFor([&] { return raw_status(raw_once(ds.get(), get)) == 200; }, 10000));
  const QString url = QString("ws://127.0.0.1:%1/ws?token=%2")
                          .arg(ds_port(ds.get()))
                          .arg(ds_token_for(ds.get(), "capped"));
  std::vector<std::unique_ptr<QWebSocket>> links;
  for (int i = 0; i < 4; ++i) {
    links.push_back(std::make_unique<QWebSocket>());
    QWebSocket *ws = links.back().get();
    ws->open(QUrl(url));
    // Each link must be fully open before the next, so that all four hold a place when the request
    // below is made.
    ASSERT_TRUE(QTest::qWaitFor([ws] { return ws->state() == QAbstractSocket::ConnectedState; }));
  }
  // Four WebSocket links fill the cap just as four HTTP connections did, so this request is closed
  // unanswered.
  EXPECT_EQ(raw_status(raw_once(ds.get(), get)), 0);
  for (auto &ws : links) ws->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return raw_status(raw_once(ds.get(), get)) == 200; }, 10000));
}

// ---- bodies ------------------------------------------------------------------------------

// A body is refused on its head: the reply comes before a byte of it was sent.
TEST(DevServerGuard, BodiesAreRefusedOnTheirHead) {
  GuardServer ds = guard_server(DsOptions());
  ASSERT_TRUE(ds);
  ds_add_user(ds.get(), "sender", "password-1", "Sender");
  const QString token = ds_token_for(ds.get(), "sender");
  const struct {
    const char *what, *path;
    QString token;
    // Only announced in the head, never sent: 20 << 20 is 20,971,520 bytes, or 20 MiB.
    qint64 length;
    bool expect_continue;
    int status;
  } cases[] = {
      {"upload without a token", "/api/upload", "", 20 << 20, false, 401},
      {"upload with a stale token", "/api/upload", "not-a-token", 20 << 20, false, 401},
      {"avatar without a token", "/api/profile/avatar", "", 5 << 20, false, 401},
      {"unknown route", "/api/nothing", token, 5 << 20, false, 404},
      {"profile far over its size", "/api/profile", token, 10 << 20, true, 413},
      {"sign-in far over its size", "/api/auth/login", "", 10 << 20, true, 413},
      {"upload over the limit", "/api/upload", token, 30 << 20, true, 413},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(ds.get());
    QByteArray head = QByteArray("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Content-Type: multipart/form-data; boundary=x\r\n" +
                      "Content-Length: " + QByteArray::number(c.length) + "\r\n";
    if (!c.token.isEmpty()) head += "Authorization: Bearer " + c.token.toLatin1() + "\r\n";
    // A client sending this header waits for leave to send its body. The first reply must then be
    // the final 413; an interim 100 would be returned by reply() and fail the check.
    if (c.expect_continue) head += "Expect: 100-continue\r\n";
    // The blank line ends the head and nothing follows it, so the answer can rest on the head
    // alone.
    r.send(head + "\r\n");
    const QByteArray reply = r.reply();
    EXPECT_EQ(raw_status(reply), c.status) << reply.left(200).toStdString();
    EXPECT_FALSE(QJsonDocument::fromJson(raw_body(reply)).object().value("error").toString().isEmpty());
    // The connection has to end as well, because the announced body never came and later bytes
    // could not be told from it.
    EXPECT_TRUE(r.wait_closed());
  }
}

// ---- uploads -----------------------------------------------------------------------------

TEST(DevServerGuard, UploadsHaveUnguessableUrlsAndNeverServeAsPages) {
  GuardServer ds = guard_server(DsOptions());
  ASSERT_TRUE(ds);
  ds_add_user(ds.get(), "uploader", "password-1", "Uploader");
  const QString token = ds_token_for(ds.get(), "uploader");
  const QByteArray boundary = "b0undary";
  // Posts one file as a multipart form and returns the URL from the reply. If the upload fails,
  // the check records it and the URL comes back empty.
  auto upload = [&](const QByteArray &name, const QByteArray &mime, const QByteArray &data) {
    const QByteArray form = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                            name + "\"\r\nContent-Type: " + mime + "\r\n\r\n" + data + "\r\n--" +
                            boundary + "--\r\n";
    const QByteArray reply = raw_once(
        ds.get(), raw_request("POST", "/api/upload", form, token,
                              "multipart/form-data; boundary=" + boundary));
    EXPECT_EQ(raw_status(reply), 200);
    return QJsonDocument::fromJson(raw_body(reply))
        .object()
        .value("attachment")
        .toObject()
        .value("url")
        .toString();
  };
  const QByteArray png = test_png(QImage(4, 4, QImage::Format_RGB32));
  // The picture flag follows the declared type, not the content: the HTML named "fake.png" is
  // treated as a picture, while SVG is not, since it can carry script.
  const struct {
    QByteArray name, mime, data;
    bool picture;
  } cases[] = {
      {"page.html", "text/html", "<html><script>alert(document.cookie)</script></html>", false},
      {"shot.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>", false},
      {"notes.txt", "text/plain", "plain", false},
      {"shot.png", "image/png", png, true},
      {"fake.png", "image/png", "<html><script>1</script></html>", true},
  };
  QStringList folders;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString url = upload(c.name, c.mime, c.data);
    // The folder must be exactly 32 lowercase hex digits, followed by a single file name with no
    // further slash.
    const QRegularExpressionMatch m =
        QRegularExpression("^/uploads/([0-9a-f]{32})/[^/]+$").match(url);
    EXPECT_TRUE(m.hasMatch()) << url.toStdString();
    folders << m.captured(1);
    // Fetched without a token: whoever knows the URL can read the file, which is why the folder
    // must be hard to guess.
    const QByteArray got = raw_once(ds.get(), raw_request("GET", url.toLatin1()));
    EXPECT_EQ(raw_status(got), 200);
    EXPECT_EQ(raw_body(got), c.data);
    EXPECT_EQ(raw_header(got, "Content-Type"), c.mime);
    // Tells browsers to keep to the declared type. For "fake.png" this is what stops the HTML
    // inside from being shown as a page.
    EXPECT_EQ(raw_header(got, "X-Content-Type-Options"), "nosniff");
    // Files that are not pictures must be offered as downloads. For pictures the header is absent,
    // which raw_header returns as empty.
    EXPECT_EQ(raw_header(got, "Content-Disposition"), c.picture ? "" : "attachment");
  }
  folders.removeDuplicates();
  // Five uploads must give five different folders, even though they come from the same user.
  EXPECT_EQ(folders.size(), 5);
}

// ---- frames ------------------------------------------------------------------------------

TEST(DevServerGuard, LargeFramesEndTheLinkAndNoFrameIsKept) {
  GuardServer ds = guard_server(DsOptions());  // as the executable runs it
  ASSERT_TRUE(ds);
  const int64_t uid = ds_add_user(ds.get(), "framer", "password-1", "Framer");
  const QString url = QString("ws://127.0.0.1:%1/ws?token=%2")
                          .arg(ds_port(ds.get()))
                          .arg(ds_token_for(ds.get(), "framer"));
  // Returns whether the link came up in time, so each caller can assert on it.
  auto open = [&](QWebSocket *ws) {
    ws->open(QUrl(url));
    return QTest::qWaitFor([ws] { return ws->state() == QAbstractSocket::ConnectedState; });
  };
  QWebSocket small, big;
  ASSERT_TRUE(open(&small));
  ASSERT_TRUE(open(&big));

  // 200 * 1024 is 204,800 characters: large, but within what a link may send.
  const QString pad(200 * 1024, 'x');
  for (int i = 0; i < 3; ++i)
    small.sendTextMessage(QString(R"({"type":"ring_pref","enabled":true,"pad":"%1"})").arg(pad));
  // 2 << 20 is 2,097,152 characters of padding, which puts this frame over the limit.
  big.sendTextMessage(QString(R"({"type":"ring_pref","pad":"%1"})").arg(QString(2 << 20, 'y')));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return big.state() == QAbstractSocket::UnconnectedState; }, 10000));
  // The server gives the reason as a proper close code instead of just dropping the connection.
  EXPECT_EQ(big.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
  // Both links belong to the same user, so the count falls from two to one when only the large
  // sender is cut off.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ds_link_count(ds.get(), uid) == 1; }));
  EXPECT_EQ(small.state(), QAbstractSocket::ConnectedState);
  // Nothing was recorded although frames were sent, because recording is off unless the options
  // ask for it.
  EXPECT_TRUE(ds_received_frames(ds.get()).isEmpty());

  // Where tests ask for a record, it keeps a bounded part of each text.
  DsOptions rec;
  rec.record_frames = true;
  GuardServer recorded = guard_server(rec);
  // The second server has accounts of its own, so the user is added again here.
  ds_add_user(recorded.get(), "framer", "password-1", "Framer");
  QWebSocket link;
  link.open(QUrl(QString("ws://127.0.0.1:%1/ws?token=%2")
                     .arg(ds_port(recorded.get()))
                     .arg(ds_token_for(recorded.get(), "framer"))));
  ASSERT_TRUE(QTest::qWaitFor([&] { return link.state() == QAbstractSocket::ConnectedState; }));
  link.sendTextMessage(QString(R"({"type":"ring_pref","enabled":true,"pad":"%1"})").arg(pad));
  QList<QJsonObject> frames;
  // The assignment inside the condition keeps the very list that ended the wait, ready for the
  // checks below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(frames = ds_received_frames(recorded.get())).isEmpty(); }));
  EXPECT_EQ(frames[0].value("type").toString(), "ring_pref");
  // The 204,800 characters sent are cut to 65,536, while the short "type" is kept whole.
  EXPECT_EQ(frames[0].value("pad").toString().size(), 64 * 1024);
}

// ---- sign-in -----------------------------------------------------------------------------

// Every attempt costs one hash, whether the name exists or not, and the hashes run off the
// server thread: while one is held up, the server goes on answering.
TEST(DevServerGuard, EverySignInCostsOneHashOffTheServerThread) {
  // These are declared before the server because its hook refers to them; being destroyed in
  // reverse order, they outlive it. They are atomic because the hook runs on another thread than
  // the test.
  std::atomic<int> hashes{0};
  std::atomic<bool> hold{false};
  QSemaphore gate;
  DsOptions o;
  o.password_hash_hook = [&] {
    hashes++;
    // The semaphore starts empty, so a held hash waits here until the test releases it. The 30
    // second limit keeps a failed test from hanging for good.
    if (hold) (void)gate.tryAcquire(1, 30000);
  };
  GuardServer ds = guard_server(o);
  ASSERT_TRUE(ds);
  ds_add_user(ds.get(), "hashed", "password-1", "Hashed");
  const struct {
    const char *name, *password;
    int status;
  } cases[] = {
      {"nobody-here", "password-1", 401},
      {"hashed", "wrong-password", 401},
      {"hashed", "password-1", 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so hashes made earlier, such as any for adding the user, are not
    // counted.
    const int before = hashes;
    EXPECT_EQ(login(ds.get(), c.name, c.password), c.status);
    // One hash for an unknown name as well, so the cost of an attempt does not reveal whether the
    // account exists.
    EXPECT_EQ(hashes - before, 1);
  }

  // Must be set before the request is sent, or its hash could run through without stopping.
  hold = true;
  const int before = hashes;
  Raw held(ds.get());
  held.send(raw_request("POST", "/api/auth/login", login_body("hashed", "password-1")));
  // Waits until the hash has begun and is stuck in the hook; only then does the next request show
  // that the server is still free.
  ASSERT_TRUE(QTest::qWaitFor([&] { return hashes > before; }));
  const QByteArray other = raw_once(ds.get(), raw_request("GET", "/static/emojis.json"));
  // Releases the hash before checking anything, so the sign-in can finish whatever the other reply
  // was.
  gate.release();
  hold = false;
  EXPECT_EQ(raw_status(other), 200);
  EXPECT_EQ(raw_status(held.reply()), 200);
}

// Failed sign-ins are counted per user name and per peer; successful ones never are.
TEST(DevServerGuard, FailedSignInsAreLimitedPerUserAndPerPeer) {
  DsOptions o;
  // The per-user limit is the lower one, so a name can be locked while its peer still has tries
  // left.
  o.login_failures_per_user = 3;
  o.login_failures_per_peer = 5;
  GuardServer ds = guard_server(o);
  ASSERT_TRUE(ds);
  for (const char *name : {"victim", "regular", "third"})
    ds_add_user(ds.get(), name, QString("pw-%1-ok").arg(name), name);

  // The order matters, as counts build up from row to row. The first peer's failures are two for
  // "victim", then "ghost", "regular" and "third", which makes five. The 429 for "victim" is not
  // among them: if it were, "peer guess 5" would already be refused. The four good sign-ins by
  // "regular" add nothing either. The last row passes because "third" has failed once and the
  // second peer once.
  const struct {
    const char *what, *name, *password, *from;
    int status;
  } steps[] = {
      {"guess 1", "victim", "guess-1", "127.0.0.1", 401},
      {"guess 2", "VICTIM", "guess-2", "127.0.0.1", 401},
      {"guess 3 from elsewhere", "victim", "guess-3", "127.0.0.2", 401},
      {"the right password, too late", "victim", "pw-victim-ok", "127.0.0.1", 429},
      {"still, from another peer", "victim", "pw-victim-ok", "127.0.0.2", 429},
      {"an unknown name is limited alike", "ghost", "guess", "127.0.0.1", 401},
      {"another user is not held up", "regular", "pw-regular-ok", "127.0.0.1", 200},
      {"nor are repeated sign-ins", "regular", "pw-regular-ok", "127.0.0.1", 200},
      {"nor are repeated sign-ins", "regular", "pw-regular-ok", "127.0.0.1", 200},
      {"nor are repeated sign-ins", "regular", "pw-regular-ok", "127.0.0.1", 200},
      {"peer guess 4", "regular", "guess-4", "127.0.0.1", 401},
      {"peer guess 5", "third", "guess-5", "127.0.0.1", 401},
      {"this peer is out of tries", "third", "pw-third-ok", "127.0.0.1", 429},
      {"another peer is not", "third", "pw-third-ok", "127.0.0.2", 200},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    // Each step uses a new connection, so the limits have to follow the address and the user name
    // rather than the connection.
    const QByteArray reply = raw_once(
        ds.get(), raw_request("POST", "/api/auth/login", login_body(s.name, s.password)), s.from);
    EXPECT_EQ(raw_status(reply), s.status);
    if (s.status == 429) {
      EXPECT_FALSE(
          QJsonDocument::fromJson(raw_body(reply)).object().value("error").toString().isEmpty());
    }
  }
}
