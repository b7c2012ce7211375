// Composing and the chat column's actions: the MIME table, the frames a message or an
// attachment sends, opening attachments, and the server and invite dialogs. Runs against
// the in-process dev server with a live link and a real main window.
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "net/ws.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "chat/chat.h"
#include "dialogs/dialogs.h"

// Readable failure messages for Qt texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
// PrintTo has to sit in QString's own namespace, because GoogleTest finds it by argument-dependent
// lookup. The macros matter when Qt itself was built inside a namespace.
QT_END_NAMESPACE

TEST(Compose, MimeTable) {
  struct {
    const char *name, *type;
  } cases[] = {
      {"a.png", "image/png"},         {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},       {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},       {"a.pdf", "application/pdf"},
      {"a.txt", "text/plain"},        {"a.mp4", "video/mp4"},
      {"a.mp3", "audio/mpeg"},        {"a.wav", "audio/wav"},
      {"a.zip", "application/zip"},   {"a.json", "application/json"},
      {"photo.PNG", "application/octet-stream"},  // case-sensitive
      {"archive.tar.zip", "application/zip"},     // only the last suffix counts
      {"README", "application/octet-stream"},
      {".json", "application/json"},
      {"a.png.exe", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (auto &c : cases) EXPECT_STREQ(app_guess_mime(c.name), c.type) << c.name;
  // A null name is treated like an unknown suffix.
  EXPECT_STREQ(app_guess_mime(nullptr), "application/octet-stream");
}

// ---------------------------------------------------------------------------------------

class Chat : public ::testing::Test {
protected:
  // The user and token are made once for the suite. Tests may replace the token in use, so SetUp
  // puts this one back.
  static inline int64_t uid = -1;
  static inline QString token;
  static void SetUpTestSuite() {
    test_reset_client();
    test_main_screen();
    uid = ds_add_user(test_server(), "compose_user", "pw-compose", "Composer");
    token = ds_token_for(test_server(), "compose_user");
    // The token is set before the link opens, and the wait lasts until the server counts one link
    // for this user, so no test sends into a link that is not up yet.
    net_set_token(token);
    net_ws_open([](const QJsonValue &) {}, [](int) {});
    EXPECT_TRUE(QTest::qWaitFor([] { return ds_link_count(test_server(), uid) == 1; }, 8000));
  }
  static void TearDownTestSuite() {
    net_ws_close();
    net_set_token("");
  }
  // Base address, token, selection and snapshot are global and tests change them, so each test
  // starts by restoring them. The server keeps its frames across tests, hence the new starting
  // point for seen.
  void SetUp() override {
    net_set_base(ds_base_url(test_server()));
    net_set_token(token);
    A.cur_channel_id = A.cur_dm_peer_id = -1;
    A.snapshot = QJsonValue(QJsonValue::Undefined);
    seen = ds_received_frames(test_server()).size();
  }
  // Index in the server's frame log of the first frame not yet handed out by frames().
  qsizetype seen = 0;
  // Frames the server received since the last call.
  QList<QJsonObject> frames(int want, int wait_ms = 3000) {
    (void)QTest::qWaitFor([&] { return ds_received_frames(test_server()).size() >= seen + want; },
                    wait_ms);
    // A timeout is not a failure here: tests that expect silence ask for one frame with a short
    // wait and check that the list is empty. Frames beyond want are returned too, so a duplicate
    // send shows up in the size checks.
    QList<QJsonObject> all = ds_received_frames(test_server());
    QList<QJsonObject> out = all.mid(seen);
    seen = all.size();
    return out;
  }
};

TEST_F(Chat, SendChatAddressesTheOpenConversation) {
  // The key "extra" shows that an attachment is passed on whole, not rebuilt from known fields.
  QJsonObject att{{"url", "/uploads/1/a.pdf"}, {"name", "a.pdf"}, {"size", 3}, {"extra", true}};
  // When both ids are set the DM wins, as in the second row. A DM id of 0 still counts as open;
  // only -1 in both places sends nothing.
  struct {
    int64_t channel, dm;
    const char *content;
    QJsonValue attachment;
    const char *sent;  // the frame, or nullptr for nothing sent
  } cases[] = {
      {5, -1, "hi", QJsonValue(QJsonValue::Undefined),
       R"({"channel_id":5,"content":"hi","type":"chat_send"})"},
      {5, 9, "dm", QJsonValue(QJsonValue::Undefined),
       R"({"content":"dm","dm_peer_id":9,"type":"chat_send"})"},
      {-1, 0, "", att,
       R"({"attachment":{"extra":true,"name":"a.pdf","size":3,"url":"/uploads/1/a.pdf"},)"
       R"("content":"","dm_peer_id":0,"type":"chat_send"})"},
      {-1, -1, "nowhere", QJsonValue(QJsonValue::Undefined), nullptr},
  };
  for (auto &c : cases) {
    A.cur_channel_id = c.channel;
    A.cur_dm_peer_id = c.dm;
    app_send_chat(c.content, c.attachment);
    // For the row that sends nothing the 300 ms run out in full, as the awaited frame must not
    // come.
    QList<QJsonObject> got = frames(c.sent ? 1 : 1, c.sent ? 3000 : 300);
    if (!c.sent) {
      EXPECT_TRUE(got.isEmpty()) << c.content;
      continue;
    }
    ASSERT_EQ(got.size(), 1) << c.content;
    // Comparing bytes works because QJsonObject keeps its keys sorted, so the text does not depend
    // on the order of insertion.
    EXPECT_EQ(net_json_text(got[0]), QByteArray(c.sent));
  }
}

TEST_F(Chat, ComposerSendsAsTypedAndClears) {
  A.cur_channel_id = 3;
  ui_set_text(A.composer_field, "");
  app_send();  // empty: nothing
  // The full wait is needed: an unwanted frame would take a moment to reach the server.
  EXPECT_TRUE(frames(1, 300).isEmpty());

  ui_set_text(A.composer_field, "   ");  // spaces are a message
  app_send();
  QList<QJsonObject> got = frames(1);
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].value("content").toString(), "   ");
  // The field is cleared once the text has been sent, so a second Return cannot send it again.
  EXPECT_EQ(ui_text(A.composer_field), "");

  A.cur_channel_id = -1;  // nothing open: cleared all the same, nothing sent
  ui_set_text(A.composer_field, "lost");
  app_send();
  EXPECT_EQ(ui_text(A.composer_field), "");
  EXPECT_TRUE(frames(1, 300).isEmpty());
}

TEST_F(Chat, AttachUploadsThenSendsToTheConversationItWasChosenIn) {
  QTemporaryDir dir;
  QString path = dir.filePath("report.pdf");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("%PDF-1.4 tiny");
  // Closing flushes the bytes to disk before the upload reads them.
  f.close();

  A.cur_channel_id = 4;
  // The answer is queued first, since app_attach asks for the path during the call.
  app_open_panel_answer_next(path);
  app_attach();
  A.cur_dm_peer_id = 12;  // switched to a DM while the upload runs
  // The upload goes over the network before the chat frame, hence the longer wait. If the target
  // were read at sending time, DM 12 would win over channel 4, so the checks below show that it
  // was fixed when the file was chosen.
  QList<QJsonObject> got = frames(1, 8000);
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].value("content").toString(), "");
  EXPECT_EQ(got[0].value("channel_id").toInteger(), 4);
  EXPECT_FALSE(got[0].contains("dm_peer_id"));
  QJsonObject att = got[0].value("attachment").toObject();
  EXPECT_EQ(att.value("name").toString(), "report.pdf");
  // The server picks the address, so the test can only ask that there is one.
  EXPECT_FALSE(att.value("url").toString().isEmpty());
}

TEST_F(Chat, AttachFailures) {
  A.cur_channel_id = 4;
  // Cancelled: nothing at all.
  QString before = dialog_last_title();
  // An empty path stands for a cancelled panel. The last dialog's title must not change, which
  // shows that no alert came up.
  app_open_panel_answer_next("");
  app_attach();
  EXPECT_EQ(dialog_last_title(), before);

  // Unreadable file.
  dialog_answer_next(DIALOG_FIRST);
  app_open_panel_answer_next("/no/such/dir/file.png");
  app_attach();
  // No wait is needed: an unreadable file is reported before app_attach returns.
  EXPECT_EQ(dialog_last_title(), "Attach File");
  EXPECT_EQ(dialog_last_text(), "That file could not be read.");

  QTemporaryDir dir;
  QString path = dir.filePath("a.txt");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();

  // The server's error text, then the fallback when there is no reply at all.
  struct {
    const char *token;
    bool reachable;
    const char *text;
  } cases[] = {{"not-a-session", true, "Not signed in."},
               {"", false, "The server rejected the file."}};
  // The first row reaches the server with a bad token and gets its error text. The second points
  // at a port where no server answers, so the client has to supply its own text.
  for (auto &c : cases) {
    net_set_token(c.token);
    if (!c.reachable) net_set_base("http://127.0.0.1:1");
    dialog_answer_next(DIALOG_FIRST);
    app_open_panel_answer_next(path);
    app_attach();
    ASSERT_TRUE(QTest::qWaitFor([] { return dialog_last_title() == "Upload failed"; }, 8000));
    EXPECT_EQ(dialog_last_text(), c.text);
    // The title of the last dialog persists. Without this extra alert the second row's wait would
    // end at once on the first row's "Upload failed" and compare the old text.
    dialog_answer_next(DIALOG_FIRST);
    app_info_alert("reset", "");  // so the next case waits for its own alert
  }
  net_set_base(ds_base_url(test_server()));
  // No failed upload may leave a chat message behind.
  EXPECT_TRUE(frames(1, 300).isEmpty());
}

// ---------------------------------------------------------------------------------------

static QList<QUrl> g_opened;
// Stands in for the real opener, so no browser starts; returning true makes app_open_url report
// success.
static bool record_open(const QUrl &u) {
  g_opened.append(u);
  return true;
}

TEST_F(Chat, OpenAttachmentOnlyHttp) {
  // The opener is a global, so it is kept here and put back at the end for later tests.
  auto *saved = g_open_url;
  g_open_url = record_open;
  // A fixed base makes the results for relative addresses predictable. Nothing is contacted.
  net_set_base("http://chat.test:8080");
  // A relative address gets the base with exactly one slash between, whether or not it starts with
  // one. Absolute http and https pass unchanged, and "httpx" shows that the whole scheme is
  // compared, not its beginning.
  struct {
    const char *url;
    const char *opened;  // nullptr: refused
  } cases[] = {
      {"/uploads/3/a.pdf", "http://chat.test:8080/uploads/3/a.pdf"},
      {"uploads/3/a.pdf", "http://chat.test:8080/uploads/3/a.pdf"},
      {"https://cdn.example/x.png", "https://cdn.example/x.png"},
      {"http://other.example/y", "http://other.example/y"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,<script>1</script>", nullptr},
      {"ftp://files.example/a", nullptr},
      {"mailto:a@b.c", nullptr},
      {"httpx://evil.example/", nullptr},
      {"smb://host/share", nullptr},
      {"/a b|c", nullptr},  // does not parse
  };
  for (auto &c : cases) {
    g_opened.clear();
    EXPECT_EQ(app_open_url(c.url), c.opened != nullptr) << c.url;
    if (c.opened) {
      // Checked with ASSERT because the next line reads the first element.
      ASSERT_EQ(g_opened.size(), 1) << c.url;
      EXPECT_EQ(g_opened[0].toString(), c.opened);
    } else {
      EXPECT_TRUE(g_opened.isEmpty()) << c.url;
    }
  }

  // By message id: only a message there with an attachment opens anything.
  A.messages = QJsonArray{QJsonObject{{"id", 4}, {"content", "no file"}},
                          QJsonObject{{"id", 5}, {"attachment", QJsonObject{{"url", "/uploads/9/b.png"}}}},
                          "not an object",
                          QJsonObject{{"attachment", QJsonObject{{"url", "/uploads/no-id.png"}}}},
                          QJsonObject{{"id", "6"}, {"attachment", QJsonObject{{"url", "/u/6"}}}},
                          QJsonObject{{"id", 7}, {"attachment", QJsonObject{{"url", "file:///x"}}}}};
  g_opened.clear();
  // The ids probe different mistakes: -1 and 0 could match the entry without an id, 1 to 3 are
  // positions in the array but not ids, 4 has no attachment, 6 is stored as text, 7 has a refused
  // scheme and 99 is absent.
  for (int64_t i : {-1, 0, 1, 2, 3, 4, 6, 7, 99}) app_open_attachment(i);
  EXPECT_TRUE(g_opened.isEmpty());
  app_open_attachment(5);
  ASSERT_EQ(g_opened.size(), 1);
  EXPECT_EQ(g_opened[0].toString(), "http://chat.test:8080/uploads/9/b.png");
  A.messages = QJsonArray();
  g_open_url = saved;
}

// ---------------------------------------------------------------------------------------
// Servers and invites

// Presses the button with this title on the next message box that appears.
static void press_in_next_box(const QString &title) {
  // A message box blocks its caller in an event loop of its own, so the press is arranged
  // beforehand: the timer keeps firing inside that loop and looks for the box every 10 ms.
  auto *t = new QTimer;
  t->setInterval(10);
  QObject::connect(t, &QTimer::timeout, t, [t, title] {
    for (QWidget *w : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(w);
      if (!box || !box->isVisible()) continue;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == title) {
          // Stopped before the click, since the click may lead to another dialog whose loop would
          // let the timer fire again. The deletion is deferred, so the timer outlives this
          // callback.
          t->deleteLater();
          t->stop();
          b->click();
          return;
        }
    }
  });
  t->start();
}

TEST(Invite, TextIsCutOnACharacterBoundary) {
  const QString tail = "\n\nThe code was copied to your clipboard. Share it with the person you "
                       "are inviting; it works once.";
  // The code's 12 bytes and the tail's 98 make 110, under the limit, so nothing is cut.
  EXPECT_EQ(app_invite_text("INV-AB12CD34"), "INV-AB12CD34" + tail);
  // Each character takes two bytes. Byte 159 is the first half of the 80th, so the cut steps back
  // to 158 bytes, or 79 characters, and the tail is lost altogether.
  QString wide(100, QChar(0x00e9));  // 200 bytes: the whole text is cut to 159
  QByteArray cut = app_invite_text(wide).toUtf8();
  EXPECT_EQ(cut.size(), 158);  // 159 would split a character
  EXPECT_EQ(cut, wide.left(79).toUtf8());
}

// The title of an earlier dialog counts too, so the last one shown before must have had a
// different title.
static bool wait_alert(const QString &title) {
  return QTest::qWaitFor([&] { return dialog_last_title() == title; }, 8000);
}

TEST_F(Chat, AddServerChoice) {
  // Cancel in the choice, then "Join with Code" and Cancel in the prompt: nothing is sent.
  dialog_answer_next(DIALOG_FIRST);
  // Gives the last title a known value before the menus are tried.
  app_info_alert("start", "");
  press_in_next_box("Cancel");
  app_server_add_menu();
  press_in_next_box("Join with Code");
  // DIALOG_SECOND cancels the prompt, so the typed "CODE" must be dropped.
  dialog_answer_next(DIALOG_SECOND, "CODE");
  app_server_add_menu();
  EXPECT_EQ(dialog_last_title(), "Join Server");
  // Leaves time for a reply to a wrongly sent request to arrive and raise an alert.
  QTest::qWait(200);
  EXPECT_EQ(dialog_last_title(), "Join Server");  // no alert came back: nothing was asked

  // "Create Server" with a name: the new server becomes the selection.
  A.cur_channel_id = 77;
  // SetUp left -1 here, which would end the wait below at once. With 78 in place, the change to -1
  // shows that the reply has been handled.
  A.cur_dm_peer_id = 78;
  press_in_next_box("Create Server");
  dialog_answer_next(DIALOG_FIRST, "Compose Space");
  app_server_add_menu();
  ASSERT_TRUE(QTest::qWaitFor([] { return A.cur_dm_peer_id == -1; }, 8000));
  EXPECT_GT(A.cur_server_id, 0);
  // The snapshot reload then opens the new server's first text channel.
  ASSERT_TRUE(QTest::qWaitFor([] { return A.cur_channel_id >= 0; }, 8000));
  // The name is looked up in the snapshot, so it also shows that the new server arrived with the
  // reload.
  EXPECT_EQ(jstr(find_server(A.cur_server_id), "name"), "Compose Space");
}

TEST_F(Chat, CreateAndJoinFailuresShowTheServersText) {
  struct {
    void (*action)();
    const char *entry;
    const char *title, *text;
  } cases[] = {
      {app_create_server, "   ", "Create Server", "Server name is required."},  // sent as typed
      {app_join_server, "NOPE-123", "Join Server", "Invalid server code."},
  };
  for (auto &c : cases) {
    // 55 is a marker: a failed request must leave it untouched.
    int64_t server = A.cur_server_id = 55;
    dialog_answer_next(DIALOG_FIRST);
    app_info_alert("before", "");
    // Answers are used up in the order they are queued: this one fills in the prompt, the next
    // closes the error alert.
    dialog_answer_next(DIALOG_FIRST, c.entry);
    dialog_answer_next(DIALOG_FIRST);  // the alert
    c.action();
    // Waits for the text because the prompt and the error alert share a title; waiting for the
    // title could end at the prompt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_last_text() == c.text; }, 8000)) << c.title;
    EXPECT_EQ(dialog_last_title(), c.title);
    EXPECT_EQ(A.cur_server_id, server);  // the selection stays
  }
}

TEST_F(Chat, JoinWithACodeSelectsTheServer) {
  int64_t owner = ds_add_user(test_server(), "compose_owner", "pw", "Owner");
  // The server belongs to someone else, so the user can reach it only through the code.
  int64_t sid = ds_add_server(test_server(), "Joinable", owner);
  ds_add_channel(test_server(), sid, "general");
  QString code = ds_add_invite(test_server(), sid);
  A.cur_server_id = -1;
  A.cur_channel_id = 5;
  A.cur_dm_peer_id = 6;
  dialog_answer_next(DIALOG_FIRST, code);
  app_join_server();
  ASSERT_TRUE(QTest::qWaitFor([&] { return A.cur_server_id == sid; }, 8000));
  // Checked without a further wait: the DM selection is cleared together with the change of
  // server.
  EXPECT_EQ(A.cur_dm_peer_id, -1);
  ASSERT_TRUE(QTest::qWaitFor([] { return A.cur_channel_id >= 0; }, 8000));
  EXPECT_EQ(jstr(find_channel(A.cur_channel_id), "name"), "general");
}

TEST_F(Chat, InviteCodesGoToTheClipboard) {
  int64_t sid = ds_add_server(test_server(), "Mine", uid);
  ds_add_member(test_server(), sid, uid, "OWNER");
  QClipboard *cb = QGuiApplication::clipboard();

  // Not the owner of the selected server and not the site owner: refused; clipboard kept.
  cb->setText("keep me");
  A.cur_server_id = sid;
  // The cast is for QJsonValue's qint64 constructor; where int64_t is long, the plain value would
  // be ambiguous. The dev server holds this user as OWNER throughout, so it is the role in the
  // client's snapshot that turns this into a request for a site invite.
  A.snapshot = QJsonObject{{"servers", QJsonArray{QJsonObject{{"id", (qint64)sid}, {"my_role", "MEMBER"}}}}};
  dialog_answer_next(DIALOG_FIRST);
  app_invite();
  ASSERT_TRUE(wait_alert("Invite User"));
  EXPECT_EQ(dialog_last_text(), "Only the site owner can create site invites.");
  EXPECT_EQ(cb->text(), "keep me");

  // The owner asks with "server_id" and gets a code.
  A.snapshot = QJsonObject{{"servers", QJsonArray{QJsonObject{{"id", (qint64)sid}, {"my_role", "OWNER"}}}}};
  dialog_answer_next(DIALOG_FIRST);
  app_invite();
  ASSERT_TRUE(wait_alert("Invite code"));
  // The code is on the clipboard by the time the alert shows, so it can be read without waiting.
  QString code = cb->text();
  EXPECT_FALSE(code.isEmpty());
  EXPECT_NE(code, "keep me");
  EXPECT_EQ(dialog_last_text(),
            code + "\n\nThe code was copied to your clipboard. Share it with the person you "
                   "are inviting; it works once.");
  A.snapshot = QJsonValue(QJsonValue::Undefined);
}
