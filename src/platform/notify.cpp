// Desktop notifications over D-Bus: see notify.h.
#include "platform/notify.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariantMap>

static const char *const SERVICE = "org.freedesktop.Notifications";
static const char *const PATH = "/org/freedesktop/Notifications";
static const char *const IFACE = "org.freedesktop.Notifications";

// Receives the service's two signals; QtDBus delivers signals to slots only.
class PLNotifySignals : public QObject {
  Q_OBJECT
public slots:
  void action(uint id, const QString &key);
  void closed(uint id, uint reason);
};

enum CapsState { CAPS_UNASKED, CAPS_ASKED, CAPS_KNOWN };

// Main thread. A handle maps to the service's id once Notify has answered (0 until then).
static CapsState g_caps_state = CAPS_UNASKED;
static QStringList g_caps;
static QList<std::pair<int, PLNotice>> g_waiting;  // shown once the capabilities are known
static QHash<int, uint> g_id_of;                   // handle -> service id, 0 while asking
static QHash<uint, int> g_handle_of;               // service id -> handle
static QList<int> g_withdraw_on_answer;           // withdrawn before the service named it
static QHash<int, PLNotice> g_replace_on_answer;   // replaced before the service named it
static int g_next_handle;
static int g_service_gen;  // moves when another service (or none) takes the name
static PLNotifySignals *g_signals;
static void (*g_on_action)(int, const QString &);
static void (*g_on_closed)(int);

void pl_notify_on_action(void (*fn)(int, const QString &)) { g_on_action = fn; }
void pl_notify_on_closed(void (*fn)(int)) { g_on_closed = fn; }

bool pl_notify_supports(const char *capability) {
  return g_caps_state == CAPS_KNOWN && g_caps.contains(QLatin1StringView(capability));
}

static QDBusMessage call(const char *method) {
  return QDBusMessage::createMethodCall(SERVICE, PATH, IFACE, method);
}

static void forget(int handle) {
  const uint id = g_id_of.take(handle);
  if (id) g_handle_of.remove(id);
  g_withdraw_on_answer.removeAll(handle);
  g_replace_on_answer.remove(handle);
}

void PLNotifySignals::action(uint id, const QString &key) {
  const int handle = g_handle_of.value(id);  // other programs' ids are not ours to answer
  if (handle && g_on_action) g_on_action(handle, key);
}

void PLNotifySignals::closed(uint id, uint) {
  const int handle = g_handle_of.value(id);
  if (!handle) return;
  forget(handle);
  if (g_on_closed) g_on_closed(handle);
}

static void send(int handle, const PLNotice &n, uint replaces_id) {
  QVariantMap hints;
  hints.insert("urgency", QVariant::fromValue<uchar>((uchar)qBound(0, n.urgency, 2)));
  hints.insert("desktop-entry", QString("parlane"));
  if (!n.category.isEmpty()) hints.insert("category", n.category);
  const QString body = pl_notify_supports("body-markup") ? n.body.toHtmlEscaped() : n.body;
  const QStringList actions = pl_notify_supports("actions") ? n.actions : QStringList();
  QDBusMessage m = call("Notify");
  m << QString("Parlane") << replaces_id << QString("parlane") << n.summary << body << actions
    << hints << (qint32)n.timeout_ms;
  auto *w = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m), qApp);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, [handle](QDBusPendingCallWatcher *w) {
    w->deleteLater();
    QDBusPendingReply<uint> reply = *w;
    if (!g_id_of.contains(handle)) return;  // forgotten meanwhile
    const uint id = reply.isError() ? 0 : reply.value();
    if (!id) {
      forget(handle);
      return;
    }
    g_id_of[handle] = id;
    g_handle_of.insert(id, handle);
    if (g_withdraw_on_answer.contains(handle)) {
      g_replace_on_answer.remove(handle);
      pl_notify_withdraw(handle);
    } else if (g_replace_on_answer.contains(handle)) {
      send(handle, g_replace_on_answer.take(handle), id);
    }
  });
}

static void caps_answered(QDBusPendingCallWatcher *w, int gen) {
  w->deleteLater();
  if (gen != g_service_gen) return;  // the service that answered is gone
  QDBusPendingReply<QStringList> reply = *w;
  g_caps = reply.isError() ? QStringList() : reply.value();
  g_caps_state = CAPS_KNOWN;
  const auto waiting = std::exchange(g_waiting, {});
  for (const auto &[handle, n] : waiting)
    if (g_id_of.contains(handle) && !g_withdraw_on_answer.contains(handle)) send(handle, n, 0);
    else forget(handle);
}

// Another service took the name, or none holds it now: the notices shown went with the old
// one, and its ids mean nothing to the next (which hands out its own, perhaps the same
// numbers for other programs' notices). Everything is forgotten and the next notice asks
// the capabilities again.
static void service_changed() {
  g_service_gen++;
  const QList<int> handles = g_id_of.keys();
  g_id_of.clear();
  g_handle_of.clear();
  g_withdraw_on_answer.clear();
  g_replace_on_answer.clear();
  g_waiting.clear();
  g_caps.clear();
  g_caps_state = CAPS_UNASKED;
  for (int h : handles)
    if (g_on_closed) g_on_closed(h);
}

// The first notice connects the signals and watches the name; each service is asked once
// what it offers.
static bool start() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!g_signals) {
    g_signals = new PLNotifySignals;
    g_signals->setParent(qApp);
    bus.connect(SERVICE, PATH, IFACE, "ActionInvoked", g_signals, SLOT(action(uint, QString)));
    bus.connect(SERVICE, PATH, IFACE, "NotificationClosed", g_signals, SLOT(closed(uint, uint)));
    auto *watch = new QDBusServiceWatcher(SERVICE, bus, QDBusServiceWatcher::WatchForOwnerChange,
                                          g_signals);
    QObject::connect(watch, &QDBusServiceWatcher::serviceOwnerChanged, g_signals,
                     [] { service_changed(); });
  }
  if (g_caps_state != CAPS_UNASKED) return true;
  g_caps_state = CAPS_ASKED;
  auto *w = new QDBusPendingCallWatcher(bus.asyncCall(call("GetCapabilities")), qApp);
  QObject::connect(w, &QDBusPendingCallWatcher::finished,
                   [gen = g_service_gen](QDBusPendingCallWatcher *w) { caps_answered(w, gen); });
  return true;
}

int pl_notify_show(const PLNotice &n, int replaces) {
  if (!start()) return 0;
  if (replaces && g_id_of.contains(replaces) && !g_withdraw_on_answer.contains(replaces)) {
    if (const uint id = g_id_of.value(replaces)) {
      send(replaces, n, id);  // the service keeps the id for the replacement
      return replaces;
    }
    // Not named by the service yet: shown in its place once it is.
    for (auto &[handle, waiting] : g_waiting)
      if (handle == replaces) {
        waiting = n;
        return replaces;
      }
    g_replace_on_answer.insert(replaces, n);
    return replaces;
  }
  const int handle = ++g_next_handle;
  g_id_of.insert(handle, 0);
  if (g_caps_state == CAPS_KNOWN) send(handle, n, 0);
  else g_waiting.append({handle, n});
  return handle;
}

void pl_notify_withdraw(int handle) {
  if (!g_id_of.contains(handle)) return;
  const uint id = g_id_of.value(handle);
  if (!id) {
    if (!g_withdraw_on_answer.contains(handle)) g_withdraw_on_answer.append(handle);
    return;
  }
  QDBusMessage m = call("CloseNotification");
  m << id;
  QDBusConnection::sessionBus().asyncCall(m);
  // Forgotten when the service reports it closed; a service that never does keeps a few
  // bytes per notice for the run.
}

#include "notify.moc"
