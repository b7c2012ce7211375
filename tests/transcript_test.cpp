// The message transcript: text formats, row geometry, what each kind of message shows,
// and the scroll position after a rebuild. Runs against a real main window.
#include "chat/chat.h"
#include "app/actions.h"
#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/media.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <ctime>
#include <gtest/gtest.h>

// chat/transcript.cpp
QString app_format_time(const QByteArray &created_at);
QString app_format_size(int64_t bytes);

static QJsonValue J(const char *text) {
  QJsonDocument d = QJsonDocument::fromJson(text);
  return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// Sets TZ for one scope and puts the old value back.
struct ZoneScope {
  QByteArray old;
  bool had;
  explicit ZoneScope(const char *tz) : old(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", tz);
    tzset();
  }
  ~ZoneScope() {
    if (had)
      qputenv("TZ", old);
    else
      qunsetenv("TZ");
    tzset();
  }
};

TEST(TranscriptText, SizesTruncate) {
  struct {
    int64_t bytes;
    const char *text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},
               {1048575, "1023 KB"}, {1048576, "1.0 MB"},     {1153433, "1.0 MB"},
               {1572864, "1.5 MB"},  {1572863, "1.4 MB"},     {5 * 1048576 + 1048575, "5.9 MB"}};
  for (auto &c : cases) EXPECT_EQ(app_format_size(c.bytes), c.text) << c.bytes;
}

TEST(TranscriptText, TimesAreReadAsUtcAndShownLocal) {
  struct {
    const char *zone, *stamp, *shown;
  } cases[] = {
      {"UTC", "2024-03-05T14:07:09", "2024-03-05 14:07"},
      {"XYZ-1", "2024-03-05T14:07:09Z", "2024-03-05 15:07"},      // UTC+1, suffix ignored
      {"XYZ-1", "2024-03-05T14:07:09+05:00", "2024-03-05 15:07"}, // always read as UTC
      {"XYZ+5", "2024-01-01T02:30:00.123", "2023-12-31 21:30"},   // day and year roll back
      {"UTC", "2024-03-05", "2024-03-05"},                        // 18 bytes or fewer: as is
      {"UTC", "2024-03-05T14:07:0", "2024-03-05T14:07:0"},
  };
  for (auto &c : cases) {
    ZoneScope z(c.zone);
    EXPECT_EQ(app_format_time(c.stamp), c.shown) << c.zone << " " << c.stamp;
  }
}

// ---------------------------------------------------------------------------------------

class Transcript : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test_reset_client();
    test_main_screen();
  }
  void SetUp() override {
    A.me = J(R"({"id":7,"display_name":"Me"})");
    A.snapshot = J(R"({"users":[{"id":7,"display_name":"Me"},{"id":8,"display_name":"Ann"}]})");
    app_emoji_set(J(R"([{"name":"party","url":"/emoji/party.png"},
                        {"name":"wave","url":"/emoji/wave.png"}])"));
    A.messages = QJsonArray();
  }
  void TearDown() override {
    A.messages = QJsonArray();
    app_emoji_set(QJsonValue(QJsonValue::Undefined));
  }
  static void show(const char *messages_json) {
    A.messages = J(messages_json).toArray();
    render_chat();
  }
  static std::vector<PLView *> rows() { return A.chat_list->children; }
  // Elements whose text is exactly this.
  static std::vector<PLView *> with_text(const QString &t) {
    std::vector<PLView *> out;
    for (PLView *v : A.chat_list->children)
      if (v->text == t) out.push_back(v);
    return out;
  }
  static std::vector<PLView *> buttons(const char *action) {
    std::vector<PLView *> out;
    for (PLView *v : A.chat_list->children)
      if (v->kind == PL_BUTTON && v->action && strcmp(v->action, action) == 0) out.push_back(v);
    return out;
  }
  static double W() { return ui_frame(A.chat_scroll).w; }
  static double H() { return ui_frame(A.chat_scroll).h; }
};

TEST_F(Transcript, EmptyTranscriptFillsTheVisibleArea) {
  show("[]");
  EXPECT_TRUE(rows().empty());
  EXPECT_GT(H(), 100);
  PLRect f = ui_frame(A.chat_list);
  EXPECT_EQ(f.w, W());
  EXPECT_EQ(f.h, H());
}

TEST_F(Transcript, BareRowsAre44PlusGap) {
  show(R"([{"id":1,"user_id":8,"display_name":"Ann","created_at":"2024-03-05"},
           {"id":2,"user_id":8,"display_name":"Ann","created_at":"2024-03-05"}])");
  std::vector<PLView *> avatars;
  for (PLView *v : rows())
    if (v->kind == PL_PLAIN && v->w == 36) avatars.push_back(v);
  ASSERT_EQ(avatars.size(), 2u);
  EXPECT_EQ(avatars[0]->y, 14);
  EXPECT_EQ(avatars[1]->y, 68);
  EXPECT_EQ(avatars[0]->x, 16);
  // Per row: avatar, name (62, y - 1, 200, 18), time right of the measured name.
  std::vector<PLView *> names = with_text("Ann");
  ASSERT_EQ(names.size(), 2u);
  PLRect n = ui_frame(names[0]);
  EXPECT_EQ(n.x, 62);
  EXPECT_EQ(n.y, 13);
  EXPECT_EQ(n.w, 200);
  EXPECT_TRUE(names[0]->flags & PLF_BOLD);
  std::vector<PLView *> times = with_text("2024-03-05");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GT(times[0]->x, 62 + 8);
  EXPECT_LT(times[0]->x, 62 + 8 + 60);
  EXPECT_EQ(times[0]->y, 15);
  EXPECT_EQ(times[0]->text_rgb, TH->muted_text);
  // The list ends 8 below the last row unless the visible area is taller.
  EXPECT_EQ(ui_frame(A.chat_list).h, std::max(68.0 + 54 + 8, H()));
}

TEST_F(Transcript, DeleteOnlyOnOwnMessages) {
  show(R"([{"id":11,"user_id":7,"display_name":"Me","content":"mine"},
           {"id":12,"user_id":8,"display_name":"Ann","content":"theirs"},
           {"id":13,"is_system":true,"user_id":7,"content":"Me joined"},
           {"id":14,"display_name":"Ghost","content":"no author"}])");
  std::vector<PLView *> del = buttons("onDeleteMsg:");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]->tag, 11);
  EXPECT_EQ(del[0]->text, "Delete");
  PLRect f = ui_frame(del[0]);
  EXPECT_EQ(f.x, W() - 68);
  EXPECT_EQ(f.y, 13);
  EXPECT_EQ(f.w, 52);
  EXPECT_EQ(f.h, 20);

  // Without "user_id" the author reads as user 0.
  A.me = J(R"({"id":0})");
  render_chat();
  del = buttons("onDeleteMsg:");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]->tag, 14);
}

TEST_F(Transcript, SystemLineAndTextHeights) {
  show(R"([{"is_system":true,"content":"Server created"},
           {"id":3,"user_id":8,"display_name":"Ann","content":"hello there"}])");
  std::vector<PLView *> sys = with_text("Server created");
  ASSERT_EQ(sys.size(), 1u);
  PLRect s = ui_frame(sys[0]);
  EXPECT_EQ(s.x, 60);
  EXPECT_EQ(s.y, 14);
  EXPECT_EQ(s.w, W() - 80);
  EXPECT_EQ(s.h, ui_wrap_height(sys[0], W() - 80));
  EXPECT_EQ(sys[0]->text_rgb, TH->muted_text);
  // The next row starts below the line plus 10.
  double next = 14 + s.h + 10;
  std::vector<PLView *> text = with_text("hello there");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(ui_frame(text[0]).y, next + 20);
  EXPECT_TRUE(text[0]->flags & PLF_MULTILINE);
  EXPECT_EQ(ui_frame(text[0]).w, W() - 82);
}

TEST_F(Transcript, RepliesPinsAndLimits) {
  QByteArray preview = QByteArray("é").repeated(150);  // 300 bytes
  QByteArray msgs = R"([{"id":5,"user_id":8,"display_name":"Ann","content":"ok",
      "pinned_at":"2024-01-01","created_at":"2024-03-05",
      "reply_to":{"id":4,"display_name":"Bo","preview":")" + preview + R"("}},
      {"id":6,"user_id":8,"display_name":"Ann","content":"no reply","reply_to":{"id":0}},
      {"id":7,"user_id":8,"display_name":"Ann","content":"no id","reply_to":{"preview":"x"}}])";
  show(msgs.constData());
  EXPECT_EQ(with_text("2024-03-05  [PINNED]").size(), 1u);
  int replies = 0;
  for (PLView *v : rows()) {
    if (!v->text.startsWith("Replying to ")) continue;
    replies++;
    QByteArray t = v->text.toUtf8();
    EXPECT_LE(t.size(), 199);
    EXPECT_GE(t.size(), 198);
    EXPECT_TRUE(t.startsWith("Replying to Bo: éé"));
    EXPECT_EQ(QString::fromUtf8(t).toUtf8(), t);  // valid UTF-8: no half character
    EXPECT_EQ(ui_frame(v).y, 14 + 20);
    EXPECT_EQ(ui_frame(v).h, 14);
  }
  EXPECT_EQ(replies, 1);
  // The text follows the reply line.
  EXPECT_EQ(ui_frame(with_text("ok")[0]).y, 14 + 20 + 17);
}

TEST_F(Transcript, CustomEmojiRows) {
  show(R"([{"id":1,"user_id":8,"display_name":"Ann","content":" :party::wave:\n"},
           {"id":2,"user_id":8,"display_name":"Ann","content":"hi :party:"}])");
  EXPECT_TRUE(with_text(" :party::wave:\n").empty());  // emoji only: no text label
  std::vector<PLView *> big, small;
  for (PLView *v : rows()) {
    if (v->tooltip.isEmpty()) continue;
    (v->w == 48 ? big : small).push_back(v);
  }
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0]->tooltip, ":party:");
  EXPECT_EQ(big[1]->tooltip, ":wave:");
  EXPECT_EQ(big[0]->x, 62);
  EXPECT_EQ(big[1]->x, 62 + 54);
  EXPECT_EQ(big[0]->y, 14 + 20);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0]->h, 24);
  std::vector<PLView *> text = with_text("hi :party:");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(small[0]->y, ui_frame(text[0]).y + ui_frame(text[0]).h + 5);
}

TEST_F(Transcript, Attachments) {
  QImage wide(2000, 1000, QImage::Format_RGB32);
  wide.fill(Qt::red);
  net_image_seed("/uploads/wide.png", wide);

  show(R"([{"id":1,"user_id":8,"display_name":"Ann","attachment":
              {"url":"/uploads/wide.png","mime":"image/png","size":1572864,"name":"wide.png"}},
           {"id":2,"user_id":8,"display_name":"Ann","attachment":
              {"url":"/uploads/a.pdf","mime":"application/pdf","size":1023,"name":"a.pdf"}},
           {"id":3,"user_id":8,"display_name":"Ann","attachment":
              {"url":"","mime":"image/png","size":5,"name":"gone.png"}}])");
  // The picture is scaled off the main thread and lands in its box (its size was known, so
  // the box was laid out right).
  ASSERT_TRUE(QTest::qWaitFor([] { return net_image_shown_cached("/uploads/wide.png", 380, 190); }, 10000));
  QCoreApplication::processEvents();

  // The stored picture: a 380 x 190 box at (62, line + 2) holding it at exactly its pixels.
  PLView *box = nullptr;
  for (PLView *v : rows())
    if (v->kind == PL_PLAIN && (v->flags & PLF_MASKS) && v->w == 380) box = v;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->h, 190);
  EXPECT_EQ(box->x, 62);
  EXPECT_EQ(box->y, 14 + 20 + 2);
  EXPECT_EQ(box->radius, 8);
  EXPECT_EQ(box->bg_rgb, TH->panel_bg);
  ASSERT_EQ(box->children.size(), 1u);
  EXPECT_EQ(box->children[0]->kind, PL_IMAGE);
  EXPECT_EQ(box->children[0]->w, 380);
  EXPECT_EQ(box->children[0]->image.size(), QSize(380, 190));

  std::vector<PLView *> dl = with_text("Download: wide.png (1.5 MB)");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(ui_frame(dl[0]).y, 14 + 20 + 190 + 8);
  EXPECT_EQ(dl[0]->text_rgb, TH->accent);
  ASSERT_EQ(with_text("Download: a.pdf (1023 B)").size(), 1u);
  EXPECT_TRUE(with_text("Download: gone.png (5 B)").empty());

  std::vector<PLView *> open = buttons("onOpenAttachment:");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0]->tag, 1);  // the message's id
  EXPECT_EQ(open[1]->tag, 2);
  EXPECT_EQ(ui_frame(open[0]).y, ui_frame(dl[0]).y);
  EXPECT_EQ(ui_frame(open[0]).w, 340);
  EXPECT_TRUE(open[0]->text.isEmpty());
  // Row one is 20 + 190 + 8 + 22 tall; row two 20 + 22 -> 44.
  double row2 = 14 + (20 + 190 + 8 + 22) + 10;
  EXPECT_EQ(ui_frame(with_text("Download: a.pdf (1023 B)")[0]).y, row2 + 20);
}

// A click on a download line opens that message's attachment, also when messages before it
// went (a deletion, the trim of a long transcript) and the redraw is still waiting for the
// burst's end; a message that went itself opens nothing.
TEST_F(Transcript, DownloadLinesOpenTheirOwnMessageAfterEarlierOnesGo) {
  static QStringList opened;
  auto *saved = g_open_url;
  g_open_url = [](const QUrl &u) {
    opened << u.path();
    return true;
  };
  net_set_base("http://chat.test");
  A.cur_dm_peer_id = -1;
  A.cur_channel_id = 5;
  auto message = [](int64_t id) {
    return QJsonObject{{"id", (qint64)id},   {"user_id", 8}, {"display_name", "Ann"},
                       {"channel_id", 5}, {"attachment", QJsonObject{{"url", QString("/f/%1").arg(id)},
                                                  {"name", QString("f%1").arg(id)}, {"size", 1}}}};
  };
  // The click area drawn for a message, found by its download line; or null.
  auto click_area = [](int64_t id) -> PLView * {
    std::vector<PLView *> line = with_text(QString("Download: f%1 (1 B)").arg(id));
    if (line.size() != 1) return nullptr;
    for (PLView *b : buttons("onOpenAttachment:"))
      if (b->y == line[0]->y) return b;
    return nullptr;
  };
  auto click = [](PLView *b) {
    opened.clear();
    app_dispatch(b->action, b->tag);
    return opened;
  };
  struct Case {
    const char *name;
    int count;                                 // messages 1 .. count shown first
    QJsonObject event;                         // what makes earlier ones go
    std::vector<int64_t> gone, stay, checked;  // checked: messages clicked afterwards
  } cases[] = {
      {"deletion", 3, QJsonObject{{"type", "message_deleted"}, {"message_id", 1}}, {1}, {2, 3}, {2, 3}},
      {"trim", (int)(TRANSCRIPT_KEEP + TRANSCRIPT_KEEP / 4),
       QJsonObject{{"type", "message_created"}, {"message", message(1000)}},
       {1, 50, 101}, {102, 300, 500}, {102, 300, 500, 1000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QJsonArray list;
    for (int i = 1; i <= c.count; i++) list.append(message(i));
    A.messages = list;
    render_soon(RENDER_CHAT);  // drawn at once; the burst stays open until its tick
    app_on_event(c.event);     // the redraw this asks for waits for the tick
    for (int64_t id : c.gone) {
      PLView *b = click_area(id);
      ASSERT_TRUE(b) << id;
      EXPECT_EQ(click(b), QStringList()) << id;
    }
    for (int64_t id : c.stay) {
      PLView *b = click_area(id);
      ASSERT_TRUE(b) << id;
      EXPECT_EQ(click(b), QStringList({QString("/f/%1").arg(id)})) << id;
    }
    render_flush();  // the redraw, moving the rows that stay up
    for (int64_t id : c.checked) {
      PLView *b = click_area(id);
      ASSERT_TRUE(b) << id;
      EXPECT_EQ(click(b), QStringList({QString("/f/%1").arg(id)})) << id;
    }
    for (int64_t id : c.gone) EXPECT_FALSE(click_area(id)) << id;
    QTest::qWait(0);
  }
  g_open_url = saved;
  A.cur_channel_id = -1;
}

// A channel of 300 pictures, more than either cache holds as shown or as files: the
// transcript settles. Each picture is fetched once and decoded once (the first layout
// learns its size, the redraw asks at the real size), and a rebuild afterwards shows every
// picture at once, with no decode and no fetch.
TEST_F(Transcript, AChannelOfManyPicturesSettles) {
  DevServer *ds = test_server();
  ds_add_user(ds, "picture_poster", "pw-pictures", "Poster");
  net_set_token(ds_token_for(ds, "picture_poster"));
  const int N = 300;
  QJsonArray msgs;
  int uploaded = 0;
  for (int i = 0; i < N; i++) {
    QImage img(380, 240, QImage::Format_RGB32);
    img.fill(QColor::fromRgb(i, 255 - i % 256, (i * 7) % 256));
    net_upload("/api/upload", QString("photo-%1.png").arg(i), "image/png", test_png(img),
               [&msgs, &uploaded, i](int status, const QJsonValue &r) {
                 uploaded++;
                 if (status == 200)
                   msgs.append(QJsonObject{{"id", i + 1}, {"user_id", 8}, {"display_name", "Ann"},
                                           {"attachment", dict_get(r, "attachment")}});
               });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return uploaded == N; }, 60000));
  net_set_token("");
  ASSERT_EQ(msgs.size(), N);
  // Room for about 40 of them as shown and 60 as files.
  net_image_cache_limits(16 << 20, 128 << 10);
  auto pictures_shown = [] {
    int n = 0;
    for (PLView *v : A.chat_list->children)
      if ((v->flags & PLF_MASKS) && v->children.size() == 1 && v->children[0]->kind == PL_IMAGE)
        n++;
    return n;
  };
  int64_t fetches = g_image_fetches, decodes = g_image_decodes;
  A.messages = msgs;
  render_chat();
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return pictures_shown() == N && net_image_work_pending() == 0;
  }, 60000)) << pictures_shown() << " shown, " << g_image_decodes - decodes << " decodes";
  EXPECT_EQ(g_image_fetches - fetches, N);
  EXPECT_LE(g_image_decodes - decodes, N);

  fetches = g_image_fetches, decodes = g_image_decodes;
  render_chat();
  EXPECT_EQ(pictures_shown(), N);
  EXPECT_EQ(net_image_work_pending(), 0);
  QTest::qWait(100);
  EXPECT_EQ(g_image_fetches, fetches);
  EXPECT_EQ(g_image_decodes, decodes);
  net_image_cache_limits(64 << 20, 32 << 20);
}

TEST_F(Transcript, ScrolledToTheLastMessage) {
  QJsonArray many;
  for (int i = 0; i < 60; i++)
    many.append(QJsonObject{{"id", i + 1}, {"user_id", 8}, {"display_name", "Ann"},
                            {"content", QString("message %1").arg(i)}});
  A.messages = many;
  render_chat();
  double doc = ui_frame(A.chat_list).h;
  ASSERT_GT(doc, H());
  EXPECT_NEAR(ui_scroll_offset(A.chat_scroll), doc - H(), 1);
}

// ---------------------------------------------------------------------------------------
// Custom emoji shortcodes and the Unicode catalogue

TEST(EmojiScan, Shortcodes) {
  app_emoji_set(J(R"([{"name":"wave","url":"/e/1.png"},{"name":"party","url":"/e/2.png"},
                      {"name":"x1"},"not an object",{"name":"a"}])"));
  QByteArray thirteen = QByteArray(":party:").repeated(13);
  struct {
    const char *text;
    int max, found, only;
    std::vector<int64_t> positions;
  } cases[] = {
      {":party:", 12, 1, 1, {1}},
      {" :party:\n", 12, 1, 1, {1}},
      {"\t:party: \r", 12, 1, 0, {1}},  // a carriage return is content
      {"hi :party:", 12, 1, 0, {1}},
      {":Party:", 12, 0, 0, {}},
      {":a:", 12, 0, 0, {}},             // one letter: never a shortcode
      {":party::wave:", 12, 2, 1, {1, 0}},
      {":x:wave:", 12, 1, 0, {0}},       // a failed candidate's ':' opens the next
      {":nope:wave:", 12, 1, 0, {0}},
      {":x1:", 12, 1, 1, {2}},
      {thirteen.constData(), 12, 12, 1, std::vector<int64_t>(12, 1)},
      {":party:", 0, 0, 0, {}},          // no room: consumed, nothing written
      {":wave", 12, 0, 0, {}},
      {"::", 12, 0, 0, {}},
      {"", 12, 0, 0, {}},
      {":wave_of_a_name_longer_than_thirty_two:", 12, 0, 0, {}},
  };
  for (auto &c : cases) {
    int64_t out[12] = {};
    int only = -1;
    int n = app_emoji_scan(c.text, out, c.max, &only);
    EXPECT_EQ(n, c.found) << c.text;
    EXPECT_EQ(only, c.only) << c.text;
    EXPECT_EQ(std::vector<int64_t>(out, out + n), c.positions) << c.text;
  }
  EXPECT_EQ(app_emoji_scan(":party:", nullptr, 12, nullptr), 0);

  // Without a list nothing is found and every ':' is content.
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
  int only = -1;
  int64_t out[12];
  EXPECT_EQ(app_emoji_scan(":party:", out, 12, &only), 0);
  EXPECT_EQ(only, 0);
  // The names follow a replaced list.
  app_emoji_set(J(R"([{"name":"party"}])"));
  EXPECT_EQ(app_emoji_scan(":party:", out, 12, &only), 1);
  EXPECT_EQ(out[0], 0);
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
}

TEST(EmojiScan, RowOfPictures) {
  ui_init_classes();
  app_emoji_set(J(R"([{"name":"wave","url":"/e/1.png"},{"url":"/e/2.png"}])"));
  PLView *box = ui_view({0, 0, 400, 100});
  int64_t pos[] = {0, 1, 7, -1};
  EXPECT_EQ(app_emoji_row(box, pos, 4, 62, 10, 24), 10 + 24 + 6);
  ASSERT_EQ(box->children.size(), 4u);
  EXPECT_EQ(box->children[0]->tooltip, ":wave:");
  EXPECT_EQ(box->children[1]->tooltip, "::");
  EXPECT_EQ(box->children[2]->tooltip, "::");  // past the list: empty name
  EXPECT_EQ(box->children[1]->x, 62 + 30);
  EXPECT_EQ(box->children[3]->x, 62 + 90);
  EXPECT_EQ(box->children[3]->w, 24);
  EXPECT_EQ(app_emoji_row(box, pos, 0, 62, 10, 48), 10 + 48 + 6);
  pl_destroy(box);
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
}

TEST(EmojiCatalog, Glyphs) {
  struct {
    const char *cp, *glyph;
  } cases[] = {
      {"1f600", "\U0001F600"},
      {"1F600", "\U0001F600"},
      {"1f1fa-1f1f8", "\U0001F1FA\U0001F1F8"},
      {"110000-1f600", "\U0001F600"},  // above U+10FFFF: skipped
      {"0041", "A"},
      {"e9", "\u00e9"},
      {"0x2764", "\u2764"},
      {"zz", ""},
      {"0-1f600", ""},                 // code point 0 ends the text
      {"1f468-200d-1f469-200d-1f467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      // Eight 4-byte code points: seven fit.
      {"1f600-1f601-1f602-1f603-1f604-1f605-1f606-1f607",
       "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606"},
  };
  for (auto &c : cases) {
    char g[32];
    memset(g, 'Z', sizeof g);
    int n = app_emoji_glyph(c.cp, g);
    EXPECT_STREQ(g, c.glyph) << c.cp;
    EXPECT_EQ(n, (int)strlen(c.glyph));
  }
}

TEST(EmojiCatalog, RepliesAndStandIn) {
  EXPECT_STREQ(STD[0], "\U0001F600");
  EXPECT_STREQ(STD[46], "\u270C");
  EXPECT_STREQ(STD[48], "\u2764");
  EXPECT_STREQ(STD[71], "\U0001F340");
  free(g_uni);  // start from nothing loaded, whatever ran before
  g_uni = nullptr;
  g_nuni = 0;

  g_uni_loaded = true;
  app_emoji_catalog_reply(500, J(R"({"emojis":[{"cp":"1f600"}]})"));
  EXPECT_FALSE(g_uni_loaded);  // asks again next time
  EXPECT_EQ(g_nuni, 0);

  g_uni_loaded = true;
  app_emoji_catalog_reply(200, J(R"({"emojis":[]})"));
  EXPECT_TRUE(g_uni_loaded);  // an empty catalogue is not asked for again
  EXPECT_EQ(g_nuni, 0);

  QByteArray long_name(80, 'n');
  app_emoji_catalog_reply(200, J((R"({"emojis":[
      {"cp":"1f600","name":"grinning face","group":"Smileys & Emotion"},
      {"name":"no cp"},
      {"cp":"zz","name":"no digits"},
      {"cp":"2764","name":")" + long_name + R"(","group":7},
      "not an object"]})").constData()));
  ASSERT_EQ(g_nuni, 2);
  EXPECT_STREQ(g_uni[0].glyph, "\U0001F600");
  EXPECT_STREQ(g_uni[0].name, "grinning face");
  EXPECT_STREQ(g_uni[0].group, "Smileys & Emotion");
  EXPECT_STREQ(g_uni[1].glyph, "\u2764");
  EXPECT_EQ(strlen(g_uni[1].name), 63u);
  EXPECT_STREQ(g_uni[1].group, "");

  // A failure later keeps what was loaded.
  app_emoji_catalog_reply(0, QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(g_nuni, 2);
}

TEST(EmojiCatalog, OneRequestAtATime) {
  test_reset_client();
  g_uni_loaded = false;
  app_emoji_fetch_catalog();
  EXPECT_TRUE(g_uni_loaded);
  app_emoji_fetch_catalog();  // pending: nothing more is sent
  ASSERT_TRUE(QTest::qWaitFor([] { return g_nuni > 2; }, 8000));
  EXPECT_TRUE(g_uni_loaded);
}
