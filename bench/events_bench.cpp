// The live event path: message_created frames from a loopback WebSocket server, parsed on
// the network thread, handed to the main thread and applied by the event handler. With no
// window the transcript renderer has nothing to draw, so this measures the path itself.
// The server sends from a thread of its own: on the main thread its writes waited for the
// client's turns (the socket takes a part of the 1,000 frames at a time), so the case
// measured the two taking turns on one thread rather than the client's path.
#include "core/state.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <atomic>
#include <benchmark/benchmark.h>

// CPU time the named thread of this process has had, in nanoseconds (-1: no such thread).
static double thread_cpu_ns(const char *name) {
  for (const QString &tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + tid + "/comm");
    if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
    QFile stat("/proc/self/task/" + tid + "/schedstat");
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    return stat.readAll().split(' ').value(0).toDouble();
  }
  return -1;
}

static void BM_MessageCreatedEvents(benchmark::State &state) {
  const int n = (int)state.range(0);
  // The server, its connection and their sends live on the sender thread.
  QThread sender;
  sender.setObjectName("bench-sender");
  sender.start();
  QObject ctx;
  ctx.moveToThread(&sender);
  QWebSocketServer *server = nullptr;
  std::atomic<QWebSocket *> peer{nullptr};
  quint16 port = 0;
  QMetaObject::invokeMethod(&ctx, [&] {
    server = new QWebSocketServer("bench", QWebSocketServer::NonSecureMode);
    server->listen(QHostAddress::LocalHost);
    port = server->serverPort();
    QObject::connect(server, &QWebSocketServer::newConnection,
                     [&] { peer = server->nextPendingConnection(); });
  }, Qt::BlockingQueuedConnection);
  auto stop_sender = [&] {
    QMetaObject::invokeMethod(&ctx, [&] {
      delete peer.load();
      delete server;
    }, Qt::BlockingQueuedConnection);
    sender.quit();
    sender.wait();
  };

  app_state_reset();
  A.signed_in = 1;
  A.cur_channel_id = 5;
  A.cur_dm_peer_id = -1;
  net_set_base(QString("http://127.0.0.1:%1").arg(port));
  net_set_token("bench");
  net_ws_open(app_on_event, app_on_link_state);
  QElapsedTimer wait;
  wait.start();
  while (!peer && wait.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (!peer) {
    state.SkipWithError("no link");
    net_ws_close();
    stop_sender();
    return;
  }
  std::vector<QString> frames;
  for (int i = 0; i < n; i++)
    frames.push_back(QString(R"({"type":"message_created","message":{"id":%1,"channel_id":5,)"
                             R"("user_id":2,"display_name":"Bob","content":"Message number %1 )"
                             R"(with a little text","created_at":"2026-12-16T10:%2:00","dm_thread_id":null}})")
                         .arg(i).arg(i % 60, 2, 10, QChar('0')));
  const double net_start = thread_cpu_ns("parlane-net");
  for (auto _ : state) {
    A.messages = QJsonArray();
    QMetaObject::invokeMethod(&ctx, [&] {
      for (const QString &f : frames) peer.load()->sendTextMessage(f);
      peer.load()->flush();
    }, Qt::QueuedConnection);
    // The open conversation keeps only its newest messages, so wait for the last one. The
    // wait sleeps until something arrives, as the window's own loop does: polling would
    // take a core from the network thread on this 2-core machine.
    auto last_id = [] {
      return A.messages.isEmpty() ? -1 : A.messages.last().toObject().value("id").toInteger(-1);
    };
    while (last_id() != n - 1) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  state.SetItemsProcessed(state.iterations() * n);
  // The network thread's share: receiving, parsing and queueing, per event.
  if (net_start >= 0 && state.iterations() > 0)
    state.counters["net_us"] =
        (thread_cpu_ns("parlane-net") - net_start) / 1e3 / ((double)state.iterations() * n);
  A.signed_in = 0;
  net_ws_close();
  stop_sender();
  app_state_reset();
}
BENCHMARK(BM_MessageCreatedEvents)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
