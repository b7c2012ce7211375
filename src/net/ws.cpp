// WebSocket link on the network thread. The main thread owns g_ws (a shared handle), the
// stored handlers and the generation counter's writes; the socket itself lives on the
// network thread and is only touched there.
#include "net/ws.h"
#include "net/http.h"
#include "core/state.h"
#include "core/wipe.h"
#include "voice/voice.h"

#include <QAbstractEventDispatcher>
#include <QJsonObject>
#include <QMutex>
#include <QTimer>
#include <QWebSocket>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// Frames sent before the handshake ends wait here (at most this many), in order.
constexpr int WS_PENDING_MAX = 4096;

struct WsLink {
  QWebSocket *sock = nullptr;  // network thread
  bool dead = false;           // network thread: the loop has ended
  bool open = false;           // network thread: the handshake has ended
  QList<QString> pending;      // network thread: sent while connecting
  qint64 heard_ms = 0;         // network thread: when the server was last heard (or the start)
  bool ping_out = false;       // network thread: a ping is waiting for its pong
};

int g_ws_keepalive_ms = 10000;

std::atomic<int32_t> g_gen;
// The current link and the network thread's context: the main thread writes them, senders on
// any thread post to them while holding g_ws_lock, so the context cannot go away under a
// sender (net_ws_shutdown clears it under the same lock before the thread ends).
static std::shared_ptr<WsLink> g_ws;
static QObject *g_ws_ctx;
static QMutex g_ws_lock;
static WsEventFn g_on_msg;  // main thread
static WsStateFn g_on_state;

// Parsed frames travel to the main thread in batches: the network thread appends each to
// g_rx with the generation of the link that received it; the main thread takes the whole
// queue at once and applies it in order, dropping frames of a link that has since been
// replaced or closed. One wake-up is posted per batch: when the network thread's loop comes
// round (every frame of one read of the socket is queued by then), or sooner once
// WS_WAKE_FRAMES wait, so the main thread starts on a long read while the rest is parsed.
// (A wake-up per frame, or per empty queue, cost both threads a system call every few
// frames.) A wake-up is always posted before anything the network thread posts after
// queueing a frame (a reply, a link going down), so frames keep their place.
struct WsFrame {
  QJsonValue tree;
  int32_t gen;
};
constexpr size_t WS_WAKE_FRAMES = 64;
static std::mutex g_rx_lock;            // a standard mutex, whose order the thread checker sees
static std::vector<WsFrame> g_rx;       // g_rx_lock
static bool g_rx_woken;                 // g_rx_lock: a wake-up for g_rx is on its way
static std::deque<WsFrame> g_rx_ready;  // main thread: taken from g_rx, not yet applied

// During a flood, applied trees go back to the network thread to be freed there, where
// they were made: freed on the main thread, every few frees waited on the network thread's
// heap lock while it was making the next trees (a futex wait each, costly on this VM). The
// network thread frees them as it queues its next frame. A tree goes back only while
// another frame is already queued (so the network thread is at work), and at most
// WS_SPENT_MAX wait; the main thread frees the rest, and everything waiting, once the queue
// is empty, which ends every flood.
static std::vector<QJsonValue> g_rx_spent;  // g_rx_lock
constexpr size_t WS_SPENT_MAX = 4096;

// ---------------------------------------------------------------------------------------
// [SECTION] Link URL
// ---------------------------------------------------------------------------------------

QString net_ws_url() {
  QByteArray base = net_base().toUtf8();
  QByteArray url;
  if (base.startsWith("https://")) url = "wss://" + base.mid(8);
  else if (base.startsWith("http://")) url = "ws://" + base.mid(7);
  else url = "wss://" + base;
  url += "/ws?token=";
  url += net_token_storage();
  char buf[WS_URL_MAX];
  str_copy(buf, WS_URL_MAX, url.constData());
  QString out = QString::fromUtf8(buf);
  wipe_mem(buf, sizeof buf);  // the token's copies made on the way
  wipe_bytes(&url);
  return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Receive loop (network thread)
// ---------------------------------------------------------------------------------------

// Network thread: frees the trees the main thread has handed back.
static void ws_free_spent() {
  std::vector<QJsonValue> spent;
  std::lock_guard<std::mutex> lock(g_rx_lock);
  spent.swap(g_rx_spent);
  // spent is freed on return, after the lock (declared later, released first)
}

// Main thread: spent trees to the network thread while frames keep coming; else they and
// what waited are freed here, as *spent goes (after the lock).
static void ws_hand_back(std::vector<QJsonValue> *spent) {
  std::lock_guard<std::mutex> lock(g_rx_lock);
  if (g_rx.empty()) {
    for (QJsonValue &t : g_rx_spent) spent->push_back(std::move(t));
    g_rx_spent.clear();
    return;
  }
  if (g_rx_spent.size() + spent->size() > WS_SPENT_MAX) return;
  for (QJsonValue &t : *spent) g_rx_spent.push_back(std::move(t));
  spent->clear();
}

// Main thread: where values spent while a batch is applied are gathered for ws_hand_back.
static std::vector<QJsonValue> *g_applying_spent;

// Main thread: applies the queued frames in order. A handler that runs a nested event loop
// meets the rest of this batch first (they wait in g_rx_ready ahead of later batches).
static void ws_apply_received() {
  std::vector<WsFrame> batch;
  {
    std::lock_guard<std::mutex> lock(g_rx_lock);
    batch.swap(g_rx);
    g_rx_woken = false;
  }
  for (WsFrame &f : batch) g_rx_ready.push_back(std::move(f));
  std::vector<QJsonValue> spent;
  std::vector<QJsonValue> *outer = std::exchange(g_applying_spent, &spent);
  while (!g_rx_ready.empty()) {
    WsFrame f = std::move(g_rx_ready.front());
    g_rx_ready.pop_front();
    if (f.gen == g_gen.load() && g_on_msg) g_on_msg(f.tree);
    spent.push_back(std::move(f.tree));
  }
  g_applying_spent = outer;
  ws_hand_back(&spent);
}

void net_ws_spend(QJsonValue &&v) {
  if (g_applying_spent) g_applying_spent->push_back(std::move(v));
}

// Network thread, g_rx_lock held: whether to post the wake-up for what is queued now.
static bool ws_take_wake(size_t at_least) {
  if (g_rx_woken || g_rx.size() < at_least) return false;
  g_rx_woken = true;
  return true;
}

void net_ws_wake() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(g_rx_lock);
    wake = ws_take_wake(1);
  }
  if (wake) net_post_main(ws_apply_received);
}

static void ws_queue_frame(QJsonValue &&tree, int32_t gen) {
  bool wake;
  std::vector<QJsonValue> spent;  // freed here, after the lock
  {
    std::lock_guard<std::mutex> lock(g_rx_lock);
    g_rx.push_back({std::move(tree), gen});
    wake = ws_take_wake(WS_WAKE_FRAMES);
    spent.swap(g_rx_spent);
  }
  if (wake) net_post_main(ws_apply_received);
}

static void ws_report_down(const std::shared_ptr<WsLink> &link, int32_t gen) {
  if (link->dead) return;
  link->dead = true;
  link->pending.clear();  // a link that failed delivers nothing it held
  if (gen != g_gen.load()) return;
  net_post_main([gen] {
    ws_apply_received();  // what the link received before it went down comes first
    if (gen == g_gen.load() && g_on_state) g_on_state(0);
  });
}

// A JSON number as a 32-bit integer: fractions dropped, out-of-range values held at the ends.
static int ws_int32(double d) {
  if (!(d > -2147483648.0)) return INT32_MIN;
  if (!(d < 2147483647.0)) return INT32_MAX;
  return (int)d;
}

static qint64 ws_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static void ws_heard(const std::shared_ptr<WsLink> &link) {
  link->heard_ms = ws_now_ms();
  link->ping_out = false;
}

// A link whose server has gone quiet without closing (a half-open connection after sleep or
// a network change) is pinged; one that answers nothing by the next tick, or whose handshake
// has not ended after two ticks, is given up as down.
static void ws_keepalive_tick(const std::shared_ptr<WsLink> &link, int32_t gen) {
  ws_free_spent();
  if (link->dead || !link->sock) return;
  const qint64 quiet = ws_now_ms() - link->heard_ms;
  if (link->ping_out || (!link->open && quiet >= 2 * (qint64)g_ws_keepalive_ms)) {
    link->sock->abort();
    ws_report_down(link, gen);
  } else if (link->open && quiet >= g_ws_keepalive_ms) {
    link->ping_out = true;
    link->sock->ping();
  }
}

bool net_ws_voice_frame(const QJsonValue &tree) {
  if (!tree.isObject()) return false;
  QJsonObject o = tree.toObject();
  QJsonValue type = o.value(QLatin1StringView("type"));
  if (!type.isString() || type.toString() != QLatin1StringView("voice_pcm")) return false;
  QJsonValue from = o.value(QLatin1StringView("from_peer_id")),
             pcm = o.value(QLatin1StringView("pcm_b64")),
             rate = o.value(QLatin1StringView("sample_rate"));
  const QString from_text = from.isString() ? from.toString() : QString();
  const QString pcm_text = pcm.isString() ? pcm.toString() : QString();
  voice_on_pcm(from_text, pcm_text, rate.isDouble() ? ws_int32(rate.toDouble()) : 16000);
  return true;
}

// Whether the frame's text can hold a "voice_pcm" frame: its type is spelt out in the text,
// or hidden behind \u escapes (the only escapes that can stand for letters or '_'). Every
// other frame is spared the look into its tree.
static bool ws_may_be_voice(const QByteArray &utf8) {
  return net_text_has(utf8, "voice_pcm") || net_text_has(utf8, "\\u");
}

static void ws_on_text(const std::shared_ptr<WsLink> &link, int32_t gen, const QString &text) {
  if (link->dead || gen != g_gen.load()) return;
  ws_heard(link);
  const QByteArray utf8 = text.toUtf8();
  QJsonValue tree = net_parse_reply(utf8);
  if (tree.isUndefined() || (ws_may_be_voice(utf8) && net_ws_voice_frame(tree))) return;
  ws_queue_frame(std::move(tree), gen);
}

static void ws_start(const std::shared_ptr<WsLink> &link, int32_t gen, const QUrl &url) {
  auto *sock = new QWebSocket();
  link->sock = sock;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   sock, net_ws_wake);
  QObject::connect(sock, &QWebSocket::textMessageReceived, sock,
                   [link, gen](const QString &t) { ws_on_text(link, gen, t); });
  link->heard_ms = ws_now_ms();
  QObject::connect(sock, &QWebSocket::pong, sock, [link](quint64, const QByteArray &) { ws_heard(link); });
  auto *keepalive = new QTimer(sock);
  keepalive->setInterval(g_ws_keepalive_ms);
  QObject::connect(keepalive, &QTimer::timeout, sock, [link, gen] { ws_keepalive_tick(link, gen); });
  keepalive->start();
  QObject::connect(sock, &QWebSocket::connected, sock, [link] {
    link->open = true;
    ws_heard(link);
    const QList<QString> held = std::move(link->pending);
    link->pending.clear();
    for (const QString &text : held)
      if (link->sock && !link->dead) link->sock->sendTextMessage(text);
  });
  QObject::connect(sock, &QWebSocket::disconnected, sock,
                   [link, gen] { ws_report_down(link, gen); });
  // Qt 6.4 names the error signal error(); later versions errorOccurred().
  QObject::connect(sock, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), sock,
                   [link, gen](QAbstractSocket::SocketError) { ws_report_down(link, gen); });
  sock->open(url);
}

static void ws_stop(const std::shared_ptr<WsLink> &link, QObject *ctx) {
  QMetaObject::invokeMethod(ctx, [link] {
    ws_free_spent();
    link->dead = true;
    link->pending.clear();
    if (!link->sock) return;
    QWebSocket *s = link->sock;
    link->sock = nullptr;
    QObject::disconnect(s, nullptr, nullptr, nullptr);
    s->close(QWebSocketProtocol::CloseCodeNormal);
    s->deleteLater();
  }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Open, close, send
// ---------------------------------------------------------------------------------------

static void ws_drop_current() {
  std::shared_ptr<WsLink> old;
  QObject *ctx;
  {
    QMutexLocker lock(&g_ws_lock);
    old.swap(g_ws);
    ctx = g_ws_ctx;
  }
  if (old && ctx) ws_stop(old, ctx);
}

void net_ws_open(WsEventFn on_msg, WsStateFn on_state) {
  int32_t gen = ++g_gen;
  ws_drop_current();
  g_on_msg = std::move(on_msg);
  g_on_state = std::move(on_state);
  QUrl url(net_ws_url(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return;  // no link: nothing to report
  auto link = std::make_shared<WsLink>();
  QObject *ctx = net_thread_ctx();
  {
    QMutexLocker lock(&g_ws_lock);
    g_ws = link;
    g_ws_ctx = ctx;
  }
  QMetaObject::invokeMethod(ctx, [link, gen, url] {
    if (!link->dead) ws_start(link, gen, url);
  }, Qt::QueuedConnection);
}

void net_ws_close() {
  ++g_gen;
  ws_drop_current();
}

void net_ws_send_text(const QByteArray &utf8) {
  QString text = QString::fromUtf8(utf8);
  QMutexLocker lock(&g_ws_lock);
  if (!g_ws || !g_ws_ctx) return;  // no link, or the network thread has ended
  QMetaObject::invokeMethod(g_ws_ctx, [link = g_ws, text = std::move(text)] {
    if (link->dead) return;
    if (link->open && link->sock) link->sock->sendTextMessage(text);
    else if (link->pending.size() < WS_PENDING_MAX) link->pending.append(text);
  }, Qt::QueuedConnection);
}

void net_ws_shutdown() {
  net_ws_close();
  QMutexLocker lock(&g_ws_lock);
  g_ws_ctx = nullptr;
}

void net_ws_send_json(const QJsonValue &tree) {
  QByteArray text = net_json_text(tree);
  if (!text.isNull()) net_ws_send_text(text);
}
