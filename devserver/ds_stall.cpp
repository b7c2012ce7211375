// Stalled replies, for the client's tests: replies held back until released, or sent one
// byte at a time. Everything here runs on the server thread.
#include "ds_internal.h"

#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

// Takes over replies whose path starts with the prefix in ds->stall: ds_stalled returns true for
// those and false for the rest. A positive trickle_ms sends a byte per timer tick; otherwise the
// reply waits in the held list until release. The other entry points reach that state through
// ds_on_server.
static void ds_trickle(QTcpSocket *sock, const QByteArray &out, bool close, int every_ms) {
  auto *timer = new QTimer(sock);
  auto at = std::make_shared<qsizetype>(0);
  QObject::connect(timer, &QTimer::timeout, sock, [sock, timer, out, close, at] {
    sock->write(out.mid((*at)++, 1));
    if (*at < out.size()) return;
    timer->deleteLater();
    if (close) sock->disconnectFromHost();
  });
  timer->start(every_ms);
}

bool ds_stalled(DevServer *ds, QTcpSocket *sock, const QString &path, const QByteArray &out,
                bool close) {
  DsStall &st = ds->stall;
  if (st.prefix.isEmpty() || !path.startsWith(st.prefix)) return false;
  if (st.trickle_ms > 0) ds_trickle(sock, out, close, st.trickle_ms);
  else st.held.append({sock, out, close});
  return true;
}

template <typename F>
static void ds_on_server(DevServer *ds, F fn) {
  // A blocking queued call to the thread already running would deadlock, so fn runs directly
  // there.
  if (QThread::currentThread() == ds->thread) fn();
  else QMetaObject::invokeMethod(ds->ctx, fn, Qt::BlockingQueuedConnection);
}

void ds_stall_replies(DevServer *ds, const QString &path_prefix, int trickle_ms) {
  ds_on_server(ds, [&] {
    DsStall &st = ds->stall;
    st.prefix = path_prefix;
    st.trickle_ms = trickle_ms;
  });
}

void ds_release_stalled(DevServer *ds) {
  ds_on_server(ds, [&] {
    // The swap empties the list and clears the prefix in one step, so later replies pass normally.
    // Trickles already running carry on.
    DsStall st = std::exchange(ds->stall, DsStall());
    for (const DsStall::Held &h : st.held) {
      if (!h.sock) continue;
      h.sock->write(h.out);
      if (h.close) h.sock->disconnectFromHost();
    }
  });
}

int ds_stalled_count(DevServer *ds) {
  int n = 0;
  ds_on_server(ds, [&] {
    for (const DsStall::Held &h : ds->stall.held) n += h.sock ? 1 : 0;
  });
  return n;
}
