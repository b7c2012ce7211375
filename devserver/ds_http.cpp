// HTTP side of the development server: a small HTTP/1.1 request parser on
// accepted TCP sockets (Content-Length bodies, keep-alive, "Expect:
// 100-continue"), the connection limits and deadlines, bodies refused by their head
// (unauthorised or too large: read and dropped before the reply, never kept), the
// hand-over of WebSocket upgrades to the WebSocket server, and the JSON API routes.
#include "ds_internal.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocketServer>
#include <cstdio>
#include <ctime>

// The pump peeks at most this many bytes, so the blank line ending a head must lie wholly within
// the first 65536; a full peek without it is answered with 431.
static const qsizetype MAX_HEAD = 64 * 1024;
static const qint64 FORM_SLACK = 1024 * 1024;  // room for an upload's form around the file
// Largest bodies by route; a body up to SMALL_BODY is read whatever the route.
static const qint64 SMALL_BODY = 64 * 1024;
// Base64 turns 3 bytes into 4, so 8 MiB of picture becomes about 10.7 MiB of text, which leaves
// over 1 MiB for the rest of the body.
static const qint64 AVATAR_BODY = 12 * 1024 * 1024;  // 8 MiB of picture as a data URL
// By the same sum, 1 MiB of picture is about 1.34 MiB of base64.
static const qint64 EMOJI_BODY = 2 * 1024 * 1024;    // 1 MiB of picture as a data URL
static const qint64 REMOVE_BG_BODY = 6 * 1024 * 1024;
// A refused body is read and thrown away so the client gets to see the reply;
// beyond this (an authorised request) or UNAUTH_DRAIN (any other), the connection is
// simply closed.
static const qint64 MAX_DRAIN = qint64(1) << 30;
// Applies to whatever ds_admit refuses, so also to an unknown path or a wrong method, not just to
// a missing sign-in.
static const qint64 UNAUTH_DRAIN = 1024 * 1024;
// Bytes of a refused body still to be skipped. Like the other names here it is a dynamic property
// on the socket, so the state goes when the socket does, and an unset one reads as 0 or false.
static const char *DRAIN_LEFT = "ds_drain_left";
// The finished reply, status line and all, held until DRAIN_LEFT has come down to 0.
static const char *DRAIN_REPLY = "ds_drain_reply";
// Counts head, blank line and body together. That it is set at all also tells the pump that this
// request has passed admission and has had its "100 Continue".
static const char *WAIT_FOR = "ds_wait_for";  // bytes of the request still on its way in
static const char *BUSY = "ds_busy";          // a deferred reply is being made
static const char *CLOCK = "ds_clock";        // the connection's deadline timer
static const char *IN_HEAD = "ds_in_head";    // the deadline running is the head's

// ---- replies -------------------------------------------------------------------

DsReply ds_json(int status, const QJsonObject &o) {
  return {status, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact)};
}

DsReply ds_err(int status, const QString &text) {
  return ds_json(status, {{"error", text}});
}

// A status not listed gets the phrase "Status"; clients go by the number, so a new code works
// without an entry here.
static QByteArray ds_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The headers field is copied in as it stands, so each line a handler puts there must carry its
// own CRLF. Content-Length is what tells a keep-alive client where this reply ends and the next
// begins.
QByteArray ds_reply_bytes(const DsReply &r, bool close) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + ds_reason(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  out += r.headers;
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  out += r.body;
  return out;
}

static void ds_write_reply(QTcpSocket *sock, const DsReply &r, bool close) {
  sock->write(ds_reply_bytes(r, close));
  // disconnectFromHost sends what is still buffered before it closes; abort here would throw the
  // reply away.
  if (close) sock->disconnectFromHost();
}

// ---- request parsing -------------------------------------------------------------

// Parses the head (without its blank line). False on a malformed head.
static bool ds_parse_head(const QByteArray &head, DsRequest *req) {
  const QList<QByteArray> lines = head.split('\n');
  // The split is on single spaces and must give exactly three parts, so a doubled space makes an
  // empty fourth part and the head is refused.
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return false;
  req->method = QString::fromLatin1(first[0]);
  req->version = QString::fromLatin1(first[2]);
  const QByteArray target = first[1];
  // "/api/dms/7/messages?limit=20" becomes the path "/api/dms/7/messages" and the query
  // "limit=20". Neither is percent-decoded here; routes are compared with the path as sent.
  const qsizetype q = target.indexOf('?');
  req->path = QString::fromUtf8(q < 0 ? target : target.left(q));
  req->query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
  if (!req->path.startsWith('/')) return false;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    const qsizetype colon = line.indexOf(':');
    // Covers both a line without a colon (-1) and one with an empty name (0).
    if (colon <= 0) return false;
    // Names are stored in lower case, so lookups elsewhere must use lower-case names too.
    req->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  return true;
}

// HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it asks
// for close.
static bool ds_wants_close(const DsRequest &req) {
  const QByteArray c = req.headers.value("connection").toLower();
  if (req.version == "HTTP/1.0") return !c.contains("keep-alive");
  return c.contains("close");
}

// An upgrade to /ws carries its token in the query, not in an Authorization header. The result is
// empty when there is none.
static QString ds_query_token(const DsRequest &req) {
  return QUrlQuery(req.query).queryItemValue("token", QUrl::FullyDecoded);
}

// ---- deadlines -----------------------------------------------------------------------

// Arms the connection's one timer: the head's deadline runs from the head's first byte
// and is not moved by later bytes; the idle and body deadlines restart on every call.
static void ds_clock(DevServer *ds, QTcpSocket *sock, bool head) {
  // The timer is found by its object name among the socket's direct children, where ds_http_accept
  // put it.
  auto *t = sock->findChild<QTimer *>(CLOCK, Qt::FindDirectChildrenOnly);
  if (!t) return;
  if (head && sock->property(IN_HEAD).toBool() && t->isActive()) return;
  // Going from idle or body to head changes this flag, which lets the head deadline start afresh
  // once and then holds it in place.
  sock->setProperty(IN_HEAD, head);
  t->start(head ? ds->opt.head_timeout_ms : ds->opt.idle_timeout_ms);
}

// Used while the server itself is holding the reply back, so that a slow reply is not taken for a
// slow client. Clearing IN_HEAD gives the next head its full time.
static void ds_clock_stop(QTcpSocket *sock) {
  if (auto *t = sock->findChild<QTimer *>(CLOCK, Qt::FindDirectChildrenOnly)) t->stop();
  sock->setProperty(IN_HEAD, QVariant());
}

// Ends this code's interest in the socket without closing or deleting it. The disconnected handler
// that would have deleted it is gone afterwards, so the caller must see to its end.
void ds_http_detach(DevServer *ds, QTcpSocket *sock) {
  QObject::disconnect(sock, &QTcpSocket::readyRead, ds->ctx, nullptr);
  QObject::disconnect(sock, &QTcpSocket::disconnected, ds->ctx, nullptr);
  if (auto *t = sock->findChild<QTimer *>(CLOCK, Qt::FindDirectChildrenOnly)) t->stop();
  ds->http_sockets.removeAll(QPointer<QTcpSocket>(sock));
}

// Detaching comes first because abort can emit disconnected, whose handler would clean up a second
// time. The deletion is deferred since the call comes from a timer that is a child of the socket
// and still delivering its signal.
static void ds_http_drop(DevServer *ds, QTcpSocket *sock) {
  ds_http_detach(ds, sock);
  sock->abort();
  sock->deleteLater();
}

// ---- admission ---------------------------------------------------------------------------

// The largest body the request's route takes.
static qint64 ds_body_limit(DevServer *ds, const DsRequest &req) {
  // Caps the fixed limits below as well: with max_upload at 512 KiB this is 1.5 MiB, and an avatar
  // gets that instead of 12 MiB.
  const qint64 most = ds->opt.max_upload + FORM_SLACK;  // no body is larger than an upload
  if (req.path == "/api/upload" || req.path.startsWith("/test/")) return most;
  if (req.path == "/api/profile/avatar") return qMin(most, AVATAR_BODY);
  if (req.path == "/api/emojis") return qMin(most, EMOJI_BODY);
  if (req.path == "/api/emojis/remove-bg") return qMin(most, REMOVE_BG_BODY);
  // The pump asks only about bodies above SMALL_BODY, so for a route not named above this answer
  // means refusal.
  return SMALL_BODY;
}

// Declared ahead because ds_defer resumes the pump, and the pump calls ds_defer.
static void ds_http_pump(DevServer *ds, QTcpSocket *sock);

// False when a stall holds the reply back or trickles it out: the connection waits for it.
static bool ds_send_reply(DevServer *ds, QTcpSocket *sock, const DsRequest &req,
                          const DsReply &routed) {
  const bool close = ds_wants_close(req);
  const DsReply reply = ds_fault_reply(ds, req.path, routed);
  if (ds_stalled(ds, sock, req.path, ds_reply_bytes(reply, close), close)) {
    ds_clock_stop(sock);
    return false;
  }
  // The reply is built now and sent later. The deadline is stopped first, as it could otherwise
  // run out during a long delay and drop the connection.
  if (ds->opt.bootstrap_delay_ms > 0 && req.path == "/api/bootstrap") {
    ds_clock_stop(sock);
    QPointer<QTcpSocket> guard(sock);
    const QByteArray out = ds_reply_bytes(reply, close);
    const bool timing = ds->opt.timing;
    // With the socket as the timer's context, a socket deleted during the delay takes this call
    // with it.
    QTimer::singleShot(ds->opt.bootstrap_delay_ms, sock, [guard, out, close, timing] {
      if (!guard) return;
      guard->write(out);
      // Pushes the bytes towards the system before the time is printed, so the timing line does
      // not run ahead of the write.
      guard->flush();
      if (timing) ds_timing("bootstrap_sent");
      if (close) guard->disconnectFromHost();
    });
    return false;
  }
  ds_write_reply(sock, reply, close);
  if (ds->opt.timing && req.path == "/api/bootstrap") {
    sock->flush();
    ds_timing("bootstrap_sent");
  }
  return true;
}

// Makes the reply on a hashing thread and the server thread; the connection reads
// nothing more until it has been written.
static void ds_defer(DevServer *ds, QTcpSocket *sock, const DsRequest &req,
                     const std::shared_ptr<DsDeferred> &d) {
  // Bytes may keep arriving while the hash is made, and readyRead with them; this flag makes the
  // pump return without touching them, which keeps replies in request order.
  sock->setProperty(BUSY, true);
  ds_clock_stop(sock);
  DsRequest head = req;
  // Sending the reply needs only the path, version and headers; the job has captured what it wants
  // from the body, so a copy need not be kept through the wait.
  head.body.clear();
  // The client may leave while the hash is running and the socket be deleted; the guard then reads
  // as null.
  QPointer<QTcpSocket> guard(sock);
  QObject *ctx = ds->ctx;
  ds_hash_run(ds, [ds, ctx, guard, head, d] {
    const QByteArray result = d->work();
    // Posts the second half to the thread ctx lives in, so finish may use the server's state while
    // work may use only what it captured.
    QMetaObject::invokeMethod(ctx, [ds, guard, head, d, result] {
      const DsReply reply = d->finish(result);  // also when the client has gone
      if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
      // Must be cleared before the pump is called, or the pump would return at once.
      guard->setProperty(BUSY, QVariant());
      // Requests that arrived during the wait have already had their readyRead, so nothing else
      // would start them.
      if (ds_send_reply(ds, guard, head, reply)) ds_http_pump(ds, guard);
    });
  });
}

// Serves every complete request waiting on the socket. The bytes of a
// WebSocket upgrade are left unread for QWebSocketServer.
static void ds_http_pump(DevServer *ds, QTcpSocket *sock) {
  while (sock->state() == QAbstractSocket::ConnectedState && sock->bytesAvailable() > 0) {
    if (sock->property(BUSY).toBool()) return;
    // Taking no more than is left keeps the count exact: with 300000 bytes left and 65536
    // buffered, 234464 remain for the next readyRead.
    if (const qint64 left = sock->property(DRAIN_LEFT).toLongLong(); left > 0) {
      const qint64 now = left - sock->skip(qMin(left, sock->bytesAvailable()));
      sock->setProperty(DRAIN_LEFT, now);
      if (now == 0) {
        // The reply waits for the whole body because closing a TCP socket with unread data can
        // reset the connection, and the client could then lose the reply.
        sock->write(sock->property(DRAIN_REPLY).toByteArray());
        sock->disconnectFromHost();
      } else {
        // Every piece of the body restarts the idle deadline, so a slow but moving upload is not
        // cut off.
        ds_clock(ds, sock, false);
      }
      return;
    }
    // Saves parsing the head again for each packet of a long body. When nothing is awaited the
    // property reads as 0 and the check passes.
    if (sock->bytesAvailable() < sock->property(WAIT_FOR).toLongLong()) {
      ds_clock(ds, sock, false);  // the body is still coming
      return;
    }
    // Peeking leaves the head in the socket's buffer until the whole request is there, so a
    // request that is not yet complete can simply be looked at again later.
    const QByteArray peek = sock->peek(MAX_HEAD);
    const qsizetype end = peek.indexOf("\r\n\r\n");
    if (end < 0) {
      if (peek.size() >= MAX_HEAD)
        ds_write_reply(sock, ds_err(431, "Request head too large."), true);
      else
        ds_clock(ds, sock, true);
      return;
    }
    DsRequest req;
    req.peer = sock->peerAddress().toString();
    if (!ds_parse_head(peek.left(end), &req)) {
      ds_write_reply(sock, ds_err(400, "Malformed request."), true);
      return;
    }
    const bool upgrade = req.headers.value("upgrade").toLower().contains("websocket");
    if (upgrade && req.method == "GET" && req.path == "/ws") {
      const DsUser *u = ds_user_for_token(ds, ds_query_token(req));
      if (!u || u->disabled) {
        // Takes the head and its blank line (4 bytes) out of the buffer, so the socket does not
        // close with them unread.
        sock->read(end + 4);
        ds_write_reply(sock, ds_err(u ? 403 : 401, u ? "Account is disabled." : "Not signed in."),
                       true);
        return;
      }
      ds_http_detach(ds, sock);  // the WebSocket server's handshake deadline takes over
      // The WebSocket made from it does not delete it (ds_ws_accept sees to that); one
      // whose handshake fails is swept up once it has closed.
      ds->upgrading.append(sock);
      // From here the socket belongs to the WebSocket side, so the pump must return without
      // looking at it again.
      ds->wss->handleConnection(sock);
      return;
    }
    // Without a Content-Length the end of the body cannot be found, nor the start of the next
    // request, hence the close.
    if (req.headers.contains("transfer-encoding")) {
      ds_write_reply(sock, ds_err(411, "Send a Content-Length body."), true);
      return;
    }
    bool ok = true;
    // A request without the header counts as having no body, and bytes after its head are taken as
    // the next request.
    const QByteArray cl = req.headers.value("content-length", "0");
    const qlonglong len = cl.toLongLong(&ok);
    if (!ok || len < 0) {
      ds_write_reply(sock, ds_err(400, "Bad Content-Length."), true);
      return;
    }
    // A larger body is taken only by its route, from whoever the route lets in; the
    // refusal is settled on the head alone.
    if (len > SMALL_BODY && !sock->property(WAIT_FOR).isValid()) {
      // A status of 0 means the request may go ahead. This is asked once, on the first sight of
      // the head; later passes for the same body are let by through WAIT_FOR.
      DsReply refusal = ds_admit(ds, req);
      qint64 drain = UNAUTH_DRAIN;
      if (refusal.status == 0 && len > ds_body_limit(ds, req)) {
        refusal = ds_err(413, req.path == "/api/upload" ? "File too large."
                                                        : "Request body too large.");
        // The route let this client in and only the size is wrong, so up to 1 GiB is read off to
        // get the 413 across.
        drain = MAX_DRAIN;
      }
      if (refusal.status != 0) {
        // A client waiting for "100 Continue" has not sent the body yet.
        if (len > drain || req.headers.value("expect").toLower() == "100-continue") {
          ds_write_reply(sock, refusal, true);
          return;
        }
        // With the head gone, the next bytes are the body, which is what the drain branch at the
        // top of the loop expects.
        sock->read(end + 4);
        sock->setProperty(DRAIN_LEFT, qint64(len));
        sock->setProperty(DRAIN_REPLY, ds_reply_bytes(refusal, true));
        // Part of the body may already be buffered and its readyRead past, so the loop goes round
        // at once to skip it.
        continue;
      }
    }
    // For a head of 200 bytes and a body of 5000, 5204 bytes must be buffered: the head, the 4 of
    // its blank line, and the body.
    if (sock->bytesAvailable() < end + 4 + len) {  // wait for the rest of the body
      if (req.headers.value("expect").toLower() == "100-continue" &&
          !sock->property(WAIT_FOR).isValid())
        sock->write("HTTP/1.1 100 Continue\r\n\r\n");
      // Set after the check above, so "100 Continue" goes out once for a request, however many
      // packets its body takes.
      sock->setProperty(WAIT_FOR, qint64(end + 4 + len));
      ds_clock(ds, sock, false);
      return;
    }
    // Left set, this would make the next request wait for as many bytes as this one had, and skip
    // its admission check.
    sock->setProperty(WAIT_FOR, QVariant());
    sock->read(end + 4);
    // Reads exactly the body, so that a request sent right behind it stays buffered for the next
    // turn of the loop.
    req.body = sock->read(len);
    const bool history = req.path.endsWith("/messages") && req.method == "GET";
    if (ds->opt.timing && history) ds_timing("history_received");
    if (ds->opt.timing && req.path == "/api/bootstrap") ds_timing("bootstrap_received");
    const DsReply reply = ds_route(ds, req);
    // The loop ends here for now; ds_defer starts the pump again once the reply has been sent.
    if (reply.deferred) return ds_defer(ds, sock, req, reply.deferred);
    if (!ds_send_reply(ds, sock, req, reply)) return;
  }
  if (sock->state() == QAbstractSocket::ConnectedState && !sock->property(BUSY).toBool() &&
      sock->bytesAvailable() == 0)
    ds_clock(ds, sock, false);  // idle until the next request begins
}

// Prints for example "ds-timing bootstrap_sent 12000000345" for 12 s and 345 ns. The monotonic
// clock is not moved by changes to the time of day, and the flush matters when stdout is a pipe,
// where lines would otherwise sit in the buffer.
void ds_timing(const char *what) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::printf("ds-timing %s %lld\n", what, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  std::fflush(stdout);
}

// Takes over a newly accepted socket, counts it, starts its deadline and connects it to the pump.
// A connection over either limit is cut without an HTTP reply and before it is counted, so it
// needs no uncounting.
void ds_http_accept(DevServer *ds, QTcpSocket *sock) {
  const QString peer = sock->peerAddress().toString();
  if (ds->connections >= ds->opt.max_connections ||
      ds->peer_connections.value(peer) >= ds->opt.max_peer_connections) {
    sock->abort();
    sock->deleteLater();
    return;
  }
  // Each new connection sweeps the list of sockets handed to the WebSocket server: entries already
  // deleted are forgotten, closed ones are deleted, open ones stay.
  ds->upgrading.removeIf([](const QPointer<QTcpSocket> &s) {
    if (s && s->state() != QAbstractSocket::UnconnectedState) return false;
    if (s) s->deleteLater();
    return true;
  });
  // Counted until the socket goes, also after it has become a WebSocket. The count hangs on
  // a child of the socket, as the WebSocket server drops the socket's own connections.
  ds->connections++;
  ds->peer_connections[peer]++;
  auto *ticket = new QObject(sock);
  // The socket deletes its children when it is destroyed, which fires this whichever way the
  // connection ended.
  QObject::connect(ticket, &QObject::destroyed, ds->count_ctx, [ds, peer] {
    ds->connections--;
    // Dropping the entry at zero keeps the map from growing with every address that ever
    // connected.
    if (--ds->peer_connections[peer] <= 0) ds->peer_connections.remove(peer);
  });
  auto *clock = new QTimer(sock);
  clock->setObjectName(CLOCK);
  clock->setSingleShot(true);
  // The bare socket pointer holds here because the timer is its child and cannot outlive it.
  QObject::connect(clock, &QTimer::timeout, ds->ctx, [ds, sock] { ds_http_drop(ds, sock); });
  ds->http_sockets.append(sock);
  QObject::connect(sock, &QTcpSocket::readyRead, ds->ctx, [ds, sock] { ds_http_pump(ds, sock); });
  QObject::connect(sock, &QTcpSocket::disconnected, ds->ctx, [ds, sock] {
    ds->http_sockets.removeAll(QPointer<QTcpSocket>(sock));
    sock->deleteLater();
  });
  ds_clock(ds, sock, true);  // the first head is due from the start
  // Bytes that came in before readyRead was connected raised no call to the pump, so they are
  // looked at now.
  if (sock->bytesAvailable() > 0) ds_http_pump(ds, sock);
}

// ---- route handlers ----------------------------------------------------------------

bool ds_body(const DsRequest &req, QJsonObject *out) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(req.body, &err);
  // An empty body is a parse error too, and an array is refused although it is valid JSON. On
  // failure *out is left untouched.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
  *out = doc.object();
  return true;
}

// Gives -1 for anything but a whole number: 7 gives 7, while "7" as a string, 2.5 or a missing key
// give -1.
static int64_t ds_jid(const QJsonObject &o, const char *key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isDouble() ? v.toInteger(-1) : -1;
}

static DsReply ds_session_reply(DevServer *ds, const DsUser &u) {
  return ds_json(200, {{"token", ds_issue_token(ds, u.id)}, {"user", ds_user_json(u)}});
}

// ---- sign-in limits ---------------------------------------------------------------------

static const char *TOO_MANY = "Too many failed sign-ins. Try again in a few minutes.";

// Names and addresses share one map, kept apart by the prefixes "u:" and "p:". Lower case makes
// "Bob" and "bob" share a count, and the cut at 64 bounds the key for an overlong name.
static QString ds_user_key(const QString &username) {
  return "u:" + username.toLower().left(64);
}

// The failures under key still inside the window, forgetting older ones.
static qsizetype ds_failures(DevServer *ds, const QString &key) {
  auto it = ds->login_failures.find(key);
  if (it == ds->login_failures.end()) return 0;
  // With a window of 60000 ms and the clock at 100000, attempts at 40000 or earlier are forgotten
  // and one at 40001 still counts.
  const qint64 since = ds->clock.elapsed() - ds->opt.login_window_ms;
  it->removeIf([since](qint64 t) { return t <= since; });
  if (it->isEmpty()) {
    ds->login_failures.erase(it);
    return 0;
  }
  return it->size();
}

// Asks without recording anything. With a limit of 5, four counted attempts let the next one
// through and five refuse it; the name and the address must both be under their limits.
bool ds_login_allowed(DevServer *ds, const QString &username, const QString &peer) {
  return ds_failures(ds, ds_user_key(username)) < ds->opt.login_failures_per_user &&
         ds_failures(ds, "p:" + peer) < ds->opt.login_failures_per_peer;
}

// Returns the time recorded, which the caller must hand to ds_login_passed if the password turns
// out right.
qint64 ds_login_attempt(DevServer *ds, const QString &username, const QString &peer) {
  if (ds->login_failures.size() > 10000) {  // made-up names: forget what has expired
    // Works on a copy of the keys, as ds_failures erases entries from the map while the loop runs.
    const QStringList keys = ds->login_failures.keys();
    for (const QString &k : keys) ds_failures(ds, k);
  }
  const qint64 now = ds->clock.elapsed();
  ds->login_failures[ds_user_key(username)].append(now);
  ds->login_failures["p:" + peer].append(now);
  return now;
}

// Takes back just the one attempt made at that time. Earlier failures go on counting until they
// leave the window, so a good sign-in does not reset the limit. The entry may already be gone if
// the window has passed.
void ds_login_passed(DevServer *ds, const QString &username, const QString &peer, qint64 at) {
  for (const QString &key : {ds_user_key(username), "p:" + peer}) {
    auto it = ds->login_failures.find(key);
    if (it == ds->login_failures.end()) continue;
    it->removeOne(at);
    if (it->isEmpty()) ds->login_failures.erase(it);
  }
}

// The pump looks at deferred before anything else in the reply, so status and body stay unset
// here. The work runs on the hashing thread and finish gets its result on the server thread.
static DsReply ds_deferred(std::function<QByteArray()> work,
                           std::function<DsReply(const QByteArray &)> finish) {
  DsReply r;
  r.deferred = std::make_shared<DsDeferred>(DsDeferred{std::move(work), std::move(finish)});
  return r;
}

// The password is hashed on the pool, against a dummy for a name nobody has, so that an
// unknown name and a wrong password cost the same.
static DsReply ds_h_login(DevServer *ds, const DsRequest &req, DsUser *, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  const QString name = b.value("username").toString().trimmed();
  const QString pw = b.value("password").toString();
  const QString peer = req.peer;
  if (!ds_login_allowed(ds, name, peer)) return ds_err(429, TOO_MANY);
  const DsUser *u = ds_user_by_name(ds, name);
  // Only the id goes to the second half; the user is looked up again there, since the pointer may
  // no longer hold after the wait.
  const int64_t id = u ? u->id : 0;
  const QByteArray salt = u ? u->salt : ds->dummy_salt;
  const QByteArray hash = u ? u->pw_hash : ds->dummy_hash;
  // The hashing thread reads the options through this pointer, so they must outlive the job.
  const DsOptions *opt = &ds->opt;
  // Counted as failed until it has passed, so attempts made at once count too.
  const qint64 at = ds_login_attempt(ds, name, peer);
  return ds_deferred(
      [opt, pw, salt, hash] {
        return ds_pw_equal(ds_pw_hash(*opt, pw, salt), hash) ? QByteArray("1") : QByteArray();
      },
      [ds, id, name, peer, hash, at](const QByteArray &match) {
        DsUser *u = ds_user(ds, id);
        if (!u || match.isEmpty() || u->pw_hash != hash)  // also: changed meanwhile
          return ds_err(401, "Invalid username or password.");
        // Comes before the disabled check because the password was right: the attempt is not a
        // failure, and only someone who knows the password learns that the account is disabled.
        ds_login_passed(ds, name, peer, at);
        if (u->disabled) return ds_err(403, "This account has been disabled.");
        return ds_session_reply(ds, *u);
      });
}

// isLetterOrNumber accepts letters of every script, so the bound of 128 is what limits names to
// ASCII: "bob.2" passes, "zoë" does not.
static bool ds_valid_username(const QString &name) {
  if (name.size() < 2 || name.size() > 32) return false;
  for (QChar c : name)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

// The checks run before the costly hash, and the invite comes first, so whether a name is taken is
// told only to someone with a valid code.
static DsReply ds_h_register(DevServer *ds, const DsRequest &req, DsUser *, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  const QString name = b.value("username").toString().trimmed();
  const QString pw = b.value("password").toString();
  const QString display = b.value("display_name").toString().trimmed();
  DsInvite *inv = ds_invite(ds, b.value("invite_code").toString());
  if (!inv || inv->used) return ds_err(403, "That invite code is not valid.");
  if (!ds_valid_username(name))
    return ds_err(400, "User names have 2 to 32 letters, digits, '.', '_' or '-'.");
  if (pw.size() < 8) return ds_err(400, "Password must be at least 8 characters.");
  if (ds_user_by_name(ds, name)) return ds_err(409, "That username is already taken.");
  // The code is kept, not the pointer, and the invite is looked up again after the hash.
  const QString code = inv->code;
  const DsOptions *opt = &ds->opt;
  return ds_deferred(
      [opt, pw] {
        // The salt is put in front of the hash so that both travel back as one result.
        const QByteArray salt = ds_new_salt();
        return salt + ds_pw_hash(*opt, pw, salt);
      },
      [ds, name, display, code](const QByteArray &salted) {
        DsInvite *inv = ds_invite(ds, code);  // both may have changed while it was hashed
        if (!inv || inv->used) return ds_err(403, "That invite code is not valid.");
        if (ds_user_by_name(ds, name)) return ds_err(409, "That username is already taken.");
        // Splits the result again and so relies on a salt of 16 bytes; a change of salt length
        // must be made here and in ds_h_password.
        const int64_t id = ds_create_user_hashed(ds, name, salted.left(16), salted.mid(16),
                                                 display.left(64), false, false);
        // Nothing else on the server thread runs between the check above and this line, so of two
        // registrations hashing with the same code the second finds it used.
        inv->used = true;
        // A server_id of 0 marks an invite to the site alone, which joins no server.
        if (inv->server_id && ds_join(ds, inv->server_id, id, "MEMBER"))
          ds_notify_server(ds, inv->server_id);
        ds_ws_broadcast(ds, {{"type", "friends_updated"}});
        return ds_session_reply(ds, ds->users[id]);
      });
}

// The route needs a signed-in user, so the header is known to begin with "Bearer ", the 7
// characters skipped here. Other sessions of the user keep their tokens.
static DsReply ds_h_logout(DevServer *ds, const DsRequest &req, DsUser *, const DsIds &) {
  const QByteArray auth = req.headers.value("authorization");
  ds->tokens.remove(QString::fromLatin1(auth.mid(7).trimmed()));
  return ds_json(200, {{"ok", true}});
}

static DsReply ds_h_password(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  if (!ds_login_allowed(ds, me->username, req.peer)) return ds_err(429, TOO_MANY);
  const QString current_pw = b.value("current_password").toString();
  const QString pw = b.value("new_password").toString();
  // Kept so that the second half can tell whether this session is still signed in, and which link
  // to spare.
  const QString current = QString::fromLatin1(req.headers.value("authorization").mid(7).trimmed());
  const QString name = me->username, peer = req.peer;
  const int64_t id = me->id;
  const QByteArray salt = me->salt, hash = me->pw_hash;
  const DsOptions *opt = &ds->opt;
  const qint64 at = ds_login_attempt(ds, name, peer);
  // The result: empty for a wrong current password, "short" for a short new one, else the
  // new salt and hash.
  return ds_deferred(
      [opt, current_pw, pw, salt, hash]() -> QByteArray {
        // The current password is checked first, so the length of the new one is judged only for
        // someone who knows the old one.
        if (!ds_pw_equal(ds_pw_hash(*opt, current_pw, salt), hash)) return {};
        if (pw.toUtf8().size() < 8) return "short";
        const QByteArray fresh = ds_new_salt();
        return fresh + ds_pw_hash(*opt, pw, fresh);
      },
      [ds, id, name, peer, current, hash, at](const QByteArray &r) {
        // Going by the token, not just the id, catches a session that ended while the hash was
        // made.
        DsUser *me = ds_user_for_token(ds, current);
        if (!me || me->id != id) return ds_err(401, "Not signed in.");
        if (r.isEmpty() || me->pw_hash != hash)
          return ds_err(403, "Current password is incorrect.");
        // The current password was right, so the attempt is taken back even if the new one proves
        // too short.
        ds_login_passed(ds, name, peer, at);
        if (r == "short") return ds_err(400, "New password must be at least 8 characters.");
        me->salt = r.left(16);
        me->pw_hash = r.mid(16);
        // Every other session ends, its links too; this one gets a new token and keeps its
        // link.
        ds_revoke_user_tokens(ds, id);
        ds_ws_drop_other_sessions(ds, id, current);
        // The new token must be issued after the revocation, or it would be revoked with the rest.
        return ds_json(200, {{"token", ds_issue_token(ds, id)}});
      });
}

static DsReply ds_h_bootstrap(DevServer *ds, const DsRequest &, DsUser *me, const DsIds &) {
  return {200, "application/json", ds_bootstrap_text(ds, *me)};
}

// "limit=20" gives 20 and "limit=9999" gives 500; a missing, zero, negative or unreadable limit
// gives 150.
static int ds_limit(const DsRequest &req) {
  bool ok = false;
  const int n = QUrlQuery(req.query).queryItemValue("limit").toInt(&ok);
  return ok && n > 0 ? qMin(n, 500) : 150;
}

// The last `limit` messages of one conversation, oldest first.
static QJsonArray ds_history(DevServer *ds, int64_t channel_id, int64_t thread_id, int limit,
                             int64_t viewer) {
  // These pointers lead into ds->messages, which must not change until the loop below is done. The
  // order of the result is the order stored there.
  QList<const DsMessage *> picked;
  for (const DsMessage &m : ds->messages)
    if (m.channel_id == channel_id && m.dm_thread_id == thread_id) picked.append(&m);
  QJsonArray out;
  // With 200 messages picked and a limit of 150 the loop starts at index 50; with fewer than the
  // limit, at 0.
  for (qsizetype i = qMax<qsizetype>(0, picked.size() - limit); i < picked.size(); ++i)
    out.append(ds_message_json(ds, *picked[i], viewer));
  return out;
}

static DsReply ds_h_channel_messages(DevServer *ds, const DsRequest &req, DsUser *me,
                                     const DsIds &ids) {
  const auto c = ds->channels.constFind(ids[0]);
  if (c == ds->channels.cend()) return ds_err(404, "Channel not found.");
  if (!ds_member(ds_server(ds, c->server_id), me->id))
    return ds_err(403, "You are not a member of this server.");
  // A thread id of 0 selects channel messages; the direct-message route does the reverse and
  // passes 0 for the channel.
  return ds_json(200, {{"messages", ds_history(ds, c->id, 0, ds_limit(req), me->id)}});
}

static DsReply ds_h_dm_messages(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids) {
  if (!ds_user(ds, ids[0])) return ds_err(404, "User not found.");
  const DsThread *t = ds_thread_between(ds, me->id, ids[0], true);
  return ds_json(200, {{"dm_thread_id", qint64(t->id)},
                       {"messages", ds_history(ds, 0, t->id, ds_limit(req), me->id)}});
}

static DsReply ds_h_create_server(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  const QString name = b.value("name").toString().trimmed();
  if (name.isEmpty()) return ds_err(400, "Server name is required.");
  if (name.size() > 64) return ds_err(400, "Server name is too long.");
  const int64_t id = ds_create_server(ds, name, me->id);
  ds_create_channel(ds, id, "general", "TEXT", "");
  ds_create_channel(ds, id, "Lounge", "VOICE", "");
  // Sent last, so that the two first channels are already there when members are told.
  ds_notify_server(ds, id);
  return ds_json(200, {{"server", ds_server_json(ds, ds->servers[id], me->id)}});
}

static DsReply ds_h_join_server(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  DsInvite *inv = ds_invite(ds, b.value("code").toString());
  DsServer *s = inv ? ds_server(ds, inv->server_id) : nullptr;
  if (!s) return ds_err(404, "Invalid server code.");
  // Someone already in the server simply gets it back, without spending the code and even if it is
  // used up. For anyone else a used code gets the same answer as an unknown one.
  if (!ds_member(s, me->id)) {
    if (inv->used) return ds_err(404, "Invalid server code.");
    inv->used = true;
    ds_join(ds, s->id, me->id, "MEMBER");
    ds_notify_server(ds, s->id);
  }
  return ds_json(200, {{"server", ds_server_json(ds, *s, me->id)}});
}

static DsReply ds_h_invite(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  // Stays 0 when the body names no server, which makes it a site invite and takes the site owner;
  // for a server, its owner or the site owner will do.
  int64_t server_id = 0;
  if (b.contains("server_id")) {
    server_id = ds_jid(b, "server_id");
    DsMember *m = ds_member(ds_server(ds, server_id), me->id);
    if (!ds_server(ds, server_id)) return ds_err(404, "Server not found.");
    if (!(m && m->role == "OWNER") && !me->site_owner)
      return ds_err(403, "Only the server owner can create invites.");
  } else if (!me->site_owner) {
    return ds_err(403, "Only the site owner can create site invites.");
  }
  const QString code = ds_create_invite(ds, server_id);
  QJsonObject inv{{"code", code}, {"max_uses", 1}};
  if (server_id) inv["server_id"] = qint64(server_id);
  return ds_json(200, {{"invite", inv}, {"code", code}});
}

// Fields that are missing or not strings are left as they are, and overlong ones are cut, not
// refused. A blank display name is ignored, while an empty status text clears the old one.
static DsReply ds_h_profile(DevServer *, const DsRequest &req, DsUser *me, const DsIds &) {
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  if (b.value("theme").isString()) me->theme = b.value("theme").toString().left(32);
  if (b.value("display_name").isString() && !b.value("display_name").toString().trimmed().isEmpty())
    me->display_name = b.value("display_name").toString().trimmed().left(64);
  if (b.value("status_text").isString())
    me->status_text = b.value("status_text").toString().left(128);
  return ds_json(200, {{"ok", true}, {"user", ds_user_json(*me)}});
}

// Lets a client be tried against an error reply whose body is not JSON.
static DsReply ds_h_html500(DevServer *, const DsRequest &, DsUser *, const DsIds &) {
  return {
      500, "text/html; charset=utf-8",
      "<html><head><title>500</title></head><body><h1>Internal Server Error</h1></body></html>"};
}

static DsReply ds_h_echo(DevServer *, const DsRequest &req, DsUser *, const DsIds &) {
  QJsonObject headers;
  for (auto it = req.headers.cbegin(); it != req.headers.cend(); ++it)
    headers.insert(QString::fromLatin1(it.key()), QString::fromUtf8(it.value()));
  return ds_json(200, {{"method", req.method},
                       {"path", req.path},
                       {"query", req.query},
                       {"headers", headers},
                       {"body", QString::fromUtf8(req.body)}});
}

// Has null as an object's value, as an array element and inside a nested object.
static DsReply ds_h_nulls(DevServer *, const DsRequest &, DsUser *, const DsIds &) {
  return {200, "application/json", R"({"a":null,"b":[1,null,2],"c":{"d":null,"e":"x"}})"};
}

// ---- routing ---------------------------------------------------------------------------

struct DsRoute {
  const char *method;
  const char *pattern;  // "#" matches one decimal id segment
  // When true the handler gets a user that is not null and not disabled; when false its user
  // pointer is null.
  bool auth;
  // Unless opt.test_routes is on, such a route is passed over as if it were not listed, giving
  // 404.
  bool test_only;
  DsHandler fn;
};

// The first entry that fits both path and method wins, and a path with two methods has two
// entries. A new route whose body may exceed SMALL_BODY also needs its limit in ds_body_limit.
static const DsRoute ROUTES[] = {
    {"POST", "/api/auth/login", false, false, ds_h_login},
    {"POST", "/api/auth/register", false, false, ds_h_register},
    {"POST", "/api/auth/logout", true, false, ds_h_logout},
    {"POST", "/api/auth/password", true, false, ds_h_password},
    {"GET", "/api/bootstrap", true, false, ds_h_bootstrap},
    {"GET", "/api/channels/#/messages", true, false, ds_h_channel_messages},
    {"GET", "/api/dms/#/messages", true, false, ds_h_dm_messages},
    {"POST", "/api/servers", true, false, ds_h_create_server},
    {"POST", "/api/servers/join", true, false, ds_h_join_server},
    {"POST", "/api/invites", true, false, ds_h_invite},
    {"POST", "/api/profile", true, false, ds_h_profile},
    {"POST", "/api/profile/avatar", true, false, ds_h_avatar},
    {"POST", "/api/upload", true, false, ds_h_upload},
    {"POST", "/api/emojis", true, false, ds_h_emoji_add},
    {"POST", "/api/emojis/remove-bg", true, false, ds_h_emoji_remove_bg},
    {"GET", "/api/admin/overview", true, false, ds_h_admin_overview},
    {"POST", "/api/admin/users/#", true, false, ds_h_admin_user},
    {"POST", "/api/admin/servers/#", true, false, ds_h_admin_server},
    {"GET", "/static/emojis.json", false, false, ds_h_emoji_catalog},
    {"GET", "/test/html500", false, true, ds_h_html500},
    {"GET", "/test/echo", false, true, ds_h_echo},
    {"POST", "/test/echo", false, true, ds_h_echo},
    {"GET", "/test/nulls", false, true, ds_h_nulls},
};

// The segment counts must agree, so a trailing slash does not match. "/api/channels/12/messages"
// yields the id 12. After a mismatch ids may hold a part of the result, which is why ds_resolve
// clears it for each route.
static bool ds_match(const char *pattern, const QString &path, DsIds *ids) {
  const QStringList want = QString::fromLatin1(pattern).split('/');
  const QStringList got = path.split('/');
  if (want.size() != got.size()) return false;
  for (qsizetype i = 0; i < want.size(); ++i) {
    if (want[i] == "#") {
      bool ok = false;
      const qint64 v = got[i].toLongLong(&ok);
      if (!ok) return false;
      ids->append(v);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

// The route the request goes to, with its user when it needs one; a refusal (status not 0)
// when the request goes nowhere or may not go there.
static DsReply ds_resolve(DevServer *ds, const DsRequest &req, const DsRoute **route,
                          DsIds *ids, DsUser **me) {
  // Tells a path that exists under another method (405) from one that does not exist (404).
  bool path_known = false;
  for (const DsRoute &r : ROUTES) {
    ids->clear();
    if ((r.test_only && !ds->opt.test_routes) || !ds_match(r.pattern, req.path, ids)) continue;
    path_known = true;
    if (req.method != QLatin1String(r.method)) continue;
    *me = nullptr;
    if (r.auth) {
      const QByteArray auth = req.headers.value("authorization");
      if (auth.startsWith("Bearer "))
        *me = ds_user_for_token(ds, QString::fromLatin1(auth.mid(7).trimmed()));
      if (!*me) return ds_err(401, "Not signed in.");
      if ((*me)->disabled) return ds_err(403, "Account is disabled.");
    }
    *route = &r;
    DsReply ok;
    // Status 0 is the sign for "no refusal"; route is set whenever it is returned.
    ok.status = 0;
    return ok;
  }
  return path_known ? ds_err(405, "Method not allowed") : ds_err(404, "Not found");
}

// Runs the routing checks on the head without calling the handler. ds_route repeats them once the
// body is in, so a sign-in that ended during the upload is still refused.
DsReply ds_admit(DevServer *ds, const DsRequest &req) {
  const DsRoute *route = nullptr;
  DsIds ids;
  DsUser *me = nullptr;
  return ds_resolve(ds, req, &route, &ids, &me);
}

DsReply ds_route(DevServer *ds, const DsRequest &req) {
  // Stored files are public: the client fetches pictures without authorisation.
  if (req.method == "GET")
    if (const DsFile *f = ds_file(ds, req.path)) return ds_file_reply(*f);
  const DsRoute *route = nullptr;
  DsIds ids;
  DsUser *me = nullptr;
  const DsReply refusal = ds_resolve(ds, req, &route, &ids, &me);
  // The route pointer is used only when there is no refusal, as it is still null otherwise.
  return refusal.status != 0 ? refusal : route->fn(ds, req, me, ids);
}
