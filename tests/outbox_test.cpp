// The outbox, uploads and the connection bar against the in-process dev server over
// loopback: a link that drops while messages are typed (nothing lost, nothing doubled,
// order kept, across a restart and a killed process), "Not sent" with Retry and Delete,
// the account's file, uploads with their progress rows, dropped files, and the bar that
// says the link is down.
#include "app/actions.h"
#include "app/app.h"
#include "chat/chat.h"
#include "chat/outbox.h"
#include "core/json.h"
#include "core/state.h"
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/dialog.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) {
  *os << '[' << l.join(" | ").toStdString() << ']';
}
QT_END_NAMESPACE

namespace {

// Every element below v with this kind, in tree order.
void collect(PLView *v, uint8_t kind, QList<PLView *> *out) {
  if (!v) return;
  for (PLView *c : v->children) {
    if (c->kind == kind && pl_shown(c)) out->append(c);
    collect(c, kind, out);
  }
}

QStringList label_texts(PLView *root) {
  QList<PLView *> views;
  collect(root, PL_LABEL, &views);
  QStringList out;
  for (PLView *v : views) out.append(v->text);
  return out;
}

QList<PLView *> buttons_with(PLView *root, const char *action) {
  QList<PLView *> views, out;
  collect(root, PL_BUTTON, &views);
  for (PLView *v : views)
    if (v->action && strcmp(v->action, action) == 0) out.append(v);
  return out;
}

// The names of the attachments sent from mark on, with where they went.
QStringList sent_attachments(qsizetype mark) {
  QStringList out;
  const QList<QJsonObject> all = ds_received_frames(test_server());
  for (qsizetype i = mark; i < all.size(); ++i) {
    const QJsonObject att = all[i].value("attachment").toObject();
    if (all[i].value("type") != QLatin1String("chat_send") || att.isEmpty()) continue;
    const QString where = all[i].contains("dm_peer_id")
        ? QString("dm %1").arg(all[i].value("dm_peer_id").toInteger())
        : QString("channel %1").arg(all[i].value("channel_id").toInteger());
    out.append(att.value("name").toString() + " to " + where);
  }
  return out;
}

class Outbox : public ::testing::Test {
protected:
  static inline int64_t uid = -1, peer = -1, sid = -1, channel = -1;
  static void SetUpTestSuite() {
    DevServer *ds = test_server();
    uid = ds_add_user(ds, "outbox_user", "pw-outbox-123", "Outboxer");
    peer = ds_add_user(ds, "outbox_peer", "pw-outbox-456", "Peer");
    sid = ds_add_server(ds, "Outbox Space", uid);
    ds_add_member(ds, sid, uid, "OWNER");
    ds_add_member(ds, sid, peer, "MEMBER");
    channel = ds_add_channel(ds, sid, "general");
  }
  void SetUp() override {
    g_reconnect_ms = 200;
    ds_hold_chat(test_server(), uid, DS_CHAT_NORMAL);
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(test_wait([] { return outbox_link_live(); }));
  }
  void TearDown() override {
    ds_set_unreachable(test_server(), false);
    ds_hold_chat(test_server(), uid, DS_CHAT_NORMAL);
    if (A.signed_in) outbox_close(true);
    test_window_close();
    g_reconnect_ms = 3000;
    g_outbox_confirm_ms = 30000;
  }
  static bool sign_in() { return test_sign_in(test_server(), "outbox_user", uid, channel); }
  static QString file() { return outbox_file_path(ds_base_url(test_server()), uid); }
  static void type(const QString &text) {
    ui_set_text(A.composer_field, text);
    app_send();
  }
  static void go_down() {
    ds_set_unreachable(test_server(), true);
    ASSERT_TRUE(test_wait([] { return !outbox_link_live(); }));
  }
  // The process ends without any shutdown path: nothing is written or closed on the way,
  // the memory is simply gone. The next sign-in reads the file.
  static void kill9() {
    outbox_drop_memory();
    A.signed_in = 0;
    net_ws_close();
  }
  static QStringList texts(int64_t ch, int64_t dm = -1) {
    return ds_conversation_texts(test_server(), uid, ch, dm);
  }
  static bool outbox_empty() { return outbox_items().isEmpty(); }
};

TEST_F(Outbox, MessagesTypedWhileTheLinkIsDownGoOnceInOrderToWhereTheyWereWritten) {
  const qsizetype mark = ds_received_frames(test_server()).size();
  go_down();
  type("one");
  EXPECT_EQ(ui_text(A.composer_field), "");
  app_select_dm(peer);
  type("two");
  app_select_channel(channel);
  type("three");

  // Kept, shown at the end of their conversation as pending rows, and in the account's file.
  render_flush();
  QStringList shown = label_texts(A.chat_list);
  EXPECT_EQ(shown.count("Sending\u2026"), 2) << shown.join(" | ").toStdString();
  EXPECT_TRUE(shown.contains("one") && shown.contains("three")) << shown.join(" | ").toStdString();
  EXPECT_FALSE(shown.contains("two")) << shown.join(" | ").toStdString();
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(file()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(outbox_items().size(), 3);

  ds_set_unreachable(test_server(), false);
  ASSERT_TRUE(test_wait(outbox_empty));
  EXPECT_EQ(test_sent_chat(mark), QStringList({"one", "two", "three"}));
  EXPECT_EQ(texts(channel), QStringList({"one", "three"}));
  EXPECT_EQ(texts(-1, peer), QStringList({"two"}));
  EXPECT_FALSE(QFile::exists(file()));  // nothing waits: no file
  render_flush();
  EXPECT_FALSE(label_texts(A.chat_list).contains("Sending\u2026"));
  EXPECT_EQ(label_texts(A.chat_list).filter("three").size(), 1);  // the server's copy
}

// A restart (the session torn down, the file read again at the next sign-in) and a killed
// process (no shutdown path at all) lose nothing and double nothing, whether the message
// never left, left and was lost on the way, or reached the server whose answer never came.
TEST_F(Outbox, RestartAndKillLoseNothingAndDoubleNothing) {
  struct {
    const char *name;
    DsChatHold hold;  // what the server does with the frame before the end
    bool kill;        // no shutdown path, else the session is signed out of locally
    int frames;       // chat_send frames the server receives for the message in all
  } cases[] = {
      {"never left, killed", DS_CHAT_NORMAL, true, 1},
      {"never left, restarted", DS_CHAT_NORMAL, false, 1},
      {"lost on the way, killed", DS_CHAT_SWALLOW, true, 2},
      {"stored but untold, killed", DS_CHAT_UNTOLD, true, 1},
      {"stored but untold, restarted", DS_CHAT_UNTOLD, false, 1},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const QString first = QString("first %1").arg(n), second = QString("second %1").arg(n);
    n++;
    const qsizetype mark = ds_received_frames(test_server()).size();
    const QStringList before = texts(channel);
    if (c.hold == DS_CHAT_NORMAL) {
      go_down();
    } else {
      ds_hold_chat(test_server(), uid, c.hold);
    }
    type(first);
    type(second);
    if (c.hold != DS_CHAT_NORMAL) {  // both written, neither answered
      ASSERT_TRUE(test_wait([&] { return test_sent_chat(mark).size() == 2; }));
    }
    ASSERT_TRUE(QFile::exists(file()));
    if (c.kill) {
      kill9();
    } else {
      local_logout();
      ASSERT_TRUE(outbox_empty());
    }
    ds_hold_chat(test_server(), uid, DS_CHAT_NORMAL);
    ds_set_unreachable(test_server(), false);
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(test_wait([] { return outbox_link_live() && outbox_empty(); }));
    EXPECT_EQ(texts(channel), before + QStringList({first, second}));
    EXPECT_EQ(test_sent_chat(mark).count(first), c.frames);
    EXPECT_EQ(test_sent_chat(mark).count(second), c.frames);
    EXPECT_FALSE(QFile::exists(file()));
  }
}

TEST_F(Outbox, UnansweredOnALiveLinkShowsNotSentWithRetryAndDelete) {
  g_outbox_confirm_ms = 300;
  const qsizetype mark = ds_received_frames(test_server()).size();
  ds_hold_chat(test_server(), uid, DS_CHAT_SWALLOW);
  type("retry me");
  type("delete me");
  render_flush();
  EXPECT_TRUE(label_texts(A.chat_list).contains("Sending\u2026"));
  ASSERT_TRUE(test_wait([] {
    render_flush();
    return label_texts(A.chat_list).count("Not sent") == 2;
  }));
  QList<PLView *> retry = buttons_with(A.chat_list, "onRetryPending:"),
                  del = buttons_with(A.chat_list, "onDeletePending:");
  ASSERT_EQ(retry.size(), 2);
  ASSERT_EQ(del.size(), 2);
  ds_hold_chat(test_server(), uid, DS_CHAT_NORMAL);

  ASSERT_TRUE(app_dispatch("onDeletePending:", del[1]->tag));
  ASSERT_EQ(outbox_items().size(), 1);
  EXPECT_EQ(outbox_items()[0].content, "retry me");
  ASSERT_TRUE(app_dispatch("onRetryPending:", retry[0]->tag));
  ASSERT_TRUE(test_wait(outbox_empty));
  EXPECT_EQ(texts(channel).filter("me"), QStringList({"retry me"}));
  EXPECT_EQ(test_sent_chat(mark), QStringList({"retry me", "delete me", "retry me"}));
  render_flush();
  EXPECT_EQ(label_texts(A.chat_list).count("Not sent"), 0);
}

TEST_F(Outbox, AFileThatIsNoOutboxIsMovedAsideAndLogOutDeletesTheFile) {
  const QString url = "http://outbox.test:1";
  const int64_t other = 777;
  const QByteArray good = R"({"channel_id":5,"content":"kept","written":false,"after_id":-1})";
  struct {
    const char *name;
    QByteArray bytes;
    QStringList loaded;
    bool aside;
  } cases[] = {
      {"no JSON", "{not json", {}, true},
      {"no items", R"({"items":7})", {}, true},
      {"one bad entry", "{\"items\":[" + good + R"(,{"content":3},{"dm_peer_id":-4,"content":"x"}]})",
       {"kept"}, true},
      {"good", "{\"items\":[" + good + "]}", {"kept"}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    outbox_drop_memory();
    const QString path = outbox_file_path(url, other);
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.bytes);
    f.close();
    outbox_open_account(url, other);
    QStringList loaded;
    for (const OutItem &it : outbox_items()) loaded.append(it.content);
    EXPECT_EQ(loaded, c.loaded);
    const QStringList aside =
        QDir(QFileInfo(path).absolutePath()).entryList({"*.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), c.aside ? 1 : 0);
    if (c.aside) {
      QFile a(QFileInfo(path).absolutePath() + "/" + aside[0]);
      ASSERT_TRUE(a.open(QIODevice::ReadOnly));
      EXPECT_EQ(a.readAll(), c.bytes);  // nothing of it is lost
    }
    EXPECT_EQ(QFile::exists(path), !c.loaded.isEmpty());
  }
  outbox_drop_memory();

  // "Log Out" deletes the signed-in account's file; other accounts' files stay.
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(test_wait([] { return outbox_link_live(); }));
  go_down();
  type("gone with the account");
  ASSERT_TRUE(QFile::exists(file()));
  app_logout();
  EXPECT_FALSE(QFile::exists(file()));
  EXPECT_TRUE(QFile::exists(outbox_file_path(url, other)));
}

// ---------------------------------------------------------------------------------------

QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  return path;
}

TEST_F(Outbox, UploadsShowTheirOwnProgressAndGoWhereTheyWereChosen) {
  QTemporaryDir dir;
  const QString a = write_file(dir, "alpha.txt", QByteArray(300000, 'a'));
  const QString b = write_file(dir, "beta.txt", QByteArray(200000, 'b'));
  const QString c = write_file(dir, "gamma.txt", "c");
  const qsizetype mark = ds_received_frames(test_server()).size();
  ds_stall_replies(test_server(), "/api/upload");

  // Two uploads at once from the channel, each with its own row; then a switch to the DM.
  app_open_panel_answer_next(a);
  app_attach();
  app_open_panel_answer_next(b);
  app_attach();
  app_select_dm(peer);
  ASSERT_TRUE(test_wait([] {
    const QStringList rows = label_texts(A.chat_panel);
    return rows.contains("Uploading alpha.txt \u2014 100%") &&
           rows.contains("Uploading beta.txt \u2014 100%");
  })) << label_texts(A.chat_panel).join(" | ").toStdString();
  QList<PLView *> cancel = buttons_with(A.chat_panel, "onCancelUpload:");
  ASSERT_EQ(cancel.size(), 2);
  ASSERT_TRUE(app_dispatch("onCancelUpload:", cancel[0]->tag));  // alpha's
  EXPECT_EQ(app_upload_count(), 1);

  ds_release_stalled(test_server());
  ds_stall_replies(test_server(), "/no-stall");
  ASSERT_TRUE(test_wait([&] { return sent_attachments(mark).size() == 1 && outbox_empty(); }));
  EXPECT_EQ(sent_attachments(mark), QStringList({QString("beta.txt to channel %1").arg(channel)}));
  EXPECT_EQ(app_upload_count(), 0);
  EXPECT_TRUE(buttons_with(A.chat_panel, "onCancelUpload:").isEmpty());

  // An upload that ends while the link is down waits in the outbox for it.
  g_reconnect_ms = 60000;  // the link stays down while the upload runs
  ds_drop_links(test_server(), uid);
  ASSERT_TRUE(test_wait([] { return !outbox_link_live(); }));
  app_open_panel_answer_next(c);
  app_attach();
  ASSERT_TRUE(test_wait([] { return outbox_items().size() == 1; }));
  EXPECT_TRUE(outbox_items()[0].attachment.isObject());
  EXPECT_EQ(outbox_items()[0].conv.peer, peer);
  EXPECT_EQ(sent_attachments(mark).size(), 1);
  g_reconnect_ms = 200;
  net_ws_open(app_on_event, app_on_link_state);  // the next attempt, now
  ASSERT_TRUE(test_wait([] { return outbox_link_live() && outbox_empty(); }));
  EXPECT_EQ(sent_attachments(mark).last(), QString("gamma.txt to dm %1").arg(peer));
}

TEST_F(Outbox, FilesDroppedOnTheWindowGoInOrderToTheOpenConversation) {
  QTemporaryDir dir;
  QList<QUrl> urls;
  QStringList want;
  for (int i = 0; i < 3; ++i) {
    const QString name = QString("drop%1.txt").arg(i);
    urls.append(QUrl::fromLocalFile(write_file(dir, name, QByteArray(1000 * (3 - i), 'x'))));
    want.append(name + QString(" to channel %1").arg(channel));
  }
  const qsizetype mark = ds_received_frames(test_server()).size();
  auto *data = new QMimeData;
  data->setUrls(urls);
  QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(A.window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(A.window, &drop);
  EXPECT_EQ(app_upload_count(), 3);
  ASSERT_TRUE(test_wait([&] { return sent_attachments(mark).size() == 3 && outbox_empty(); }));
  EXPECT_EQ(sent_attachments(mark), want);
  EXPECT_EQ(app_upload_count(), 0);
  delete data;
}

// The bar over the transcript, and the tray's tooltip, while the link is down: the wait
// before the next attempt, then "Connecting…" while an attempt hangs; gone with hello.
TEST_F(Outbox, ConnectionBarSaysWhatTheLinkIsDoing) {
  auto bar = [] {
    for (const QString &t : label_texts(A.chat_panel))
      if (t.startsWith("Offline") || t.startsWith("Connecting")) return t;
    return QString();
  };
  EXPECT_EQ(bar(), "");
  EXPECT_EQ(app_tray_tooltip(), "Parlane");
  QTcpServer silent;  // takes connections and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  g_reconnect_ms = 4000;  // the wait shows for three seconds
  net_set_base(QString("http://127.0.0.1:%1").arg(silent.serverPort()));
  ds_drop_links(test_server(), uid);
  ASSERT_TRUE(test_wait([&] { return bar().startsWith("Offline \u2014 retrying in "); }));
  const QString waiting = bar();
  EXPECT_TRUE(waiting.endsWith(" s")) << waiting.toStdString();
  EXPECT_EQ(app_tray_tooltip(), "Parlane: " + waiting);
  ASSERT_TRUE(test_wait([&] { return bar() == "Connecting\u2026"; }));
  EXPECT_EQ(app_tray_tooltip(), "Parlane: Connecting\u2026");

  net_set_base(ds_base_url(test_server()));
  g_reconnect_ms = 200;
  while (QTcpSocket *s = silent.nextPendingConnection()) s->abort();
  silent.close();
  net_ws_open(app_on_event, app_on_link_state);
  ASSERT_TRUE(test_wait([] { return outbox_link_live(); }));
  EXPECT_EQ(bar(), "");
  EXPECT_EQ(app_tray_tooltip(), "Parlane");
}

}  // namespace
