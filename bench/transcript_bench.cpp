// The transcript rebuild: render_chat over a full history (150 messages) of mixed rows:
// plain text, long wrapped text, replies, pins, custom emoji, picture and file
// attachments, system lines. Every picture is already in the image cache, as after the
// first render of a conversation, so no request is made.
#include "app/app.h"
#include "chat/unread.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/media.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <benchmark/benchmark.h>

static QImage picture(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(0x336699);
  return img;
}

static void setup_transcript() {
  static bool done = false;
  if (done) return;
  done = true;
  ui_init_classes();
  app_build_window();
  A.signed_in = 1;
  app_show_login(false);

  QJsonArray users;
  const char *names[] = {"Alice", "Bob", "Carol", "Dmitri", "Eve", "Farah"};
  for (int u = 0; u < 6; u++) {
    QString url = QString("/avatars/%1.png").arg(u + 1);
    net_image_seed(url, picture(128, 128));
    users.append(QJsonObject{{"id", u + 1}, {"display_name", names[u]}, {"avatar_url", url}});
  }
  A.snapshot = QJsonObject{{"users", users}};
  A.me = users.at(0);

  QJsonArray emojis;
  const char *codes[] = {"party", "wave", "shipit", "thumbsup", "fire", "cat", "tada", "eyes"};
  for (int e = 0; e < 8; e++) {
    QString url = QString("/emoji/%1.png").arg(codes[e]);
    net_image_seed(url, picture(64, 64));
    emojis.append(QJsonObject{{"name", codes[e]}, {"url", url}});
  }
  app_emoji_set(emojis);
  for (int p = 0; p < 4; p++)
    net_image_seed(QString("/uploads/%1/shot.png").arg(p), picture(1600 + p * 100, 900));

  QJsonArray msgs;
  for (int i = 0; i < 150; i++) {
    int u = i % 6;
    QJsonObject m{{"id", 1000 + i},
                  {"user_id", u + 1},
                  {"display_name", names[u]},
                  {"created_at", QString("2024-03-05T%1:%2:09Z").arg(8 + i / 60, 2, 10, QChar('0'))
                                     .arg(i % 60, 2, 10, QChar('0'))}};
    switch (i % 10) {
    case 0: m["is_system"] = true; m["content"] = QString("%1 joined the server.").arg(names[u]); break;
    case 1: m["content"] = "Short one."; break;
    case 2:
      m["content"] = QString("A longer message that wraps across two or three lines in the "
                             "transcript, the way real discussion does, number %1.").arg(i);
      break;
    case 3:
      m["content"] = "Agreed, let's ship it :shipit: :tada:";
      break;
    case 4: m["content"] = ":party::fire:"; break;
    case 5:
      m["content"] = "See the screenshot";
      m["attachment"] = QJsonObject{{"url", QString("/uploads/%1/shot.png").arg(i % 4)},
                                    {"mime", "image/png"}, {"size", 734003}, {"name", "shot.png"}};
      break;
    case 6:
      m["content"] = "Notes attached.";
      m["attachment"] = QJsonObject{{"url", "/uploads/9/notes.pdf"}, {"mime", "application/pdf"},
                                    {"size", 1572864}, {"name", "notes.pdf"}};
      break;
    case 7:
      m["content"] = "Replying with more detail about the plan for next week.";
      m["reply_to"] = QJsonObject{{"id", 1000 + i - 3}, {"display_name", names[(u + 3) % 6]},
                                  {"preview", "Agreed, let's ship it :shipit: :tada:"}};
      break;
    case 8:
      m["content"] = "Pinned: the release checklist lives in the wiki.";
      m["pinned_at"] = "2024-03-05T10:00:00Z";
      break;
    default: m["content"] = QString("ok %1").arg(i); break;
    }
    msgs.append(m);
  }
  A.messages = msgs;
}

// The first render measures the texts and has the pictures scaled (on the picture thread)
// to the sizes they are shown at; rebuilds after that find them ready.
static void settle_pictures() {
  render_chat();
  while (net_image_work_pending() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::processEvents();
  render_chat();
}

// The steady case: every event rebuilds the same transcript at the same width.
static void BM_RenderChat150(benchmark::State &state) {
  setup_transcript();
  settle_pictures();
  int64_t fetches = g_image_fetches, decodes = g_image_decodes;
  for (auto _ : state) {
    render_chat();
    pl_collect();  // the old rows are freed at the next event-loop turn; count it here
  }
  if (g_image_fetches != fetches) state.SkipWithError("a cached picture was fetched");
  if (g_image_decodes != decodes) state.SkipWithError("a shown picture was scaled again");
  state.counters["elements"] = (double)A.chat_list->children.size();
}
BENCHMARK(BM_RenderChat150)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The same transcript opened with its last 50 messages unread: "New messages" above the
// first of them, and every tenth message naming the user on its highlighted band.
static void BM_RenderChat150_DividerMentions(benchmark::State &state) {
  setup_transcript();
  const QJsonArray plain = A.messages;
  const QJsonValue me = A.me;
  QJsonObject named = A.me.toObject();
  named.insert("username", "alice");
  A.me = named;
  QJsonArray msgs;
  for (qsizetype i = 0; i < plain.size(); i++) {
    QJsonObject m = plain.at(i).toObject();
    if (i % 10 == 1) m["content"] = "@Alice can you look at this?";
    msgs.append(m);
  }
  A.messages = msgs;
  A.cur_channel_id = 5;
  A.cur_dm_peer_id = -1;
  bool (*focused)() = g_unread_focused;
  bool front = false;
  static bool *s_front;
  s_front = &front;
  g_unread_focused = [] { return *s_front; };
  for (int i = 100; i < 150; i++)
    unread_on_message(QJsonObject{{"id", 1000 + i}, {"channel_id", 5}, {"user_id", 2}});
  front = true;
  unread_focus_changed();  // the divider is set and the count cleared
  settle_pictures();
  for (auto _ : state) {
    render_chat();
    pl_collect();
  }
  if (unread_divider_id() != 1100) state.SkipWithError("no divider");
  state.counters["elements"] = (double)A.chat_list->children.size();
  g_unread_focused = focused;
  chat_account_drop();
  A.messages = plain;
  A.me = me;
}
BENCHMARK(BM_RenderChat150_DividerMentions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Window resizing: a new width on every rebuild, so every wrapped text is measured again.
static void BM_RenderChat150_NewWidth(benchmark::State &state) {
  setup_transcript();
  settle_pictures();
  PLRect f = ui_frame(A.chat_scroll);
  int k = 0;
  for (auto _ : state) {
    ui_set_frame(A.chat_scroll, {f.x, f.y, 500.0 + (k++ % 400), f.h});
    render_chat();
    pl_collect();
  }
  ui_set_frame(A.chat_scroll, f);
}
BENCHMARK(BM_RenderChat150_NewWidth)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
