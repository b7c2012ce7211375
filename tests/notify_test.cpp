// Desktop notifications against a notification service of the test's own, registered on a
// private session bus (a dbus-daemon started for the test process), with the dev server and
// a second client over loopback.
#include "chat/chat.h"
#include "app/app.h"
#include "core/json.h"
#include "net/ws.h"
#include "platform/notify.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QDBusConnection>
#include <QJsonObject>
#include <QProcess>
#include <QWebSocket>
#include <QWidget>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <memory>

// The service side of org.freedesktop.Notifications, recording what it is asked.
class NoticeService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
  struct Shown {
    uint id, replaces;
    QString summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
  };
  QStringList caps{"actions", "body", "body-markup"};
  QList<Shown> shown;
  QList<uint> closed;
  uint next_id = 100;

public slots:
  QStringList GetCapabilities() { return caps; }
  uint Notify(const QString &, uint replaces, const QString &, const QString &summary,
              const QString &body, const QStringList &actions, const QVariantMap &hints,
              int timeout) {
    const uint id = replaces ? replaces : next_id++;
    shown.append({id, replaces, summary, body, actions, hints, timeout});
    return id;
  }
  void CloseNotification(uint id) {
    closed.append(id);
    emit NotificationClosed(id, 3);
  }
  QString GetServerInformation(QString &vendor, QString &version, QString &protocol_version) {
    vendor = "tests";
    version = "1";
    protocol_version = "1.2";
    return "notice-service";
  }

signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString &action);
};

namespace {


// A bus of the process's own, named in the environment before anything connects to a
// session bus (ctest runs each test in a process of its own), and ended with the process.
qint64 g_bus_pid;
QString private_bus() {
  static QProcess *daemon;
  static QString address;
  if (daemon) return address;
  daemon = new QProcess;
  daemon->start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  if (!daemon->waitForReadyRead(5000)) return address;
  g_bus_pid = daemon->processId();
  std::atexit([] { ::kill((pid_t)g_bus_pid, SIGTERM); });
  address = QString::fromUtf8(daemon->readLine()).trimmed();
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  return address;
}


class Notify : public ::testing::Test {
protected:
  const QString bus = private_bus();
  DevServer *ds = test_server();
  NoticeService service;
  int64_t me = 0, other = 0, srv = 0, general = 0, srv2 = 0, chat2 = 0;
  QString other_name;
  std::unique_ptr<TestPeer> peer;

  QString conn_name = "notice-service";

  // The service takes the name on a connection of its own, with these capabilities.
  void serve(const QStringList &caps) {
    ASSERT_FALSE(bus.isEmpty()) << "no dbus-daemon";
    service.caps = caps;
    QDBusConnection conn = QDBusConnection::connectToBus(bus, conn_name);
    ASSERT_TRUE(conn.isConnected());
    ASSERT_TRUE(conn.registerObject("/org/freedesktop/Notifications", &service,
                                    QDBusConnection::ExportAllSlots |
                                        QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(conn.registerService("org.freedesktop.Notifications"));
  }
  // The daemon restarts: its connection goes, a new one takes the name.
  void restart(const QStringList &caps) {
    QDBusConnection::disconnectFromBus(conn_name);
    conn_name += "+";
    serve(caps);
  }

  void start(const QStringList &caps = {"actions", "body", "body-markup"}) {
    serve(caps);

    static int n;
    ++n;
    const QString me_name = QString("nt_me%1").arg(n);
    other_name = QString("nt_peer%1").arg(n);
    me = ds_add_user(ds, me_name, "pw-me-123", "Me");
    other = ds_add_user(ds, other_name, "pw-peer-123", QString("Pat %1").arg(n));
    srv = ds_add_server(ds, "Home", me);
    ds_add_member(ds, srv, other);
    general = ds_add_channel(ds, srv, "general");
    srv2 = ds_add_server(ds, "Elsewhere", other);
    ds_add_member(ds, srv2, me);
    chat2 = ds_add_channel(ds, srv2, "chat");

    ASSERT_TRUE(test_sign_in(ds, me_name, me, general));

    peer = std::make_unique<TestPeer>();
    ASSERT_TRUE(peer->open(ds, other_name));
    peer->send({{"type", "ring_pref"}, {"enabled", true}});
  }

  void TearDown() override {
    if (peer) peer->ws.close();
    local_logout();
    delete A.window;
    A.window = nullptr;
    g_voice_no_devices = false;
    QDBusConnection::disconnectFromBus(conn_name);
  }

  // Rings this client from the peer and waits for the notice; answers its index.
  qsizetype ring() {
    const qsizetype before = service.shown.size();
    peer->send({{"type", "call_ring"}, {"target_user_id", (qint64)me}});
    EXPECT_TRUE(test_wait([&] { return service.shown.size() > before; }));
    EXPECT_TRUE(A.call_id[0] && A.call_incoming);
    return service.shown.size() - 1;
  }
  void act(uint id, const char *action) { emit service.ActionInvoked(id, action); }
  static qsizetype frames() { return ds_received_frames(test_server()).size(); }
  static int sent_of_type(qsizetype since, const char *type) {
    const QList<QJsonObject> all = ds_received_frames(test_server());
    int n = 0;
    for (qsizetype i = since; i < all.size(); ++i) n += all[i].value("type").toString() == type;
    return n;
  }
};

TEST_F(Notify, AnIncomingCallIsNoticedUntilItIsSettledHoweverItEnds) {
  start();
  A.window->hide();

  // Cancelled by the caller: withdrawn; an action on the old notice then does nothing, and
  // another program's notice id is not ours to answer.
  qsizetype i = ring();
  const NoticeService::Shown first = service.shown[i];
  EXPECT_EQ(first.summary, "Incoming call");
  EXPECT_EQ(first.body, QString::fromUtf8(A.call_text));
  EXPECT_EQ(first.actions,
            QStringList({"default", "Show", "answer", "Answer", "decline", "Decline"}));
  EXPECT_EQ(first.hints.value("urgency").value<uchar>(), 2);
  EXPECT_EQ(first.hints.value("desktop-entry").toString(), "parlane");
  EXPECT_EQ(first.timeout, 0);
  peer->send({{"type", "call_cancel"}, {"call_id", jstr(peer->last("call_outgoing"), "call_id")}});
  ASSERT_TRUE(test_wait([&] { return service.closed.contains(first.id); }));
  EXPECT_EQ(A.call_id[0], 0);
  qsizetype m = frames();
  act(first.id, "answer");
  act(4242, "answer");
  QTest::qWait(200);
  EXPECT_EQ(sent_of_type(m, "call_accept"), 0);

  // Declined from the notice: the caller hears "declined", the notice goes.
  i = ring();
  const uint declined = service.shown[i].id;
  EXPECT_NE(declined, first.id);
  act(declined, "decline");
  ASSERT_TRUE(test_wait([&] { return jstr(peer->last("call_ended"), "reason") == "declined"; }));
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(declined); }));
  EXPECT_FALSE(A.window->isVisible());

  // Answered in the window: the banner's answer withdraws the notice as well.
  i = ring();
  const uint in_window = service.shown[i].id;
  app_call_respond("decline");
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(in_window); }));

  // Answered from the notice: the window comes up, the call is accepted and joined.
  i = ring();
  const uint answered = service.shown[i].id;
  const QString call = QString::fromUtf8(A.call_id);
  m = frames();
  act(answered, "answer");
  ASSERT_TRUE(test_wait([&] { return sent_of_type(m, "call_accept") == 1; }));
  EXPECT_TRUE(A.window->isVisible());
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(answered); }));
  EXPECT_TRUE(test_wait([&] { return jstr(peer->last("call_ended"), "reason") == "accepted"; }));
  EXPECT_LT(A.voice_channel_id, 0);  // the direct call's room

  // A call still ringing at sign-out is withdrawn with it.
  app_voice_leave();
  i = ring();
  const uint at_sign_out = service.shown[i].id;
  local_logout();
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(at_sign_out); }));
}

TEST_F(Notify, AServiceWithoutActionsGetsNoneAndARestartedServiceIsAskedAgain) {
  start({"body"});
  qsizetype i = ring();
  EXPECT_TRUE(service.shown[i].actions.isEmpty());
  EXPECT_EQ(service.shown[i].body, QString::fromUtf8(A.call_text));  // no markup: as it is
  const uint old = service.shown[i].id;

  // The daemon restarts while the call rings, now with actions. Its ids are its own: one
  // that was ours before (another program's notice now) answers nothing.
  restart({"actions", "body"});
  ASSERT_TRUE(test_wait([] { return !pl_notify_supports("body"); }));
  const qsizetype m = frames();
  act(old, "answer");
  QTest::qWait(200);
  EXPECT_EQ(sent_of_type(m, "call_accept"), 0);
  EXPECT_TRUE(A.call_id[0] && A.call_incoming);

  app_call_respond("decline");
  i = ring();
  EXPECT_EQ(service.shown[i].actions,
            QStringList({"default", "Show", "answer", "Answer", "decline", "Decline"}));
}

TEST_F(Notify, MessagesTheUserCannotSeeAreNoticedAndOpenTheirConversation) {
  start();
  A.window->hide();
  const QString pat = jstr(find_user(other), "display_name");

  // A direct message while the window is hidden; markup in it stays text.
  peer->send({{"type", "chat_send"}, {"dm_peer_id", (qint64)me}, {"content", "<b>hi</b> & bye"}});
  ASSERT_TRUE(test_wait([&] { return service.shown.size() == 1; }));
  const NoticeService::Shown dm = service.shown[0];
  EXPECT_EQ(dm.summary, pat);
  EXPECT_EQ(dm.body, "&lt;b&gt;hi&lt;/b&gt; &amp; bye");
  EXPECT_EQ(dm.hints.value("category").toString(), "im.received");
  EXPECT_EQ(dm.actions, QStringList({"default", "Open"}));

  // The next one in the same conversation replaces it; a long one is cut.
  peer->send({{"type", "chat_send"}, {"dm_peer_id", (qint64)me}, {"content", QString(300, 'z')}});
  ASSERT_TRUE(test_wait([&] { return service.shown.size() == 2; }));
  EXPECT_EQ(service.shown[1].replaces, dm.id);
  EXPECT_EQ(service.shown[1].body, QString(200, 'z') + QChar(0x2026));

  // A channel of another server gets a notice of its own.
  peer->send({{"type", "chat_send"}, {"channel_id", (qint64)chat2}, {"content", "over here"}});
  ASSERT_TRUE(test_wait([&] { return service.shown.size() == 3; }));
  const NoticeService::Shown channel = service.shown[2];
  EXPECT_EQ(channel.replaces, 0u);
  EXPECT_EQ(channel.summary, pat + " in #chat");
  EXPECT_EQ(channel.body, "over here");

  // Our own messages raise nothing.
  net_ws_send_json(QJsonObject{{"type", "chat_send"}, {"channel_id", (qint64)general},
                               {"content", "mine"}});
  ASSERT_TRUE(test_wait([] { return !A.messages.isEmpty() && jstr(A.messages.last(), "content") == "mine"; }));
  EXPECT_EQ(service.shown.size(), 3);

  // A click on the channel's notice shows the window on that server and channel.
  act(channel.id, "default");
  ASSERT_TRUE(test_wait([&] { return A.window->isVisible() && A.cur_channel_id == chat2; }));
  EXPECT_EQ(A.cur_server_id, srv2);
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(channel.id); }));

  // With the window in front, a message in the open channel raises nothing, and opening the
  // direct conversation withdraws its notice.
  ASSERT_TRUE(QTest::qWaitForWindowActive(A.window));
  peer->send({{"type", "chat_send"}, {"channel_id", (qint64)chat2}, {"content", "seen"}});
  ASSERT_TRUE(test_wait([] { return jstr(A.messages.last(), "content") == "seen"; }));
  EXPECT_EQ(service.shown.size(), 3);
  app_select_dm(other);
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(dm.id); }));

  // Signing out withdraws what is left.
  A.window->hide();
  peer->send({{"type", "chat_send"}, {"channel_id", (qint64)general}, {"content", "later"}});
  ASSERT_TRUE(test_wait([&] { return service.shown.size() == 4; }));
  local_logout();
  EXPECT_TRUE(test_wait([&] { return service.closed.contains(service.shown[3].id); }));
}

}  // namespace

#include "notify_test.moc"
