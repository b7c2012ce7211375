// Unread counts, mentions and drafts: the counting rules as a table, a long random run
// against the dev server compared with a simple reference, the per-account files (restart,
// a killed process, a damaged file) and what the channel list, the rail and the transcript
// show of them.
#include "app/app.h"
#include "chat/chat.h"
#include "chat/unread.h"
#include "core/desktop.h"
#include "core/json.h"
#include "platform/view.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/voice.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>
#include <memory>
#include <vector>

static bool g_focused = true;

static int file_mode(const QString &path) {
  struct stat st {};
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}
static bool test_focused() { return g_focused; }

// Every label text under a view, in order.
static QStringList labels_of(PLView *v) {
  QStringList out;
  if (!v) return out;
  for (PLView *c : v->children) {
    if (c->kind == PL_LABEL) out << c->text;
    out << labels_of(c);
  }
  return out;
}

static PLView *label_named(PLView *v, const QString &text) {
  if (!v) return nullptr;
  for (PLView *c : v->children) {
    if (c->kind == PL_LABEL && c->text == text) return c;
    if (PLView *in = label_named(c, text)) return in;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Mentions
// ---------------------------------------------------------------------------------------

TEST(UnreadMentions, NameTheUserInAnyCaseAsAWholeWord) {
  struct Case {
    const char *text;
    bool mentions;
  } const CASES[] = {
      {"@alice hi", true},
      {"hi @ALICE", true},
      {"hi @Alice, look", true},
      {"(@alice)", true},
      {"@alice.", true},
      {"line one\n@alice", true},
      {"@alicea", false},       // another user's name
      {"@alice_2", false},
      {"bob@alice.org", false},  // an e-mail address
      {"alice", false},
      {"@ alice", false},
      {"@ali", false},
      {"", false},
      {"@bob @alice", true},
      {"@alicex @alice", true},
  };
  for (const Case &c : CASES)
    EXPECT_EQ(text_mentions(QString::fromUtf8(c.text), "alice"), c.mentions) << c.text;
  EXPECT_FALSE(text_mentions("@alice", ""));
}

// ---------------------------------------------------------------------------------------
// Counting rules, one conversation step at a time
// ---------------------------------------------------------------------------------------

class UnreadCounting : public ::testing::Test {
protected:
  void SetUp() override {
    test_reset_client();
    chat_account_drop();
    A.me = QJsonObject{{"id", 1}, {"username", "alice"}};
    g_unread_focused = test_focused;
    g_focused = true;
    A.cur_channel_id = 10;
  }
  void TearDown() override {
    chat_account_drop();
    g_unread_focused = test_focused;
  }
};

static QJsonObject channel_msg(int64_t id, int64_t channel, int64_t author, const char *text = "hi") {
  return {{"id", (qint64)id}, {"channel_id", (qint64)channel}, {"user_id", (qint64)author},
          {"content", text}};
}
static QJsonObject dm_msg(int64_t id, int64_t peer, int64_t author, const char *text = "hi") {
  return {{"id", (qint64)id},          {"dm_thread_id", 7},         {"dm_peer_id", (qint64)peer},
          {"user_id", (qint64)author}, {"content", text}};
}

TEST_F(UnreadCounting, FollowsMessagesFocusSwitchesAndDeletions) {
  enum Kind { MSG, DM, DEL, FOCUS, OPEN_CH, OPEN_DM };
  struct Step {
    Kind kind;
    int64_t a = 0, b = 0;  // MSG/DM: id, conversation; DEL: id; FOCUS: 0/1; OPEN: id
    int64_t author = 2;
    const char *text = "hi";
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    int64_t conv;
    int count, mentions;
    int64_t divider;
  } const CASES[] = {
      {"a message elsewhere counts", {{MSG, 1, 11}}, conv_channel(11), 1, 0, -1},
      {"the open conversation, focused, does not", {{MSG, 1, 10}}, conv_channel(10), 0, 0, -1},
      {"the open conversation, unfocused, does", {{FOCUS, 0}, {MSG, 1, 10}}, conv_channel(10), 1, 0, -1},
      {"focus back clears it and marks the first", {{FOCUS, 0}, {MSG, 4, 10}, {MSG, 5, 10}, {FOCUS, 1}},
       conv_channel(10), 0, 0, 4},
      {"own messages never count", {{MSG, 1, 11, 1}}, conv_channel(11), 0, 0, -1},
      {"a mention counts twice over", {{MSG, 1, 11, 2, "hey @Alice"}, {MSG, 2, 11}},
       conv_channel(11), 2, 1, -1},
      {"a deleted unread message is taken off", {{MSG, 1, 11, 2, "@alice"}, {MSG, 2, 11}, {DEL, 1}},
       conv_channel(11), 1, 0, -1},
      {"deleting a read message changes nothing", {{MSG, 1, 10}, {MSG, 2, 11}, {DEL, 1}},
       conv_channel(11), 1, 0, -1},
      {"the same message twice counts once", {{MSG, 1, 11}, {MSG, 1, 11}}, conv_channel(11), 1, 0, -1},
      {"opening clears and marks the first unread",
       {{MSG, 3, 11}, {MSG, 6, 11}, {OPEN_CH, 11}}, conv_channel(11), 0, 0, 3},
      {"opening while unfocused keeps the count",
       {{FOCUS, 0}, {MSG, 3, 11}, {OPEN_CH, 11}}, conv_channel(11), 1, 0, -1},
      {"a direct message counts for its partner", {{DM, 1, 5}}, conv_dm(5), 1, 0, -1},
      {"a direct message does not count for a channel of the same number", {{DM, 1, 11}},
       conv_channel(11), 0, 0, -1},
      {"an open direct conversation, focused", {{OPEN_DM, 5}, {DM, 1, 5}}, conv_dm(5), 0, 0, -1},
      {"a channel message while a direct conversation is open", {{OPEN_DM, 5}, {MSG, 1, 10}},
       conv_channel(10), 1, 0, -1},
      {"the divider goes when its message is deleted",
       {{MSG, 3, 11}, {OPEN_CH, 11}, {DEL, 3}}, conv_channel(11), 0, 0, -1},
  };
  for (const Case &c : CASES) {
    chat_account_drop();
    A.cur_channel_id = 10;
    A.cur_dm_peer_id = -1;
    g_focused = true;
    unread_opened();
    for (const Step &s : c.steps) {
      switch (s.kind) {
      case MSG: unread_on_message(channel_msg(s.a, s.b, s.author, s.text)); break;
      case DM: unread_on_message(dm_msg(s.a, s.b, s.author, s.text)); break;
      case DEL: unread_on_deleted(s.a); break;
      case FOCUS:
        g_focused = s.a != 0;
        unread_focus_changed();
        break;
      case OPEN_CH:
        A.cur_channel_id = s.a;
        A.cur_dm_peer_id = -1;
        unread_opened();
        break;
      case OPEN_DM:
        A.cur_dm_peer_id = s.a;
        unread_opened();
        break;
      }
    }
    UnreadCount u = unread_of(c.conv);
    EXPECT_EQ(u.count, c.count) << c.name;
    EXPECT_EQ(u.mentions, c.mentions) << c.name;
    EXPECT_EQ(unread_divider_id(), c.divider) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Against the dev server
// ---------------------------------------------------------------------------------------

// What the counts must be, kept the simplest way: per conversation the unread messages.
struct UnreadReference {
  std::map<int64_t, std::vector<std::pair<int64_t, bool>>> unread;  // conv -> (id, mention)
  int64_t open = CONV_NONE;
  bool focused = true;

  void message(int64_t conv, int64_t id, bool mine, bool mention) {
    if (mine || (conv == open && focused)) return;
    unread[conv].push_back({id, mention});
  }
  void deleted(int64_t id) {
    for (auto &[conv, list] : unread)
      std::erase_if(list, [id](const auto &e) { return e.first == id; });
  }
  void opened(int64_t conv) {
    open = conv;
    if (focused) unread.erase(conv);
  }
  void focus(bool f) {
    focused = f;
    if (f) unread.erase(open);
  }
  UnreadCount of(int64_t conv) const {
    UnreadCount u;
    auto it = unread.find(conv);
    if (it == unread.end()) return u;
    for (const auto &e : it->second) {
      u.count++;
      u.mentions += e.second;
    }
    return u;
  }
};

static QList<int64_t> g_seen_ids;  // message ids the client's event handler saw
static void (*g_app_message)(const QJsonValue &);
static void record_message(const QJsonValue &m) {
  g_seen_ids.append(jint(m, "id", -1));
  if (g_app_message) g_app_message(m);
}

class UnreadLive : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  QString me_name;
  int64_t me = -1;
  std::vector<int64_t> servers, channels, peers;
  std::vector<std::unique_ptr<TestPeer>> links;  // one per peer, and the last is me elsewhere

  void start(int nchannels, int npeers) {
    static int n;
    ++n;
    me_name = QString("ur_me%1").arg(n);
    me = ds_add_user(ds, me_name, "pw-me-123", "Me");
    for (int s = 0; s < 2; s++) servers.push_back(ds_add_server(ds, QString("Srv %1").arg(s), me));
    for (int p = 0; p < npeers; p++) {
      peers.push_back(ds_add_user(ds, QString("ur_p%1_%2").arg(n).arg(p), "pw-peer-123",
                                  QString("Peer %1.%2").arg(n).arg(p)));
      for (int64_t s : servers) ds_add_member(ds, s, peers.back());
    }
    for (int c = 0; c < nchannels; c++)
      channels.push_back(ds_add_channel(ds, servers[c % 2], QString("ch%1").arg(c)));
    g_focused = true;
    g_unread_focused = test_focused;
    ASSERT_TRUE(test_sign_in(ds, me_name, me, channels[0]));
    ASSERT_TRUE(test_wait([] { return jint(A.me, "id", -1) >= 0; }));
    g_app_message = g_desktop.message;
    g_desktop.message = record_message;
    g_seen_ids.clear();
    for (int p = 0; p < npeers; p++) {
      links.push_back(std::make_unique<TestPeer>());
      ASSERT_TRUE(links.back()->open(ds, QString("ur_p%1_%2").arg(n).arg(p)));
    }
    links.push_back(std::make_unique<TestPeer>());
    ASSERT_TRUE(links.back()->open(ds, me_name));
  }

  void TearDown() override {
    for (auto &l : links) l->ws.close();
    if (g_desktop.message == record_message) g_desktop.message = g_app_message;
    local_logout();
    delete A.window;
    A.window = nullptr;
    g_voice_no_devices = false;
  }

  // The id of the message with this content, once the sender's link heard it; -1 after 20 s.
  static int64_t sent_id(TestPeer *l, const QString &content) {
    int64_t id = -1;
    test_wait([&] {
      for (qsizetype i = l->got.size() - 1; i >= 0; i--)
        if (jstr(l->got[i], "type") == "message_created" &&
            jstr(dict_get(l->got[i], "message"), "content") == content) {
          id = jint(dict_get(l->got[i], "message"), "id", -1);
          return true;
        }
      return false;
    });
    return id;
  }

  void open_conv(int64_t conv) {
    if (conv < 0) return app_select_dm(-1 - conv);
    for (size_t c = 0; c < channels.size(); c++)
      if (channels[c] == conv) A.cur_server_id = servers[c % 2];
    app_select_channel(conv);
  }
};

TEST_F(UnreadLive, AThousandRandomEventsOverFiftyConversationsMatchAReference) {
  start(40, 10);
  std::vector<int64_t> convs;
  for (int64_t c : channels) convs.push_back(conv_channel(c));
  for (int64_t p : peers) convs.push_back(conv_dm(p));
  ASSERT_EQ(convs.size(), 50u);

  UnreadReference ref;
  ref.opened(conv_channel(channels[0]));
  struct Sent {
    int64_t id;
    int sender;  // index into links
  };
  std::vector<Sent> alive;
  QRandomGenerator rng(20261218);
  const int me_link = (int)peers.size();
  int mismatches = 0;

  for (int step = 0; step < 1000 && mismatches == 0; step++) {
    const int r = rng.bounded(100);
    if (r < 60) {  // a message: from a peer, now and then from me on another device
      const int64_t conv = convs[rng.bounded((int)convs.size())];
      int sender = rng.bounded(100) < 15 ? me_link : rng.bounded((int)peers.size());
      QJsonObject frame{{"type", "chat_send"}};
      if (conv < 0) {
        // A direct conversation is between me and its partner: one of the two writes.
        const int64_t partner = -1 - conv;
        const int pi = int(std::find(peers.begin(), peers.end(), partner) - peers.begin());
        sender = sender == me_link ? me_link : pi;
        frame.insert("dm_peer_id", (qint64)(sender == me_link ? partner : me));
      } else {
        frame.insert("channel_id", (qint64)conv);
      }
      const bool mention = rng.bounded(100) < 25;
      QString name = me_name;
      if (mention && rng.bounded(2)) name = name.toUpper();
      const QString content = QString("step %1%2").arg(step).arg(mention ? " @" + name : QString());
      frame.insert("content", content);
      links[sender]->send(frame);
      const int64_t id = sent_id(links[sender].get(), content);
      ASSERT_GE(id, 0) << "step " << step;
      ASSERT_TRUE(test_wait([&] { return g_seen_ids.contains(id); })) << "step " << step;
      ref.message(conv, id, sender == me_link, mention);
      alive.push_back({id, sender});
    } else if (r < 75) {  // a deletion, by the author
      if (alive.empty()) continue;
      const size_t i = rng.bounded((quint32)alive.size());
      const Sent s = alive[i];
      alive.erase(alive.begin() + (ptrdiff_t)i);
      links[s.sender]->send({{"type", "chat_delete"}, {"message_id", (qint64)s.id}});
      ref.deleted(s.id);
    } else if (r < 90) {  // the user opens another conversation
      const int64_t conv = convs[rng.bounded((int)convs.size())];
      open_conv(conv);
      ref.opened(conv);
    } else {  // the window gains or loses the focus
      g_focused = !g_focused;
      unread_focus_changed();
      ref.focus(g_focused);
    }
    // Every count, once the client caught up with the events that change them.
    auto all_match = [&] {
      for (int64_t c : convs) {
        const UnreadCount want = ref.of(c), got = unread_of(c);
        if (want.count != got.count || want.mentions != got.mentions) return false;
      }
      return true;
    };
    if (!test_wait(all_match)) {
      mismatches++;
      for (int64_t c : convs)
        EXPECT_EQ(unread_of(c).count, ref.of(c).count) << "step " << step << " conversation " << c;
    }
  }
  EXPECT_EQ(mismatches, 0);
  UnreadCount total;
  for (int64_t c : convs) {
    total.count += ref.of(c).count;
    total.mentions += ref.of(c).mentions;
  }
  EXPECT_GT(total.count, 0);
  EXPECT_EQ(unread_total().count, total.count);
  EXPECT_EQ(unread_total().mentions, total.mentions);
  EXPECT_EQ(app_tray_unread_line().isEmpty(), total.count == 0);

  // The counts are the account's: written to its file and read back after a restart.
  chat_account_flush();
  const QString path = chat_account_file("unread");
  EXPECT_EQ(file_mode(path), 0600);
  chat_account_drop();
  EXPECT_EQ(unread_total().count, 0);
  chat_account_open();
  for (int64_t c : convs) {
    const UnreadCount want = ref.of(c), got = unread_of(c);
    EXPECT_EQ(got.count, c == ref.open && g_focused ? 0 : want.count) << c;
    EXPECT_EQ(got.mentions, c == ref.open && g_focused ? 0 : want.mentions) << c;
  }
}

TEST_F(UnreadLive, TheListTheRailAndTheTranscriptShowThem) {
  app_tray_install();
  start(6, 2);
  // ch1 is on the other server; ch2 on this one.
  links[0]->send({{"type", "chat_send"}, {"channel_id", (qint64)channels[2]}, {"content", "one"}});
  links[0]->send(
      {{"type", "chat_send"}, {"channel_id", (qint64)channels[2]}, {"content", "hey @" + me_name}});
  links[1]->send({{"type", "chat_send"}, {"channel_id", (qint64)channels[1]}, {"content", "there"}});
  links[1]->send({{"type", "chat_send"}, {"dm_peer_id", (qint64)me}, {"content", "psst"}});
  ASSERT_TRUE(test_wait([&] { return unread_total().count == 4; }));
  render_flush();
  // The tray icon's own tooltip follows the counts as they change.
  ASSERT_TRUE(app_tray());
  EXPECT_TRUE(app_tray()->toolTip().endsWith("\n4 unread messages (1 mention)"))
      << app_tray()->toolTip().toStdString();

  // The channel list: the name in bold, the count, the mention badge in the accent colour.
  PLView *name = label_named(A.left_list, "ch2");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->flags & PLF_BOLD);
  EXPECT_FALSE(label_named(A.left_list, "ch4")->flags & PLF_BOLD);  // nothing unread there
  const QStringList labels = labels_of(A.left_list);
  const qsizetype at = labels.indexOf("ch2");
  EXPECT_TRUE(labels.mid(at - 3, 3).contains("2")) << labels.join('|').toStdString();
  EXPECT_TRUE(labels.mid(at - 3, 3).contains("@1")) << labels.join('|').toStdString();
  EXPECT_EQ(label_named(A.left_list, "@1")->text_rgb, TH->accent_text);
  PLView *peer = label_named(A.left_list, jstr(find_user(peers[1]), "display_name"));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->flags & PLF_BOLD) << labels.join('|').toStdString();
  EXPECT_EQ(app_tray_unread_line(), "4 unread messages (1 mention)");

  // The rail: both servers hold unread messages (a dot each); after reading the other
  // server's channel only this one does.
  auto dots = [] {
    int n = 0;
    for (PLView *c : A.rail_list->children) n += c->kind == PL_PLAIN && c->w == 14;
    return n;
  };
  EXPECT_EQ(dots(), 2);
  open_conv(channels[1]);
  render_flush();
  EXPECT_EQ(dots(), 1);

  // The transcript: "New messages" above the first unread one; the mention on a band.
  open_conv(channels[2]);
  ASSERT_TRUE(test_wait([] { return A.messages.size() == 2; }));
  render_chat();
  const QStringList chat = labels_of(A.chat_list);
  const qsizetype divider = chat.indexOf("New messages");
  ASSERT_GE(divider, 0) << chat.join('|').toStdString();
  EXPECT_LT(divider, chat.indexOf("one"));
  EXPECT_EQ(unread_of(conv_channel(channels[2])).count, 0);
  const QStringList after = labels_of(A.left_list);
  EXPECT_FALSE(after.contains("@1")) << after.join('|').toStdString();
  bool band = false;  // the mention's row starts with its raised band
  for (PLView *c : A.chat_list->children)
    band = band || (c->kind == PL_PLAIN && (c->flags & PLF_HAS_BG) && c->bg_rgb == TH->raised_bg &&
                    c->x == 8);
  EXPECT_TRUE(band);
}

TEST_F(UnreadLive, ADraftIsKeptPerConversationAndSurvivesAKill) {
  start(3, 1);
  ASSERT_TRUE(A.composer_field);
  ui_set_text(A.composer_field, "half a thought");
  open_conv(channels[2]);
  EXPECT_EQ(ui_text(A.composer_field), "");
  render_flush();
  // The conversation left holds a draft: the list marks it.
  const QStringList labels = labels_of(A.left_list);
  EXPECT_EQ(labels.at(labels.indexOf("ch0") - 1), QString::fromUtf8("\u270E"))
      << labels.join('|').toStdString();
  ui_set_text(A.composer_field, "second");
  open_conv(channels[0]);
  EXPECT_EQ(ui_text(A.composer_field), "half a thought");
  // A theme change builds the window again: the new composer shows the draft.
  theme_set(1);
  app_apply_theme();
  EXPECT_EQ(ui_text(A.composer_field), "half a thought");
  theme_set(0);
  app_apply_theme();

  // Typed and then killed: no shutdown path runs, yet the file holds the draft soon after
  // the last keystroke, and a new run of the account shows it.
  QWidget *le = A.composer_field->native.data();
  ASSERT_TRUE(le);
  le->setFocus();
  QTest::keyClicks(le, " more");
  const QString path = chat_account_file("drafts");
  auto on_disk = [&] {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QJsonDocument::fromJson(f.readAll())
        .object()
        .value("drafts")
        .toObject()
        .value(QString::number(conv_channel(channels[0])))
        .toString();
  };
  ASSERT_TRUE(test_wait([&] { return on_disk() == "half a thought more"; })) << on_disk().toStdString();
  EXPECT_EQ(file_mode(path), 0600);
  chat_account_drop();  // what a killed process keeps: nothing but the files
  ui_set_text(A.composer_field, "");
  chat_account_open();
  EXPECT_EQ(ui_text(A.composer_field), "half a thought more");
  open_conv(channels[2]);
  EXPECT_EQ(ui_text(A.composer_field), "second");

  // Sending empties the draft.
  app_send();
  open_conv(channels[0]);
  open_conv(channels[2]);
  EXPECT_EQ(ui_text(A.composer_field), "");
}

TEST_F(UnreadLive, ADamagedFileIsIgnored) {
  start(2, 1);
  links[0]->send({{"type", "chat_send"}, {"channel_id", (qint64)channels[1]}, {"content", "x"}});
  ASSERT_TRUE(test_wait([] { return unread_total().count == 1; }));
  chat_account_flush();
  const QString unread = chat_account_file("unread"), drafts = chat_account_file("drafts");
  chat_account_drop();
  for (const QString &path : {unread, drafts}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"version\":1,\"conversations\":{\"5\":{\"ids\":[\"x\"]}},\"drafts\":[");
  }
  chat_account_open();  // one line on stderr each, nothing counted, nothing lost later
  EXPECT_EQ(unread_total().count, 0);
  links[0]->send({{"type", "chat_send"}, {"channel_id", (qint64)channels[1]}, {"content", "y"}});
  ASSERT_TRUE(test_wait([] { return unread_total().count == 1; }));
}
