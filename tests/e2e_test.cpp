// End to end: this process's client signs in with the real window against the dev server
// and talks with a second client speaking the same protocol over loopback.
#include "app/app.h"
#include "chat/chat.h"
#include "app/actions.h"
#include "core/json.h"
#include "net/ws.h"
#include "platform/view.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace {

void collect(PLView *v, QStringList *texts, int *images) {
  if (!v) return;
  if (!v->text.isEmpty()) texts->append(v->text);
  if (!v->tooltip.isEmpty()) texts->append(v->tooltip);
  if (v->kind == PL_IMAGE) ++*images;
  for (PLView *c : v->children) collect(c, texts, images);
}

QStringList transcript_texts(int *images = nullptr) {
  QStringList texts;
  int n = 0;
  collect(A.chat_list, &texts, &n);
  if (images) *images = n;
  return texts;
}

TEST(EndToEnd, TextAttachmentAndEmojiArriveInOrderAndDeletesWaitForTheServer) {
  DevServer *ds = test_server();
  test_reset_client();
  ui_init_classes();
  app_build_window();
  A.window->show();

  // The second client: bob, in the same server as alice.
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, "bob"));
  QList<QJsonValue> &got = peer.got;

  ui_set_text(A.username_field, "alice");
  ui_set_text(A.password_field, "demo-pass");
  app_dispatch("onLogin:", 0);
  ASSERT_TRUE(QTest::qWaitFor([] { return A.signed_in && A.cur_channel_id > 0 && !A.messages.isEmpty(); }, 10000));
  int64_t channel = A.cur_channel_id;
  qsizetype history = A.messages.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ws.isValid(); }, 5000));

  // Text through the composer, a file through the chooser, then a custom emoji.
  ui_set_text(A.composer_field, "end to end hello");
  app_dispatch("onSend:", 0);
  EXPECT_EQ(ui_text(A.composer_field), "");
  QTemporaryDir dir;
  QFile f(dir.filePath("notes.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("some notes\n");
  f.close();
  app_open_panel_answer_next(f.fileName());
  app_dispatch("onAttach:", 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return A.messages.size() == history + 2; }, 10000));
  ui_set_text(A.composer_field, ":party:");
  app_dispatch("onSend:", 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return A.messages.size() == history + 3; }, 10000));

  // The other client saw the three in the order they were sent, in this channel.
  QList<QJsonValue> created;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    created.clear();
    for (const QJsonValue &e : got)
      if (jstr(e, "type") == "message_created") created.append(dict_get(e, "message"));
    return created.size() == 3;
  }, 5000));
  EXPECT_EQ(jstr(created[0], "content"), "end to end hello");
  EXPECT_EQ(jstr(dict_get(created[1], "attachment"), "name"), "notes.txt");
  EXPECT_EQ(jstr(created[2], "content"), ":party:");
  for (const QJsonValue &m : created) EXPECT_EQ(jint(m, "channel_id", -1), channel);

  // And this client's transcript shows them as rows, the emoji as a picture.
  QStringList texts = transcript_texts();
  EXPECT_TRUE(texts.contains("end to end hello"));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [](const QString &t) { return t.contains("notes.txt"); }));

  // The custom emoji is drawn as a 48-point picture once its image has arrived.
  EXPECT_TRUE(transcript_texts().contains(":party:"));
  EXPECT_TRUE(QTest::qWaitFor([] {
    PLView *last = nullptr;
    std::function<void(PLView *)> find = [&](PLView *v) {
      if (v->tooltip == ":party:") last = v;
      for (PLView *c : v->children) find(c);
    };
    find(A.chat_list);
    return last && !last->children.empty() && last->children[0]->kind == PL_IMAGE &&
           last->w == 48;
  }, 5000));

  // Deleting: the row stays until the server's event arrives, then goes on both sides.
  int64_t id = jint(A.messages.at(history), "id", -1);
  PLView *del = pl_find_button(A.chat_list, "onDeleteMsg:", id);
  ASSERT_TRUE(del);
  pl_dispatch(del->action, del->tag, del);
  EXPECT_EQ(A.messages.size(), history + 3);
  EXPECT_TRUE(transcript_texts().contains("end to end hello"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return A.messages.size() == history + 2; }, 5000));
  EXPECT_FALSE(transcript_texts().contains("end to end hello"));
  EXPECT_TRUE(QTest::qWaitFor([&] {
    for (const QJsonValue &e : got)
      if (jstr(e, "type") == "message_deleted" && jint(e, "message_id", -1) == id) return true;
    return false;
  }, 5000));

  peer.ws.close();
  local_logout();
  delete A.window;
  A.window = nullptr;
}

}  // namespace
