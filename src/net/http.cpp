// HTTP API client. Requests are built on the caller's (main) thread, run and parsed on the
// network thread; the completion is posted back to the main thread exactly once.
#include "net/http.h"
#include "core/state.h"
#include "core/wipe.h"
#include "net/ws.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>
#include <QThread>
#include <QVarLengthArray>
#include <algorithm>
#include <climits>
#include <malloc.h>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

// Main thread: written only by net_set_base / net_set_token.
static char g_base[BASE_MAX] = PARLANE_DEFAULT_SERVER_URL;
static char g_token[TOKEN_MAX];

// Network thread: its context object and the access manager living there. The thread is
// made once (main thread) and never again after net_shutdown.
static QThread *g_net_thread;
static QObject *g_net_ctx;
static bool g_net_ended;
static QNetworkAccessManager *g_nam;
// The parsing thread, for reply bodies over NET_PARSE_APART_BYTES: made and ended with the
// network thread (main thread), read by the network thread while that runs.
static QThread *g_parse_thread;
static QObject *g_parse_ctx;
// Network thread: an access manager (so a connection pool) for each named pool.
static QHash<QByteArray, QNetworkAccessManager *> g_pool_nam;

int g_net_deadline_ms = 120000;
qint64 g_net_reply_max = 64LL * 1024 * 1024;
bool g_net_offline;

// ---------------------------------------------------------------------------------------
// [SECTION] Threads
// ---------------------------------------------------------------------------------------

QObject *net_thread_ctx() {
  if (!g_net_ctx && !g_net_ended) {
    pl_begin_thread("parlane-json", &g_parse_thread, &g_parse_ctx);
    pl_begin_thread("parlane-net", &g_net_thread, &g_net_ctx);
    // Joined at exit so no request outlives the application object.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, net_shutdown);
  }
  return g_net_ctx;
}

void net_start() { net_thread_ctx(); }

void net_shutdown() {
  g_net_ended = true;
  if (!g_net_thread) {
    net_images_shutdown();
    return;
  }
  net_ws_shutdown();
  QMetaObject::invokeMethod(g_net_ctx, [] {
    // Closed links were handed to deleteLater; run those deletions before the thread ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete g_nam;  // aborts what is still running; its replies go with it
    g_nam = nullptr;
    qDeleteAll(g_pool_nam);
    g_pool_nam.clear();
  }, Qt::BlockingQueuedConnection);
  pl_end_thread(&g_net_thread, &g_net_ctx);
  // Nothing hands it work any more; bodies still waiting there are dropped with their
  // completions, as the network thread's own requests are.
  pl_end_thread(&g_parse_thread, &g_parse_ctx);
  net_images_shutdown();
}

void net_release_memory() {
  if (!g_parse_ctx) return;
  QMetaObject::invokeMethod(g_parse_ctx, [] { malloc_trim(0); }, Qt::QueuedConnection);
}

void net_post_main(std::function<void()> fn) {
  net_ws_wake();  // on the network thread, frames queued before this come first
  if (QCoreApplication *app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// The API's requests carry the token: a redirect may lead only to the same scheme, host and
// port (each request says so too), never to another server or a proxy's choice of one.
static QNetworkAccessManager *api_manager() {
  auto *m = new QNetworkAccessManager();
  m->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
  return m;
}

static QNetworkAccessManager *nam(const QByteArray &pool) {  // network thread only
  if (!pool.isEmpty()) {
    QNetworkAccessManager *&own = g_pool_nam[pool];
    if (!own) own = api_manager();
    return own;
  }
  if (!g_nam) g_nam = api_manager();
  return g_nam;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Base URL and token
// ---------------------------------------------------------------------------------------

int net_set_base(const QString &text) {
  QByteArray u = text.toUtf8();
  str_copy(g_base, BASE_MAX, u.constData());
  int n = (int)strlen(g_base);
  while (n > 0 && g_base[n - 1] == '/') g_base[--n] = 0;
  return n;
}

QString net_base() { return QString::fromUtf8(g_base); }


// The whole buffer is wiped, not just the new text's length: a shorter token (or none)
// must not leave the tail of the old one behind.
void net_set_token(const QString &text) {
  QByteArray t = text.toUtf8();
  wipe_mem(g_token, sizeof g_token);
  str_copy(g_token, TOKEN_MAX, t.constData());
  wipe_bytes(&t);
}

const char *net_token_storage() { return g_token; }

QString net_token() { return QString::fromUtf8(g_token); }

QUrl net_abs_url(const QString &path_or_url) {
  QByteArray p = path_or_url.toUtf8();
  QByteArray joined;
  if (p.startsWith("http")) {
    joined = p;
  } else {
    joined = QByteArray(g_base);
    if (!p.startsWith('/')) joined += '/';
    joined += p;
    char buf[URL_MAX];
    str_copy(buf, URL_MAX, joined.constData());
    joined = QByteArray(buf);
  }
  QUrl url(QString::fromUtf8(joined), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return QUrl();
  return url;
}

// ---------------------------------------------------------------------------------------
// [SECTION] JSON
// ---------------------------------------------------------------------------------------

QJsonValue json_strip_nulls(const QJsonValue &v) {
  switch (v.type()) {
  case QJsonValue::Null:
  case QJsonValue::Undefined:
    return QJsonValue(QJsonValue::Undefined);
  case QJsonValue::Object: {
    const QJsonObject in = v.toObject();
    QJsonObject out;
    for (auto it = in.begin(); it != in.end(); ++it) {
      QJsonValue s = json_strip_nulls(it.value());
      if (!s.isUndefined()) out.insert(it.key(), s);
    }
    return out;
  }
  case QJsonValue::Array: {
    const QJsonArray in = v.toArray();
    QJsonArray out;
    for (const QJsonValue &e : in) {
      QJsonValue s = json_strip_nulls(e);
      if (!s.isUndefined()) out.append(s);
    }
    return out;
  }
  default:
    return v;
  }
}

static bool json_finite(const QJsonValue &v) {
  if (v.isDouble()) return std::isfinite(v.toDouble());
  if (v.isArray()) {
    for (const QJsonValue &e : v.toArray())
      if (!json_finite(e)) return false;
  } else if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
      if (!json_finite(it.value())) return false;
  }
  return true;
}

QByteArray net_json_text(const QJsonValue &tree) {
  if (!(tree.isObject() || tree.isArray()) || !json_finite(tree)) return QByteArray();
  QJsonDocument doc = tree.isObject() ? QJsonDocument(tree.toObject())
                                      : QJsonDocument(tree.toArray());
  return doc.toJson(QJsonDocument::Compact);
}

constexpr int JSON_DEPTH_MAX = 1024;  // QJsonDocument's own nesting limit

// Byte classes for the text pass: blank space as JSON has it, and what a number is made of.
enum : unsigned char { JC_OTHER, JC_WS, JC_NUM };
struct JsonClasses {
  unsigned char c[256];
  constexpr JsonClasses() : c() {
    c[(int)' '] = c[(int)'\t'] = c[(int)'\n'] = c[(int)'\r'] = JC_WS;
    for (int d = '0'; d <= '9'; d++) c[d] = JC_NUM;
    c[(int)'-'] = c[(int)'+'] = c[(int)'.'] = c[(int)'e'] = c[(int)'E'] = JC_NUM;
  }
};
static constexpr JsonClasses JSON_CLASSES;

struct JsonKeySpan {
  int off, len;   // in the input, quotes excluded
  bool plain;     // printable ASCII without escapes: its bytes are its text
  bool removed;   // its value was null: the member is gone
};

// Copies text to *out without null members and null elements (and without blank space
// between tokens). false: the text is not one object or array in well-formed structure, or a
// dropped member could change what a duplicate key means; the caller parses it the long way.
// Strings and numbers are copied as they are: fromJson judges them, and nothing dropped
// held anything it could have refused.
bool json_text_drop_nulls(const QByteArray &text, QByteArray *out) {
  if (text.size() > INT_MAX / 2) return false;  // key offsets are ints
  const unsigned char *const in = (const unsigned char *)text.constData();
  const unsigned char *p = in, *const end = in + text.size();
  const unsigned char *cls = JSON_CLASSES.c;
  out->resize(text.size());  // never longer: every comma written stands for one read
  char *o = out->data();
  // The open containers, outermost first.
  char kind[JSON_DEPTH_MAX];     // '{' or '['
  bool kept[JSON_DEPTH_MAX];     // something written in it already (so a comma goes first)
  int key_base[JSON_DEPTH_MAX];  // its first key in `keys`
  int dropped[JSON_DEPTH_MAX];   // its null members dropped
  QVarLengthArray<JsonKeySpan, 256> keys;  // the open objects' keys, innermost last
  int depth;
  while (p < end && cls[*p] == JC_WS) p++;
  if (p == end || (*p != '{' && *p != '[')) return false;
  kind[0] = *o++ = (char)*p++;  // the top level: one object or array
  kept[0] = false;
  key_base[0] = 0;
  dropped[0] = 0;
  depth = 1;
  bool want_value = kind[0] == '[';  // else a key, after '{' or ','
  bool first = true;  // just after '{' or '[': the container may close here
  const unsigned char *key = nullptr;  // the member's key, its value not read yet
  int key_len = 0;
  bool key_plain = false;
  for (;;) {  // one member or element per turn
    while (p < end && cls[*p] == JC_WS) p++;
    if (p == end) return false;
    unsigned char c = *p;
    if (first && (c == '}' || c == ']')) goto close;
    if (!want_value) {  // a key and its colon
      if (c != '"') return false;
      const unsigned char *s = ++p;
      bool plain = true;
      for (;;) {
        if (p == end) return false;
        unsigned char b = *p;
        if (b == '"') break;
        if (b == '\\') {
          plain = false;
          if (end - p < 2) return false;
          p += 2;
          continue;
        }
        if (b < 0x20 || b >= 0x80) plain = false;
        p++;
      }
      key = s;
      key_len = (int)(p - s);
      key_plain = plain;
      p++;
      while (p < end && cls[*p] == JC_WS) p++;
      if (p == end || *p != ':') return false;
      p++;
      while (p < end && cls[*p] == JC_WS) p++;
      if (p == end) return false;
      c = *p;
      want_value = true;
    }
    first = false;
    if (c == 'n') {  // null: dropped with its key
      if (end - p < 4 || memcmp(p, "null", 4) != 0) return false;
      p += 4;
      if (kind[depth - 1] == '{') {
        if (!key_plain) return false;
        keys.append({(int)(key - in), key_len, true, true});
        dropped[depth - 1]++;
      }
    } else {
      if (kept[depth - 1]) *o++ = ',';
      kept[depth - 1] = true;
      if (kind[depth - 1] == '{') {
        keys.append({(int)(key - in), key_len, key_plain, false});
        *o++ = '"';
        memcpy(o, key, key_len);
        o += key_len;
        *o++ = '"';
        *o++ = ':';
      }
      if (c == '{' || c == '[') {
        if (depth == JSON_DEPTH_MAX) return false;
        *o++ = (char)c;
        p++;
        kind[depth] = (char)c;
        kept[depth] = false;
        key_base[depth] = keys.size();
        dropped[depth] = 0;
        depth++;
        want_value = c == '[';
        first = true;
        continue;
      }
      const unsigned char *s = p;
      if (c == '"') {
        p++;
        for (;;) {
          const unsigned char *q = (const unsigned char *)memchr(p, '"', end - p);
          if (!q) return false;
          // The quote ends the string unless an odd run of backslashes escapes it.
          const unsigned char *b = q;
          while (b > p && b[-1] == '\\') b--;
          p = q + 1;
          if ((q - b) % 2 == 0) break;
        }
      } else if (c == 't') {
        if (end - p < 4 || memcmp(p, "true", 4) != 0) return false;
        p += 4;
      } else if (c == 'f') {
        if (end - p < 5 || memcmp(p, "false", 5) != 0) return false;
        p += 5;
      } else if (cls[c] == JC_NUM) {
        while (p < end && cls[*p] == JC_NUM) p++;
      } else {
        return false;
      }
      memcpy(o, s, p - s);
      o += p - s;
    }
  after:  // a value read: a comma, or the container's close
    while (p < end && cls[*p] == JC_WS) p++;
    if (p == end) return false;
    c = *p;
    if (c == ',') {
      p++;
      want_value = kind[depth - 1] == '[';
      continue;
    }
  close:
    if (c != (kind[depth - 1] == '{' ? '}' : ']')) return false;
    p++;
    *o++ = (char)c;
    depth--;
    first = false;
    if (kind[depth] == '{') {
      // A dropped key that another member of the object also has: the last one counts,
      // which the text alone does not show. Rare; parse those the long way.
      if (dropped[depth]) {
        const int n = keys.size() - key_base[depth];
        if ((qint64)n * dropped[depth] > 4096) return false;
        for (int i = key_base[depth]; i < keys.size(); i++) {
          if (!keys[i].removed) continue;
          for (int j = key_base[depth]; j < keys.size(); j++) {
            if (j == i) continue;
            const JsonKeySpan &k = keys[j];
            if (!k.plain) return false;
            if (k.len == keys[i].len && memcmp(in + k.off, in + keys[i].off, k.len) == 0)
              return false;
          }
        }
      }
      keys.resize(key_base[depth]);
    }
    if (depth == 0) break;
    goto after;  // the closed container was a value of the one around it
  }
  while (p < end && cls[*p] == JC_WS) p++;
  if (p != end) return false;
  out->resize(o - out->data());
  return true;
}

// The old way, for what the text pass leaves alone: parse, then a pass over the whole tree.
QJsonValue json_parse_then_strip(const QByteArray &body) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
  if (doc.isObject()) return json_strip_nulls(doc.object());
  if (doc.isArray()) return json_strip_nulls(doc.array());
  return QJsonValue(QJsonValue::Undefined);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Big texts parsed in parts
// ---------------------------------------------------------------------------------------
// A big snapshot's parse is mostly the memory its tree takes, touched for the first time;
// in parts on several threads (each with its own heap) it takes about a third less time on
// two cores. The parts are spans of the compact text json_text_drop_nulls leaves (no blanks,
// no nulls), parsed by Qt in place: the top level's container members, the elements of big
// arrays of big containers, and one small object copied out for the scalar members.

qsizetype g_json_parts_bytes = 512 * 1024;
int g_json_parts_threads = 0;

constexpr int JSON_PARTS_THREADS_MAX = 4;
constexpr qsizetype JSON_PARTS_ELEMENT_MIN = 1024;  // mean element size that splits an array

// One past the value that starts at p, in compact text; nullptr if it runs past end.
static const char *json_value_end(const char *p, const char *end) {
  if (p >= end) return nullptr;
  if (*p != '{' && *p != '[' && *p != '"') {  // a number or a literal
    while (p < end && *p != ',' && *p != '}' && *p != ']') p++;
    return p;
  }
  int depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
      if (p >= end) return nullptr;
      p++;
      if (depth == 0) return p;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p;
    }
  }
  return nullptr;
}

struct JsonPart {
  const char *b;
  qsizetype n;
  QJsonValue v;
  bool ok = false;
};

// One member of the top level: its value is rest[key], one part, or the parts of an array.
struct JsonMember {
  QString key;
  int first = -1, count = 0;  // parts; first -1: a scalar, from the rest
  bool split = false;         // the parts are an array's elements
};

// The elements of the array at [b, e) as parts, when they are all containers of
// JSON_PARTS_ELEMENT_MIN bytes on average; false leaves it whole.
static bool json_array_parts(const char *b, const char *e, std::vector<JsonPart> *parts) {
  const size_t start = parts->size();
  for (const char *p = b + 1; p < e;) {
    const char *q = *p == '{' || *p == '[' ? json_value_end(p, e) : nullptr;
    if (!q || q >= e || (*q != ',' && *q != ']')) break;
    parts->push_back({p, q - p, QJsonValue(), false});
    if (*q == ']') {
      const size_t n = parts->size() - start;
      if ((e - b) / (qsizetype)n >= JSON_PARTS_ELEMENT_MIN) return true;
      break;
    }
    p = q + 1;
  }
  parts->resize(start);
  return false;
}

static void json_parse_parts(JsonPart *parts, size_t n) {
  for (size_t i = 0; i < n; i++) {
    QJsonParseError err;
    const QJsonDocument d =
        QJsonDocument::fromJson(QByteArray::fromRawData(parts[i].b, parts[i].n), &err);
    if (err.error != QJsonParseError::NoError) return;
    parts[i].v = d.isObject() ? QJsonValue(d.object()) : QJsonValue(d.array());
    parts[i].ok = true;
  }
}

QJsonValue json_parse_in_parts(const QByteArray &text, int threads) {
  const char *const b = text.constData(), *const end = b + text.size();
  if (text.size() < 2 || *b != '{' || end[-1] != '}') return QJsonValue(QJsonValue::Undefined);
  std::vector<JsonPart> parts;
  std::vector<JsonMember> members;
  QSet<QString> keys;
  QByteArray rest = "{";
  const char *p = b + 1;
  while (p < end - 1) {
    // "key": printable ASCII keys only, so their bytes are their name and Qt would take
    // them; any other key, or a repeated one, is left to the one parse.
    if (*p != '"') return QJsonValue(QJsonValue::Undefined);
    const char *k = p + 1, *ke = k;
    while (ke < end && *ke != '"') {
      const unsigned char c = (unsigned char)*ke;
      if (c == '\\' || c < 0x20 || c >= 0x7f) return QJsonValue(QJsonValue::Undefined);
      ke++;
    }
    if (ke + 1 >= end || ke[1] != ':') return QJsonValue(QJsonValue::Undefined);
    const char *v = ke + 2;
    const char *ve = json_value_end(v, end - 1);
    if (!ve || ve == v || (ve < end - 1 && *ve != ',')) return QJsonValue(QJsonValue::Undefined);
    JsonMember m;
    m.key = QString::fromLatin1(k, ke - k);
    if (keys.contains(m.key)) return QJsonValue(QJsonValue::Undefined);
    keys.insert(m.key);
    if (*v == '{' || *v == '[') {
      m.first = (int)parts.size();
      m.split = *v == '[' && json_array_parts(v, ve, &parts);
      if (!m.split) parts.push_back({v, ve - v, QJsonValue(), false});
      m.count = (int)parts.size() - m.first;
    } else {
      if (rest.size() > 1) rest += ',';
      rest.append(p, ve - p);
    }
    members.push_back(m);
    p = ve < end - 1 ? ve + 1 : ve;
  }
  rest += '}';

  // Contiguous runs of parts of about equal size, one per thread; this thread takes the first.
  qsizetype total = 0;
  for (const JsonPart &part : parts) total += part.n;
  threads = std::clamp(threads, 1, JSON_PARTS_THREADS_MAX);
  std::vector<size_t> cut{0};
  qsizetype run = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    run += parts[i].n;
    if ((int)cut.size() < threads && run >= total * (qsizetype)cut.size() / threads &&
        i + 1 < parts.size())
      cut.push_back(i + 1);
  }
  cut.push_back(parts.size());
  std::vector<std::thread> workers;
  for (size_t t = 1; t + 1 < cut.size(); t++)
    workers.emplace_back(json_parse_parts, parts.data() + cut[t], cut[t + 1] - cut[t]);
  json_parse_parts(parts.data(), cut[1]);
  QJsonParseError err;
  const QJsonObject scalars = QJsonDocument::fromJson(rest, &err).object();
  for (std::thread &w : workers) w.join();
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);

  QJsonObject out;
  for (const JsonMember &m : members) {
    for (int i = m.first; i >= 0 && i < m.first + m.count; i++)
      if (!parts[i].ok) return QJsonValue(QJsonValue::Undefined);
    if (m.first < 0) {
      out.insert(m.key, scalars.value(m.key));
    } else if (m.split) {
      QJsonArray list;
      for (int i = m.first; i < m.first + m.count; i++) list.append(parts[i].v);
      out.insert(m.key, list);
    } else {
      out.insert(m.key, parts[m.first].v);
    }
  }
  return out;
}

static int json_parts_threads() {
  if (g_json_parts_threads > 0) return g_json_parts_threads;
  return (int)std::min<unsigned>(std::thread::hardware_concurrency(), JSON_PARTS_THREADS_MAX);
}

bool net_text_has(const QByteArray &text, std::string_view word) {
  return std::string_view(text.constData(), (size_t)text.size()).find(word) != std::string_view::npos;
}

// Nulls are dropped from the text, so the one parse gives the finished tree (no second pass
// rebuilding every container); what that cannot take is parsed the old way.
QJsonValue net_parse_reply(const QByteArray &body) {
  if (body.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  QByteArray text;
  // A null is spelt out wherever it stands, so a text without those four letters in a row
  // has none to drop; below the size that is parsed in parts it goes to Qt as it is.
  if (body.size() < g_json_parts_bytes && !net_text_has(body, "null")) text = body;
  else if (!json_text_drop_nulls(body, &text)) return json_parse_then_strip(body);
  if (text.size() >= g_json_parts_bytes && json_parts_threads() > 1) {
    QJsonValue v = json_parse_in_parts(text, json_parts_threads());
    if (!v.isUndefined()) return v;
  }
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(text, &err);
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
  if (doc.isObject()) return doc.object();
  if (doc.isArray()) return doc.array();
  return QJsonValue(QJsonValue::Undefined);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Requests
// ---------------------------------------------------------------------------------------

// The reply's HTTP status, or 0 when none arrived whole: no connection, a timeout, a
// deadline or an abort (a reply cut off after its head is no answer either).
int net_reply_status(QNetworkReply *reply) {
  switch (reply->error()) {
  case QNetworkReply::OperationCanceledError:
  case QNetworkReply::TimeoutError:
  case QNetworkReply::RemoteHostClosedError:
    return 0;
  default:
    break;
  }
  QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return code.isValid() ? code.toInt() : 0;
}

void net_set_deadline(QNetworkReply *reply, int ms) {
  if (ms <= 0) return;
  QTimer::singleShot(ms, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
}

// A reply that says it is longer than max bytes is ended when its head arrives; one that
// does not say (or says less) is ended as soon as more than max bytes have come. Either way
// nothing beyond the bound is read, and the request ends with net_too_big_reply.
static const char *TOO_BIG_PROP = "parlane_too_big";

void net_set_reply_max(QNetworkReply *reply, qint64 max) {
  if (max <= 0) return;
  auto check = [reply, max] {
    if (!reply->isRunning()) return;
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if ((declared.isValid() && declared.toLongLong() > max) || reply->bytesAvailable() > max) {
      reply->setProperty(TOO_BIG_PROP, true);
      reply->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
}

bool net_reply_too_big(QNetworkReply *reply) { return reply->property(TOO_BIG_PROP).toBool(); }

QJsonValue net_too_big_reply() {
  QJsonObject o;
  o.insert("error", QString("The server's reply is too large."));
  return o;
}

NetRequest new_request(const char *method, const QString &path_or_url, double timeout_s) {
  NetRequest r;
  r.deadline_ms = g_net_deadline_ms;
  r.max_bytes = g_net_reply_max;
  QUrl url = net_abs_url(path_or_url);
  r.url_ok = url.isValid();
  r.req.setUrl(url);
  r.req.setTransferTimeout((int)(timeout_s * 1000));
  r.req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::SameOriginRedirectPolicy);
  r.method = method;
  if (g_token[0]) r.req.setRawHeader("Authorization", QByteArray("Bearer ") + g_token);
  return r;
}

void run_request(NetRequest r, Completion done) {
  QObject *ctx = net_thread_ctx();
  if (!ctx) return;  // the network has been shut down: nothing runs any more
  QMetaObject::invokeMethod(ctx, [r = std::move(r), done = std::move(done)]() {
    auto finish = [done](int status, QJsonValue reply) {
      net_post_main([done, status, reply] {
        if (done) done(status, reply);
      });
    };
    if (!r.url_ok || g_net_offline) {
      finish(0, QJsonValue(QJsonValue::Undefined));
      return;
    }
    QNetworkReply *reply = r.body.isNull()
        ? nam(r.pool)->sendCustomRequest(r.req, r.method)
        : nam(r.pool)->sendCustomRequest(r.req, r.method, r.body);
    net_set_deadline(reply, r.deadline_ms);
    net_set_reply_max(reply, r.max_bytes);
    if (r.progress) {
      auto last = std::make_shared<int>(-1);
      QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                       [progress = r.progress, last](qint64 sent, qint64 total) {
                         const int pct = total > 0 ? (int)(sent * 100 / total) : 0;
                         if (pct == *last) return;
                         *last = pct;
                         net_post_main([progress, sent, total] { progress(sent, total); });
                       });
    }
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finish] {
      if (net_reply_too_big(reply)) {
        reply->deleteLater();
        finish(0, net_too_big_reply());
        return;
      }
      int status = net_reply_status(reply);
      QByteArray body = status ? reply->readAll() : QByteArray();
      reply->deleteLater();
      if (body.size() > NET_PARSE_APART_BYTES) {
        // Parsed apart so the link's frames do not wait behind it. Each request still ends
        // exactly once; different requests never had an order between their completions.
        QMetaObject::invokeMethod(g_parse_ctx, [finish, status, body] {
          finish(status, net_parse_reply(body));
        }, Qt::QueuedConnection);
        return;
      }
      finish(status, net_parse_reply(body));
    });
    if (r.cancel) {
      r.cancel->reply = reply;
      if (r.cancel->asked.load()) reply->abort();
    }
  }, Qt::QueuedConnection);
}

void net_cancel(const std::shared_ptr<NetCancel> &c) {
  if (!c) return;
  c->asked.store(true);
  QObject *ctx = net_thread_ctx();
  if (!ctx) return;
  QMetaObject::invokeMethod(ctx, [c] {
    if (c->reply) c->reply->abort();
  }, Qt::QueuedConnection);
}

static void api(const char *pool, const char *method, const QString &path_or_url,
                const QJsonValue &body, Completion done) {
  NetRequest r = new_request(method, path_or_url, 30);
  r.pool = pool;
  if (!body.isUndefined() && !body.isNull()) {
    QByteArray text = net_json_text(body);
    if (!text.isNull()) {
      r.body = text;
      r.req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    }
  }
  run_request(std::move(r), std::move(done));
}

void net_api(const char *method, const QString &path_or_url, const QJsonValue &body,
             Completion done) {
  api("", method, path_or_url, body, std::move(done));
}

void net_api_pooled(const char *pool, const char *method, const QString &path_or_url,
                    const QJsonValue &body, Completion done) {
  api(pool, method, path_or_url, body, std::move(done));
}
