// Captures the fuzz targets' seed corpora and the signed-in state they start from out of
// the dev server's real traffic: the server runs in this process with its demo data, two
// demo users sign in over loopback HTTP, their bootstrap and history replies are saved as
// they arrived, and their WebSocket links record the events that ordinary use makes the
// server send (presence, messages, notices, voice rooms with the demo tone, calls, custom
// emoji, moderation). Pictures are those the server serves; the other corpora are cut from
// the same replies and frames.
//
// Usage: fuzz_seeds <fuzz folder>   (writes <folder>/state/ and <folder>/corpus/<target>/)
#include "devserver.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>
#include <cstdio>
#include <cstdlib>

static QString g_base;
static QString g_out;
static QNetworkAccessManager *g_nam;

static void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

static void fail(const QString &what) {
  fprintf(stderr, "fuzz_seeds: %s\n", qPrintable(what));
  exit(1);
}

// One request over loopback; the body exactly as it arrived.
static QByteArray http(const char *method, const QString &path, const QString &token,
                       const QJsonObject &body = QJsonObject()) {
  QNetworkRequest req(QUrl(path.startsWith("http") ? path : g_base + path));
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QByteArray data;
  if (!body.isEmpty()) {
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    data = QJsonDocument(body).toJson(QJsonDocument::Compact);
  }
  QNetworkReply *reply = g_nam->sendCustomRequest(req, method, data);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QByteArray out = reply->readAll();
  reply->deleteLater();
  if (status < 200 || status >= 300) fail(QString("%1 %2: status %3").arg(method, path).arg(status));
  return out;
}

static QJsonObject obj(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

static void save(const QString &rel, const QByteArray &bytes) {
  const QString path = g_out + "/" + rel;
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) fail("cannot write " + path);
  printf("%7lld  %s\n", (long long)bytes.size(), qPrintable(rel));
}

// The text FuzzedDataProvider::ConsumeRandomLengthString gives back as s.
static QByteArray fdp_string(const QByteArray &s) {
  QByteArray out = s;
  out.replace("\\", "\\\\");
  return out + "\\x";
}

// A signed-in demo user with a live link recording every frame it gets.
struct Client {
  QString token;
  int64_t id = -1;
  QWebSocket ws;
  QList<QString> frames;
};

static void sign_in(Client *c, const char *name) {
  const QJsonObject r = obj(http("POST", "/api/auth/login", QString(),
                                 {{"username", name}, {"password", "demo-pass"}}));
  c->token = r.value("token").toString();
  c->id = r.value("user").toObject().value("id").toInteger(-1);
  if (c->token.isEmpty()) fail(QString("no token for ") + name);
}

static void open_link(Client *c) {
  QObject::connect(&c->ws, &QWebSocket::textMessageReceived,
                   [c](const QString &t) { c->frames.append(t); });
  QString ws = g_base;
  ws.replace("http://", "ws://");
  c->ws.open(QUrl(ws + "/ws?token=" + c->token));
  for (int i = 0; i < 100 && c->ws.state() != QAbstractSocket::ConnectedState; i++) wait_ms(20);
  if (c->ws.state() != QAbstractSocket::ConnectedState) fail("link did not open");
}

static void send(Client *c, const QJsonObject &frame) {
  c->ws.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
  wait_ms(150);
}

static QString frame_type(const QString &f) {
  return QJsonDocument::fromJson(f.toUtf8()).object().value("type").toString();
}

static QByteArray png(const QImage &img, const char *format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, format)) return QByteArray();
  return out;
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("fuzz");
  DsOptions o;
  o.demo_password = "demo-pass";
  o.demo_tone = true;
  DevServer *ds = ds_start(o);
  if (!ds) fail("dev server did not start");
  g_base = ds_base_url(ds);
  g_nam = new QNetworkAccessManager();

  Client alice, bob;
  sign_in(&alice, "alice");
  sign_in(&bob, "bob");

  // ---- Bootstrap and history replies, as they arrived ----------------------------------
  const QByteArray boot = http("GET", "/api/bootstrap", alice.token);
  save("state/bootstrap.json", boot);
  save("corpus/bootstrap/alice.json", boot);
  save("corpus/bootstrap/bob.json", http("GET", "/api/bootstrap", bob.token));

  const QJsonObject b = obj(boot);
  const QJsonArray servers = b.value("servers").toArray();
  int64_t lounge = -1, first_text = -1, hq = -1;
  QList<int64_t> texts;
  for (const QJsonValue &s : servers)
    for (const QJsonValue &c : s.toObject().value("channels").toArray()) {
      const QJsonObject ch = c.toObject();
      const int64_t id = ch.value("id").toInteger(-1);
      if (ch.value("kind").toString() == "TEXT") texts.append(id);
      if (ch.value("name").toString() == "Lounge") lounge = id, hq = s.toObject().value("id").toInteger(-1);
    }
  if (texts.isEmpty() || lounge < 0) fail("demo data has no text channel or no Lounge");
  first_text = texts.first();
  for (int64_t id : texts) {
    const QByteArray h = http("GET", QString("/api/channels/%1/messages?limit=150").arg(id), alice.token);
    if (id == first_text) save("state/history.json", h);
    if (obj(h).value("messages").toArray().size() > 0)
      save(QString("corpus/history/channel-%1.json").arg(id), h);
  }
  save("corpus/history/dm.json",
       http("GET", QString("/api/dms/%1/messages?limit=150").arg(bob.id), alice.token));

  // ---- Shortcodes: the message texts of the history that hold a ':' --------------------
  int n = 0;
  for (const QJsonValue &m : obj(http("GET", QString("/api/channels/%1/messages?limit=150")
                                                  .arg(first_text), alice.token))
                                 .value("messages").toArray()) {
    const QByteArray text = m.toObject().value("content").toString().toUtf8();
    if (text.contains(':')) save(QString("corpus/shortcode/message-%1").arg(n++), "\x0c" + text);
  }

  // ---- Pictures the server serves, and the same avatar in the other formats Qt writes ---
  QImage avatar;
  for (const QJsonValue &u : b.value("users").toArray()) {
    const QString url = u.toObject().value("avatar_url").toString();
    if (url.isEmpty()) continue;
    const QByteArray bytes = http("GET", url, QString());
    if (avatar.isNull()) {
      avatar = QImage::fromData(bytes);
      save("corpus/image/avatar.png", bytes);
    }
  }
  for (const QJsonValue &e : b.value("emojis").toArray()) {
    const QJsonObject em = e.toObject();
    save("corpus/image/emoji-" + em.value("name").toString() + ".png",
         http("GET", em.value("url").toString(), QString()));
  }
  if (avatar.isNull()) fail("no avatar served");
  const QImage small = avatar.scaled(16, 16);
  for (const char *format : {"jpg", "bmp", "gif", "ico", "ppm", "xbm", "xpm", "webp", "tiff"}) {
    const QByteArray bytes = png(small, format);
    if (!bytes.isEmpty()) save(QString("corpus/image/avatar-16.") + format, bytes);
  }

  // ---- Uploads: attachments of the history as the client would send them again ---------
  for (int64_t id : texts)
    for (const QJsonValue &m : obj(http("GET", QString("/api/channels/%1/messages?limit=150").arg(id),
                                        alice.token)).value("messages").toArray()) {
      const QJsonObject att = m.toObject().value("attachment").toObject();
      if (att.isEmpty()) continue;
      QByteArray bytes = http("GET", att.value("url").toString(), QString());
      if (bytes.size() > 4096) bytes = bytes.left(4096);  // the body builder never looks inside
      save("corpus/multipart/" + att.value("name").toString().replace(' ', '_'),
           fdp_string(att.value("name").toString().toUtf8()) +
               fdp_string(att.value("mime").toString().toUtf8()) + bytes);
    }

  // ---- Emoji catalogue: a spread of entries of the served list --------------------------
  const QJsonArray all = obj(http("GET", "/static/emojis.json", QString())).value("emojis").toArray();
  QJsonArray some;
  for (qsizetype i = 0; i < all.size(); i += qMax<qsizetype>(1, all.size() / 48)) some.append(all[i]);
  for (const QJsonValue &e : all)  // the longest sequences too (families, flags)
    if (e.toObject().value("cp").toString().count('-') >= 6 && some.size() < 56) some.append(e);
  save("corpus/emoji_catalog/emojis.json",
       QJsonDocument(QJsonObject{{"emojis", some}}).toJson(QJsonDocument::Compact));
  save("corpus/emoji_catalog/cp-zwj", some.last().toObject().value("cp").toString().toUtf8());

  // ---- Live events ----------------------------------------------------------------------
  open_link(&alice);
  open_link(&bob);
  wait_ms(200);
  send(&alice, {{"type", "ring_pref"}, {"enabled", true}});
  send(&bob, {{"type", "chat_send"}, {"channel_id", qint64(first_text)},
              {"content", "Seeds :party: for the fuzzer"}});
  wait_ms(150);
  int64_t posted = -1;
  for (const QString &f : alice.frames)
    if (frame_type(f) == "message_created")
      posted = QJsonDocument::fromJson(f.toUtf8()).object().value("message").toObject()
                   .value("id").toInteger(-1);
  send(&bob, {{"type", "chat_delete"}, {"message_id", qint64(posted)}});
  send(&alice, {{"type", "chat_send"}, {"channel_id", qint64(999999)}, {"content", "x"}});
  send(&alice, {{"type", "voice_join"}, {"channel_id", qint64(lounge)}});
  wait_ms(300);  // the demo tone speaks every 40 ms
  send(&bob, {{"type", "call_ring"}, {"target_user_id", qint64(alice.id)}});
  QString call_id;
  for (const QString &f : alice.frames)
    if (frame_type(f) == "call_incoming")
      call_id = QJsonDocument::fromJson(f.toUtf8()).object().value("call_id").toString();
  // The caller joins the call's room as the client does on call_outgoing (app_voice_join).
  int64_t call_room = 0;
  for (const QString &f : bob.frames)
    if (frame_type(f) == "call_outgoing")
      call_room = QJsonDocument::fromJson(f.toUtf8()).object().value("channel_id").toInteger(0);
  send(&bob, {{"type", "voice_join"}, {"channel_id", qint64(call_room)}});
  send(&alice, {{"type", "call_decline"}, {"call_id", call_id}});
  ds_voice_enforce(ds, alice.id, true, true, true);
  ds_voice_kick(ds, alice.id);
  const QByteArray pic = png(small, "png");
  http("POST", "/api/emojis", alice.token,
       {{"name", "seedling"}, {"data_url", "data:image/png;base64," + QString::fromLatin1(pic.toBase64())}});
  const int64_t newcomer = ds_add_user(ds, "newcomer", "pw-newcomer", "Newcomer");
  ds_add_member(ds, hq, newcomer);
  wait_ms(300);

  QList<QString> seen;
  for (Client *c : {&alice, &bob})
    for (const QString &f : c->frames) {
      const QString type = frame_type(f);
      if (type.isEmpty() || seen.contains(type)) continue;
      seen.append(type);
      save("corpus/ws_event/" + type + ".json", f.toUtf8());
      if (type == "voice_pcm") {
        const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
        const QByteArray pcm = o.value("pcm_b64").toString().toLatin1();
        save("corpus/base64/voice-frame", pcm);
        save("corpus/voice_pcm/tone",
             fdp_string(o.value("from_peer_id").toString().toUtf8()) + fdp_string(pcm) +
                 QByteArray(12, '\0'));
      }
    }
  // A message followed by its deletion: one input of two frames.
  QByteArray created, deleted;
  for (const QString &f : alice.frames) {
    if (frame_type(f) == "message_created") created = f.toUtf8();
    if (frame_type(f) == "message_deleted") deleted = f.toUtf8();
  }
  save("corpus/ws_event/created-then-deleted", created + '\0' + deleted);
  // The caller's side of a call: ringing, the room joined (the engine starts), a voice frame
  // (the demo tone's, from the other link), the call declined.
  QByteArray call;
  for (const QString &f : bob.frames) {
    const QString type = frame_type(f);
    if (type == "call_outgoing" || type == "voice_joined_ack" || type == "call_ended")
      call += f.toUtf8() + '\0';
    if (type == "voice_joined_ack")
      for (const QString &g : alice.frames)
        if (frame_type(g) == "voice_pcm") {
          call += g.toUtf8() + '\0';
          break;
        }
  }
  save("corpus/ws_event/call-with-voice", call);

  alice.ws.close();
  bob.ws.close();
  wait_ms(100);
  ds_stop(ds);
  printf("event types: %s\n", qPrintable(QStringList(seen).join(' ')));
  return 0;
}
