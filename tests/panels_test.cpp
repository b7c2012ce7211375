// The panel renderers on the real main screen, built headless: the server rail and profile
// strip, the channel and conversation list, the title bar, call banner and voice bar, and
// the member list. Lists are checked element by element in the order they are drawn.
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QTest>
#include <gtest/gtest.h>

#include "testutil.h"
#include <string>
#include <vector>

// Renders the panels into a headless main screen and compares the elements they produce with
// expected ones. A test fills the global state A (snapshot, selection, voice and call fields),
// calls a render function and reads the result back from the element tree. describe() turns an
// element into one line of text and the label_s() family writes the expectation in the same
// format, so the two sides have to change together. Positions are exact, so a changed row height
// or gap moves the expected numbers of everything below it. A is shared by all tests, which is why
// the fixture resets it before and after each one; a few tests also click or scroll the native
// widgets.
extern PLView *g_prof_avatar, *g_prof_dot, *g_prof_name, *g_prof_status;  // rail.cpp

namespace {

// Three text channels (and one in lower case that is not listed), a voice channel with two
// people in it and a kind nobody knows; five users of whom one is the signed-in user and
// one a bot.
const char *SNAPSHOT = R"({
  "user": {"id": 1, "username": "me", "display_name": "Mia", "avatar_url": ""},
  "is_site_owner": false,
  "servers": [
    {"id": 10, "name": "Game Night", "my_role": "OWNER", "channels": [
      {"id": 101, "kind": "TEXT", "name": "general", "topic": "Welcome"},
      {"id": 102, "kind": "TEXT", "name": "random", "topic": ""},
      {"id": 105, "kind": "text", "name": "lowercase"},
      {"id": 103, "kind": "TEXT", "name": "dev"},
      {"id": 201, "kind": "VOICE", "name": "Lounge"},
      {"id": 202, "kind": "STAGE", "name": "stage"}],
     "members": [
      {"id": 1, "role": "OWNER", "status_text": "away"},
      {"id": 3, "role": "MOD", "status_text": "brb"},
      {"id": 2, "role": "MEMBER", "status_text": ""},
      {"id": 9, "display_name": "Ghost", "role": "MEMBER", "status_text": "gone"},
      {"id": 4, "role": "MEMBER", "is_bot": true}]},
    {"id": 20, "name": "my-server", "my_role": "MEMBER", "channels": []},
    {"id": 30, "name": "team_alpha"}],
  "users": [
    {"id": 1, "display_name": "Mia", "username": "me"},
    {"id": 2, "display_name": "Ann", "avatar_url": "/a.png"},
    {"id": 3, "display_name": "Bob"},
    {"id": 4, "display_name": "Robo", "is_bot": true},
    {"id": 5, "display_name": "Cy"}]
})";

QJsonValue J(const char *text) { return net_parse_reply(QByteArray(text)); }

// processEvents() does not deliver deleteLater() requests when no event loop is running, so they
// are sent explicitly. pl_collect() comes last, so that it runs after those widgets are gone.
void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  pl_collect();
}

// ---- Describing elements -----------------------------------------------------------------
// Each element of a list becomes one line of text; expectations are written with the same
// helpers, so a failure prints both lists side by side.

std::string num(double v) {
  // %g drops trailing zeros and keeps fractions: 215.0 becomes "215" and 10.5 stays "10.5". It
  // rounds to six significant digits, far finer than the coordinates used here.
  char b[32];
  snprintf(b, sizeof b, "%g", v);
  return b;
}
// Position, then size: {14, 10, 204, 15} becomes "14,10 204x15".
std::string at(PLRect f) {
  return num(f.x) + "," + num(f.y) + " " + num(f.w) + "x" + num(f.h);
}
// Padded to six digits, so a colour with a zero red part keeps its width. A value above 0xffffff
// prints more digits, which describe() uses to mark a view without a background.
std::string hex(uint32_t rgb) {
  char b[16];
  snprintf(b, sizeof b, "%06x", rgb);
  return b;
}

// Weight, colour and font size are part of the line, so a label that has the right text but the
// wrong look still fails the list comparison.
std::string label_s(const std::string &text, PLRect f, bool bold, uint32_t rgb, double size) {
  return "label '" + text + "' " + at(f) + (bold ? " bold " : " regular ") + hex(rgb) + " " +
         num(size);
}
// Action and tag are joined without a gap, as in "onChannel:102". Colours, radius and font size
// are left out here; tests that care about a button's look read those fields directly.
std::string button_s(const std::string &title, const char *action, int64_t tag, PLRect f) {
  return "button '" + title + "' " + action + std::to_string(tag) + " " + at(f);
}
std::string view_s(PLRect f, uint32_t bg, double radius) {
  return "view " + at(f) + " bg " + hex(bg) + " r" + num(radius);
}
// An avatar is square, so one size serves as width and height. Its background colour is not part
// of the line.
std::string avatar_s(const std::string &initial, double x, double y, double size) {
  return "avatar '" + initial + "' " + at({x, y, size, size});
}

// Avatars have no kind of their own and are recognised by shape: a plain, masking view whose first
// child is a label. Status dots, dividers and highlights fail this test. The check for children
// has to precede children[0].
bool is_avatar(PLView *v) {
  return v->kind == PL_PLAIN && (v->flags & PLF_MASKS) && !v->children.empty() &&
         v->children[0]->kind == PL_LABEL;
}

// The inverse of the *_s helpers: it reads an element's fields and passes them to the helper for
// its kind. Anything that is neither label nor button falls to the default case and is an avatar
// or a bare view.
std::string describe(PLView *v) {
  PLRect f = pl_frame(v);
  std::string text = ui_text(v).toStdString();
  switch (v->kind) {
  case PL_LABEL:
    return label_s(text, f, v->flags & PLF_BOLD, v->text_rgb, v->font_size);
  case PL_BUTTON:
    return button_s(text, v->action ? v->action : "", v->tag, f);
  default:
    // Has to come before view_s(), since an avatar is a plain view too and would otherwise be
    // reported without its initial.
    if (is_avatar(v)) return avatar_s(ui_text(v->children[0]).toStdString(), f.x, f.y, f.w);
    // A view without a background prints as "ffffffff", eight digits that no six-digit colour can
    // equal.
    return view_s(f, (v->flags & PLF_HAS_BG) ? v->bg_rgb : 0xffffffff, v->radius);
  }
}

// Direct children only, in list order; an avatar's inner label shows up through describe() and not
// as an entry of its own. A null list gives an empty vector.
std::vector<std::string> describe_children(PLView *list) {
  std::vector<std::string> out;
  if (list)
    for (PLView *c : list->children) out.push_back(describe(c));
  return out;
}

// Exact match on the whole text, and the first hit in drawing order wins: "Ring" in the member
// list finds the button of the topmost row that has one. Returns null if nothing matches; the list
// itself must exist.
PLView *child_with_text(PLView *list, const QString &text) {
  for (PLView *c : list->children)
    if (ui_text(c) == text) return c;
  return nullptr;
}

std::vector<PLView *> buttons_of(PLView *list) {
  std::vector<PLView *> out;
  for (PLView *c : list->children)
    if (c->kind == PL_BUTTON) out.push_back(c);
  return out;
}

// ---- The window ---------------------------------------------------------------------------

class Panels : public ::testing::Test {
protected:
  void SetUp() override {
    app_state_reset();
    // -1 stands for "nothing selected". Zero would not do, because an entry without a numeric id
    // reads as id 0 and would count as selected.
    A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
    // The theme is set before the screen is built, so the elements are made in the colours that TH
    // gives the expectations.
    theme_set(0);
    test_main_screen();
  }
  void TearDown() override {
    // The window pointer is stored in A, so the window has to be deleted before A is reset.
    delete static_cast<PLWindow *>(A.window);
    A.snapshot = A.me = A.voice_rooms = QJsonValue(QJsonValue::Undefined);
    app_state_reset();
    settle();
  }
  // Replaces the snapshot and the signed-in user together, as A.me is taken from the snapshot's
  // "user". Nothing is drawn until the test calls a renderer.
  static void load(const char *snapshot = SNAPSHOT) {
    A.snapshot = J(snapshot);
    A.me = dict_get(A.snapshot, "user");
  }
  // Replaces the set of online users and does not add to it; online({}) puts everybody offline.
  static void online(std::initializer_list<int64_t> ids) {
    A.online_count = 0;
    for (int64_t id : ids) A.online_ids[A.online_count++] = id;
  }
};

// ---- Channel and conversation list ----------------------------------------------------------

TEST_F(Panels, ChannelListDrawsChannelsVoiceRoomAndDirectMessagesInOrder) {
  // What the list leaves out matters as much as what it draws: channel 105 has its kind in lower
  // case and 202 is a STAGE, so neither gets a row. Among the direct messages the signed-in user
  // (1) and the bot (4) are missing.
  load();
  online({2});
  // Rooms are keyed by the channel id as a string, and the people in them carry their own display
  // names.
  A.voice_rooms = J(R"({"201": [
      {"user_id": 2, "display_name": "Ann", "speaking": true},
      {"user_id": 3, "display_name": "Bob", "screen_on": true, "video_on": true, "muted": true}]})");
  A.cur_server_id = 10;
  A.cur_channel_id = 102;
  A.voice_channel_id = 201;
  render_left();

  const Theme &t = *TH;
  auto caption = [&](const char *text, double y) {
    return label_s(text, {14, y, 204, 15}, true, t.muted_text, 10.5);
  };
  // The highlight is as wide as the row's button and starts at the same x, so it fills the whole
  // row.
  auto hl = [&](double y, double h) { return view_s({8, y, 215, h}, t.raised_bg, 6); };
  // The order inside a row counts: the highlight comes first, beneath the labels, and an untitled
  // button comes last and covers the full row, so a click anywhere on it carries the channel's id.
  auto text_row = [&](const char *name, int64_t id, double y, bool sel) {
    std::vector<std::string> r;
    if (sel) r.push_back(hl(y, 28));
    r.push_back(label_s("#", {18, y + 5, 16, 18}, true, sel ? t.accent : t.muted_text, 14));
    r.push_back(label_s(name, {34, y + 5, 184, 18}, sel, sel ? t.text : t.muted_text, 13.5));
    r.push_back(button_s("", "onChannel:", id, {8, y, 215, 28}));
    return r;
  };
  // The dot overlaps the avatar's lower right corner: at y + 20 with height 8 it ends level with
  // the avatar's bottom at y + 28. The initial is the name's first byte, which is enough for the
  // ASCII names used here.
  auto dm_row = [&](const char *name, int64_t id, double y, bool on) {
    return std::vector<std::string>{
        avatar_s(std::string(name, 1), 16, y + 4, 24), view_s({33, y + 20, 8, 8}, on ? 0x40c057 : 0x6b7280, 4),
        label_s(name, {48, y + 7, 172, 18}, false, t.muted_text, 13.5),
        button_s("", "onDM:", id, {8, y, 215, 32})};
  };
  // A caption is followed by its rows 20 points below, and a section ends with a gap of 10. Text
  // rows advance by 30, so three rows from 30 end at 120 and the next caption sits at 130.
  std::vector<std::string> want = {caption("TEXT CHANNELS", 10)};
  for (auto rows : {text_row("general", 101, 30, false), text_row("random", 102, 60, true),
                    text_row("dev", 103, 90, false)})
    want.insert(want.end(), rows.begin(), rows.end());
  // The voice row at 150 advances by 30 to 180, and each participant by 24, to 228; with the gap
  // the next caption is at 238. Ann is speaking and so is bold and in the accent colour, while
  // Bob's flags become suffixes in a fixed order: screen, camera, muted.
  want.insert(want.end(), {
      caption("VOICE CHANNELS", 130),
      hl(150, 28),
      label_s("~", {18, 154, 16, 18}, true, t.accent, 15),
      label_s("Lounge", {34, 155, 184, 18}, true, t.accent, 13.5),
      button_s("", "onVoiceChannel:", 201, {8, 150, 215, 28}),
      avatar_s("A", 26, 182, 20),
      label_s("Ann", {52, 183, 170, 18}, true, t.accent, 12.5),
      avatar_s("B", 26, 206, 20),
      label_s("Bob [SCREEN] [CAM] (muted)", {52, 207, 170, 18}, false, t.text, 12.5),
      caption("DIRECT MESSAGES", 238)});
  // Direct message rows advance by 34, a 32 point row and a gap of 2: 258, 292, 326.
  for (auto rows : {dm_row("Ann", 2, 258, true), dm_row("Bob", 3, 292, false),
                    dm_row("Cy", 5, 326, false)})
    want.insert(want.end(), rows.begin(), rows.end());
  EXPECT_EQ(describe_children(A.left_list), want);

  EXPECT_EQ(ui_text(A.left_title), "Game Night");
  PLRect doc = ui_frame(A.left_list);
  EXPECT_EQ(doc.w, 231);
  // The last row ends at 326 + 32 = 358. A list shorter than its scroll view is stretched to the
  // view's height.
  EXPECT_EQ(doc.h, ui_frame(A.left_scroll).h) << "shorter than the visible area";

  // Rebuilding gives the same list, not a second copy.
  size_t n = A.left_list->children.size();
  render_left();
  EXPECT_EQ(A.left_list->children.size(), n);
}

// Picks highlights and selected names out of the list by size, position and weight, so a change to
// the row width or the name's font size has to be made in these filters too.
TEST_F(Panels, ChannelListHighlightsFollowTheSelection) {
  load();
  A.cur_server_id = 10;
  struct Case {
    // -1 means none for the partner and the channel, but for voice "not connected" is 0.
    int64_t dm_peer, channel, voice;
    std::vector<double> highlighted;  // tops of the highlighted rows
    const char *bold_name;            // the one selected name, bold
  } cases[] = {
      {-1, 102, 0, {60}, "random"},
      {3, 102, 0, {244}, "Bob"},  // a DM is open: no channel is selected
      {-1, 101, 201, {30, 150}, "general"},
      {-1, -1, 0, {}, nullptr},
  };
  // Nobody is in the voice room here, so the direct messages start higher than in the test above:
  // voice row 150 to 180, caption 190, Ann 210, Bob 244.
  for (const Case &c : cases) {
    A.cur_dm_peer_id = c.dm_peer;
    A.cur_channel_id = c.channel;
    A.voice_channel_id = c.voice;
    render_left();
    std::vector<double> tops;
    std::vector<std::string> bold;
    for (PLView *v : A.left_list->children) {
      // The width of 215 separates highlights from the status dots, which are plain views as well
      // but 8 wide.
      if (v->kind == PL_PLAIN && !is_avatar(v) && v->w == 215) tops.push_back(v->y);
      // x and font size leave out the other bold labels: captions (x 14, size 10.5) and the "#"
      // and "~" marks (x 18).
      if (v->kind == PL_LABEL && (v->flags & PLF_BOLD) && v->x >= 34 && v->font_size == 13.5)
        bold.push_back(ui_text(v).toStdString());
    }
    std::string what = "dm " + std::to_string(c.dm_peer) + " channel " + std::to_string(c.channel);
    EXPECT_EQ(tops, c.highlighted) << what;
    std::vector<std::string> want_bold;
    if (c.bold_name) want_bold.push_back(c.bold_name);
    // Appended after the channel name because voice rows are drawn below the text channels. A case
    // with both an open DM and a voice room would need the opposite order.
    if (c.voice) want_bold.push_back("Lounge");
    EXPECT_EQ(bold, want_bold) << what;
  }
}

TEST_F(Panels, ChannelListWithoutServerOrSnapshot) {
  // No snapshot at all: the three captions and nothing else.
  render_left();
  EXPECT_EQ(ui_text(A.left_title), "Parlane");
  const Theme &t = *TH;
  // Empty sections keep their captions 30 apart: 20 for the caption and 10 for the gap.
  std::vector<std::string> want = {
      label_s("TEXT CHANNELS", {14, 10, 204, 15}, true, t.muted_text, 10.5),
      label_s("VOICE CHANNELS", {14, 40, 204, 15}, true, t.muted_text, 10.5),
      label_s("DIRECT MESSAGES", {14, 70, 204, 15}, true, t.muted_text, 10.5)};
  EXPECT_EQ(describe_children(A.left_list), want);

  // A snapshot but a server it does not hold: same captions, the partners below.
  load();
  A.cur_server_id = 77;
  render_left();
  EXPECT_EQ(ui_text(A.left_title), "Parlane");
  std::vector<PLView *> b = buttons_of(A.left_list);
  // Ann, Bob and Cy: the partners come from the snapshot's "users", so they do not depend on the
  // selected server. The first row is 20 below the caption at 70.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]->y, 90);
  EXPECT_EQ(b[0]->tag, 2);

  // A server with an empty channel list still shows the captions where they would be.
  A.cur_server_id = 20;
  render_left();
  EXPECT_EQ(ui_text(A.left_title), "my-server");
  EXPECT_EQ(child_with_text(A.left_list, "VOICE CHANNELS")->y, 40);
  EXPECT_EQ(child_with_text(A.left_list, "DIRECT MESSAGES")->y, 70);
}

// The button needs the OWNER role on the selected server, while the site owner sees it everywhere,
// even with no server selected.
TEST_F(Panels, InviteButtonForOwnersAndTheSiteOwner) {
  struct Case {
    bool site_owner;
    int64_t server;
    bool visible;
  } cases[] = {
      {false, 10, true},   // my_role OWNER
      {false, 20, false},  // MEMBER
      {false, 30, false},  // no role at all
      {false, -1, false},  // no server selected
      {true, 20, true},   {true, 30, true}, {true, -1, true},
  };
  for (const Case &c : cases) {
    std::string s = SNAPSHOT;
    // 22 is the length of the replaced text, and the blank after "true" keeps the snapshot's
    // length. The text has to occur in SNAPSHOT exactly like this: otherwise find() returns npos
    // and replace() throws.
    s.replace(s.find("\"is_site_owner\": false"), 22,
              c.site_owner ? "\"is_site_owner\": true " : "\"is_site_owner\": false");
    load(s.c_str());
    A.cur_server_id = c.server;
    render_left();
    EXPECT_EQ(!ui_hidden(A.invite_button), c.visible)
        << "site owner " << c.site_owner << " server " << c.server;
  }
}

// The name has 112 bytes and the limit of 111 falls inside its last character, so the cut moves
// back to 110. The " (muted)" suffix is lost with it, which is why the label is looked up by the
// bare letters.
TEST_F(Panels, ParticipantLinesAreCutOnACharacterBoundary) {
  load();
  A.cur_server_id = 10;
  std::string name(110, 'a');
  name += "\xC3\xA9";  // bytes 111 and 112
  A.voice_rooms = J(("{\"201\": [{\"user_id\": 7, \"display_name\": \"" + name +
                     "\", \"muted\": true}]}").c_str());
  render_left();
  PLView *line = child_with_text(A.left_list, QString(110, 'a'));
  ASSERT_TRUE(line) << "110 letters; the two-byte character does not fit in 111 bytes";
  EXPECT_EQ(line->y, 183);
}

TEST_F(Panels, ClickingAChannelRowDispatchesItsId) {
  load();
  A.cur_server_id = 10;
  A.cur_channel_id = 101;
  render_left();
  // Deletions still pending from the redraw are carried out first, so the click meets only the
  // current rows.
  settle();

  // Static, so that the lambda below can use it without a capture. It also outlives the test,
  // hence the clear() before use.
  static std::vector<std::pair<std::string, int64_t>> seen;
  seen.clear();
  pl_set_dispatch([](const char *action, int64_t tag, PLView *) { seen.push_back({action, tag}); });
  auto *area = static_cast<PLScrollArea *>(A.left_scroll->native.data());
  ASSERT_TRUE(area);
  struct Case {
    // Each value lies within one row of the list: 75 in "random" (60 to 88), 100 in "dev" (90 to
    // 118), 165 in "Lounge" (150 to 178) and 220 in Ann's row (210 to 242).
    double y;  // inside the row, document coordinates
    const char *action;
    int64_t tag;
  } cases[] = {{75, "onChannel:", 102}, {100, "onChannel:", 103}, {165, "onVoiceChannel:", 201},
               {220, "onDM:", 2}};
  for (const Case &c : cases) {
    seen.clear();
    // The click goes to the widget that hosts the document, so the row positions need no
    // correction for scrolling. An x of 120 is well inside a row, which spans 8 to 223.
    QTest::mouseClick(area->doc_host(), Qt::LeftButton, {}, QPoint(120, (int)c.y));
    ASSERT_EQ(seen.size(), 1u) << c.y;
    EXPECT_EQ(seen[0].first, c.action);
    EXPECT_EQ(seen[0].second, c.tag);
  }
  // The dispatch handler is global; left in place, it would swallow the actions of later tests.
  pl_set_dispatch(nullptr);
}

// ---- Server rail ---------------------------------------------------------------------------

TEST_F(Panels, RailWithThreeServersMarksTheSelectedOne) {
  load();
  A.cur_server_id = 20;
  render_left();  // draws the rail first

  const Theme &t = *TH;
  // Servers advance by 52, a 44 point button and a gap of 8. The marker is 28 high and centred on
  // its button, 64 + (44 - 28) / 2 = 72, and stands before it in the list.
  std::vector<std::string> want = {
      button_s("GN", "onServerRail:", 10, {12, 12, 44, 44}),
      view_s({0, 72, 4, 28}, t.accent, 2),
      button_s("MS", "onServerRail:", 20, {12, 64, 44, 44}),
      button_s("TA", "onServerRail:", 30, {12, 116, 44, 44}),
      view_s({18, 170, 32, 1}, t.raised_bg, 0),
      button_s("+", "onServerAddMenu:", 0, {12, 180, 44, 44}),
  };
  EXPECT_EQ(describe_children(A.rail_list), want);

  // Colours and shapes: a circle unless selected, the full name as tooltip.
  struct Look {
    // Index among all children, so the marker at 1 and the divider at 4 are counted: the three
    // servers are at 0, 2 and 3, and "+" is at 5.
    int index;
    uint32_t title, bg;
    double radius, size;
    const char *tip;
  } looks[] = {
      {0, t.text, t.raised_bg, 22, 14, "Game Night"},
      {2, t.accent_text, t.accent, 14, 14, "my-server"},
      {3, t.text, t.raised_bg, 22, 14, "team_alpha"},
      {5, t.accent, t.content_bg, 22, 20, "Create or Join a Server"},
  };
  for (const Look &l : looks) {
    PLView *b = A.rail_list->children.at(l.index);
    EXPECT_EQ(b->text_rgb, l.title) << l.tip;
    EXPECT_EQ(b->bg_rgb, l.bg) << l.tip;
    EXPECT_EQ(b->radius, l.radius) << l.tip;
    EXPECT_EQ(b->font_size, l.size) << l.tip;
    EXPECT_EQ(b->tooltip, l.tip);
    EXPECT_EQ(b->align, 2);
  }
  PLView *plus = A.rail_list->children.at(5);
  EXPECT_TRUE(plus->flags & PLF_HAS_BORDER);
  EXPECT_EQ(plus->border_rgb, t.raised_bg);
  EXPECT_EQ(ui_frame(A.rail_list).h, ui_frame(A.rail_scroll).h);
}

// The document is as tall as its content or the visible area, whichever is larger. "+" ends at 24
// + 44 = 68, and 22 below it gives 90; with Admin the content ends at 78 + 28 = 106 and the height
// is 128. A "servers" value that is no list counts as no servers.
TEST_F(Panels, RailWithoutServersAndTheAdminButton) {
  struct Case {
    const char *snapshot;
    double visible;  // height of the rail's scroll view
    std::vector<std::string> tail;
    double height;
  } cases[] = {
      {"{}", 760, {}, 760},
      {"{}", 50, {}, 90},
      {R"({"is_site_owner": true})", 50,
       {button_s("Admin", "onAdmin:", 0, {9, 78, 50, 28})}, 128},
      {R"({"is_site_owner": true, "servers": "none"})", 100,
       {button_s("Admin", "onAdmin:", 0, {9, 78, 50, 28})}, 128},
  };
  for (const Case &c : cases) {
    load(c.snapshot);
    // Set before rendering, because render_rail() takes the minimum height of the document from
    // the scroll view.
    ui_set_frame(A.rail_scroll, {0, 0, 67, c.visible});
    render_rail();
    std::vector<std::string> want = {view_s({18, 14, 32, 1}, TH->raised_bg, 0),
                                     button_s("+", "onServerAddMenu:", 0, {12, 24, 44, 44})};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(describe_children(A.rail_list), want) << c.snapshot;
    EXPECT_EQ(ui_frame(A.rail_list).h, c.height) << c.snapshot;
  }
  // Still the rail of the last case, whose final element is the Admin button.
  PLView *admin = A.rail_list->children.back();
  EXPECT_EQ(admin->tooltip, "Site Admin Console");
  EXPECT_EQ(admin->radius, 8);
  EXPECT_EQ(admin->border_rgb, TH->accent);
  EXPECT_EQ(admin->bg_rgb, TH->content_bg);
}

// A name of several words gives two initials, where a space, "-", "_" or a capital inside the word
// starts a new one: "myServer" gives "MS". A single word gives its first two bytes in upper case,
// so "general" becomes "GE". An empty name gives "?".
TEST_F(Panels, RailMonograms) {
  struct Case {
    const char *name;
    const char *mono;
  } cases[] = {
      {"general", "GE"}, {"Game Night", "GN"}, {"my-server", "MS"}, {"myServer", "MS"},
      {"team_alpha", "TA"}, {"3d", "3D"},   {"x", "X"},          {"a b", "AB"},
      {" x", "XX"},      {"\xC3\x9C" "ber", "\xC3\x9C"},         {"_", ""},
      {"", "?"},         {"--Big-data", "BD"},
      {"a ", "A"},       {"x-", "X-"},  // the second byte is taken unless it is a space
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97"},  // two bytes of a three-byte character
  };
  QJsonArray servers;
  for (const Case &c : cases) {
    QJsonObject s;
    // size() is read before the append, so ids run from 1 and none equals the selected server, -1.
    s.insert("id", (qint64)servers.size() + 1);
    s.insert("name", QString::fromUtf8(c.name));
    servers.append(s);
  }
  QJsonObject snap;
  snap.insert("servers", servers);
  A.snapshot = snap;
  render_rail();
  std::vector<PLView *> b = buttons_of(A.rail_list);
  // One button for each server, and "+" at the end.
  ASSERT_EQ(b.size(), std::size(cases) + 1);
  // Both sides are compared as decoded text. The last case ends in an incomplete UTF-8 sequence,
  // for which fromUtf8() puts a replacement character.
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(ui_text(b[i]), QString::fromUtf8(cases[i].mono)) << cases[i].name;
}

// An id given as the string "7" is not converted: it reads as 0, like a missing one. Two servers
// that share a tag still get a row each.
TEST_F(Panels, RailButtonWithoutANumericIdHasTagZero) {
  load(R"({"servers": [{"id": "7", "name": "odd"}, {"name": "none"}]})");
  A.cur_server_id = 0;  // both read as id 0, so both are "current"
  render_rail();
  std::vector<PLView *> b = buttons_of(A.rail_list);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]->tag, 0);
  EXPECT_EQ(b[1]->tag, 0);
  EXPECT_EQ(b[0]->y, 12);
  EXPECT_EQ(b[1]->y, 64);
}

// ---- Profile strip -------------------------------------------------------------------------

TEST_F(Panels, ProfileStripShowsIdentityAndRingPreference) {
  load();
  // Counted before the first render_profile() of this test; the loop then expects exactly four
  // more elements after each call, which shows that they are replaced and do not pile up.
  size_t base = A.profile_panel->children.size();  // divider and the two buttons
  struct Case {
    const char *user;
    bool ring;
    const char *initial, *name, *status, *ring_title;
  } cases[] = {
      {R"({"id": 1, "username": "me", "display_name": "Mia"})", true, "M", "Mia", "@me",
       "Ring: On"},
      {R"({"id": 1, "username": "me", "display_name": "Mia"})", false, "M", "Mia", "@me",
       "Ring: Off"},
      {R"({"id": 1, "username": "anon"})", false, "?", "", "@anon", "Ring: Off"},
  };
  for (const Case &c : cases) {
    A.me = J(c.user);
    A.ring_pref = c.ring;
    render_profile();
    ASSERT_EQ(A.profile_panel->children.size(), base + 4) << "the old four are gone";
    // The globals are read after each render, since the elements they pointed to before have been
    // replaced. The third user has no display name: the name stays empty and the initial is "?",
    // with no fall back to the user name.
    EXPECT_EQ(describe(g_prof_avatar), avatar_s(c.initial, 10, 12, 34));
    EXPECT_EQ(describe(g_prof_dot), view_s({35, 10, 10, 10}, 0x40c057, 5));
    EXPECT_EQ(describe(g_prof_name), label_s(c.name, {50, 29, 80, 18}, true, TH->text, 13));
    EXPECT_EQ(describe(g_prof_status),
              label_s(c.status, {50, 12, 80, 15}, false, TH->muted_text, 11));
    EXPECT_EQ(ui_text(A.ring_pref_button), c.ring_title);
    EXPECT_EQ(A.ring_pref_button->text_rgb, c.ring ? TH->accent : TH->muted_text);
  }
  EXPECT_EQ(g_prof_avatar->bg_rgb, AV_PALETTE[0]) << "no name: first palette colour";
  // The strip is not flipped: the avatar sits 12 points above the window's bottom edge.
  PLRect r = pl_window_rect(g_prof_avatar);
  // The avatar's 10 within the strip plus 68 for the strip's own left edge in the window.
  EXPECT_EQ(r.x, 78);
  EXPECT_EQ(r.y, 760 - 12 - 34);
}

// The globals of the strip point into the screen that app_apply_theme() discards. After settle()
// has carried out the deletions, another render must work with the new panel and not touch the old
// elements.
TEST_F(Panels, ProfileStripSurvivesAWindowRebuildAndCutsLongUserNames) {
  load();
  render_profile();
  app_apply_theme();  // throws the whole screen away and builds it again (render_all)
  settle();
  A.me = J(("{\"username\": \"" + std::string(70, 'u') + "\"}").c_str());
  render_profile();
  EXPECT_EQ(g_prof_status->parent, A.profile_panel);
  // The limit includes the "@": 1 + 62 = 63, so eight of the 70 letters are dropped.
  EXPECT_EQ(ui_text(g_prof_status), "@" + QString(62, 'u')) << "63 bytes at most";
  EXPECT_EQ(A.profile_panel->children.size(), 3u + 4u);
}

// ---- Title bar, call banner, voice bar -------------------------------------------------------

TEST_F(Panels, TitleTextsAndRingCallButton) {
  // An open DM wins over a selected channel, as {2, 101} shows. A partner who is not in the
  // snapshot leaves the bare "@ ", and an unknown channel falls back to "Parlane".
  load();
  std::string long_name(200, 'n');
  struct Case {
    int64_t dm_peer, channel;
    const char *title;
  } cases[] = {
      {-1, 101, "# general   -   Welcome"},
      {-1, 102, "# random"},   // topic empty
      {-1, 103, "# dev"},      // topic missing
      {2, 101, "@ Ann"},
      {42, -1, "@ "},          // a partner not in the snapshot
      {-1, 999, "Parlane"},
      {-1, -1, "Parlane"},
  };
  for (const Case &c : cases) {
    A.cur_dm_peer_id = c.dm_peer;
    A.cur_channel_id = c.channel;
    render_title();
    EXPECT_EQ(ui_text(A.title_label), c.title);
    // The button depends only on a DM being open, so it is shown even for the unknown partner 42.
    EXPECT_EQ(ui_hidden(A.ring_call_button), c.dm_peer < 0) << c.title;
  }
  // 159 bytes at most.
  load(("{\"servers\": [{\"id\": 1, \"channels\": [{\"id\": 5, \"name\": \"" + long_name +
        "\"}]}]}").c_str());
  A.cur_dm_peer_id = -1;
  A.cur_channel_id = 5;
  render_title();
  // "# " takes 2 of the 159 bytes, which leaves 157 letters.
  EXPECT_EQ(ui_text(A.title_label), "# " + QString(157, 'n'));
}

// An empty call id means no call. The cases build on each other: with no call only the banner is
// hidden, so the third case finds the buttons as the outgoing call "c2" left them and must stay
// after it.
TEST_F(Panels, CallBannerButtonsByDirection) {
  struct Case {
    const char *id;
    bool incoming;
    bool banner, answer, decline, cancel;  // shown
  } cases[] = {
      {"c1", true, true, true, true, false},
      {"c2", false, true, false, false, true},
      {"", true, false, false, false, true},  // no call: the buttons keep the last state
  };
  for (const Case &c : cases) {
    str_copy(A.call_id, CALL_ID_MAX, c.id);
    A.call_incoming = c.incoming;
    str_copy(A.call_text, CALL_TEXT_MAX, "Ann is calling you");
    render_call_banner();
    EXPECT_EQ(!ui_hidden(A.call_banner), c.banner) << c.id;
    EXPECT_EQ(!ui_hidden(A.call_answer_button), c.answer) << c.id;
    EXPECT_EQ(!ui_hidden(A.call_decline_button), c.decline) << c.id;
    EXPECT_EQ(!ui_hidden(A.call_cancel_button), c.cancel) << c.id;
    if (c.banner) {
      EXPECT_EQ(ui_text(A.call_label), "Ann is calling you");
    }
  }
  // The banner pushes the transcript down (relayout ran).
  str_copy(A.call_id, CALL_ID_MAX, "c3");
  // The call has to be active for this: with the empty id of the last case the banner takes no
  // room.
  render_call_banner();
  EXPECT_EQ(ui_frame(A.chat_scroll).h, 760 - 162);
}

TEST_F(Panels, VoiceBarTexts) {
  load();
  std::string n60(60, 'p');
  // Each key covers one branch: a channel of the snapshot, a negative id for a call in a DM, an id
  // that the snapshot lacks ("Room"), a list too long for the bar and a value that is no list,
  // which counts as nobody.
  QJsonObject rooms;
  rooms.insert("201", J(R"([{"display_name": "Ann"}, {"display_name": "Bob"}])"));
  rooms.insert("-7", J(R"([{"display_name": "Ann"}])"));
  rooms.insert("999", J(R"([])"));
  rooms.insert("103", J(("[{\"display_name\": \"" + n60 + "1\"}, {\"display_name\": \"" + n60 +
                         "2\"}, {\"display_name\": \"" + n60 + "3\"}, {\"display_name\": \"" + n60 +
                         "4\"}, {\"display_name\": \"" + n60 + "5\"}]").c_str()));
  rooms.insert("202", QString("not a list"));
  A.voice_rooms = rooms;
  // Each name has 61 bytes and the separator adds 2. The fourth name is still added at 202, and
  // the length of 265 then keeps the fifth out.
  std::string dev = "Voice: dev  |  ";  // 15 bytes; +61 +63 +63 = 202, +63 = 265: stop
  struct Case {
    int64_t room;
    std::string text;
  } cases[] = {
      {201, "Voice: Lounge  |  Ann, Bob"},
      {202, "Voice: stage  |  "},
      {-7, "DM Voice Call  |  Ann"},
      {999, "Voice: Room  |  "},
      {103, dev + n60 + "1, " + n60 + "2, " + n60 + "3, " + n60 + "4"},
  };
  for (const Case &c : cases) {
    A.voice_channel_id = c.room;
    render_voice_bar();
    EXPECT_EQ(ui_text(A.voice_label).toStdString(), c.text);
    EXPECT_FALSE(ui_hidden(A.voice_bar));
  }
  // 319 bytes at most.
  load(("{\"servers\": [{\"id\": 1, \"channels\": [{\"id\": 5, \"name\": \"" + std::string(400, 'x') +
        "\"}]}]}").c_str());
  A.voice_channel_id = 5;
  render_voice_bar();
  // "Voice: " has 7 bytes, so 312 letters fit; the separator before the names is cut off as well.
  EXPECT_EQ(ui_text(A.voice_label).toStdString(), "Voice: " + std::string(312, 'x'));
  // Leaving hides the bar and keeps its last text.
  A.voice_channel_id = 0;
  render_voice_bar();
  EXPECT_TRUE(ui_hidden(A.voice_bar));
  EXPECT_EQ(ui_text(A.voice_label).size(), 319);
}

// Turns on one switch at a time and checks all four buttons, so a title that followed the wrong
// switch would fail. Pointers to members let one table cover the different fields of A.
TEST_F(Panels, VoiceBarToggleTitlesFollowTheirSwitches) {
  struct Toggle {
    PLView *AppState::*button;
    uint8_t AppState::*sw;
    const char *off, *on;
    bool on_accent;
  } toggles[] = {
      {&AppState::screen_button, &AppState::screen_on, "Screen", "Stop Share", true},
      {&AppState::mute_button, &AppState::muted, "Mute", "Unmute", false},
      {&AppState::deafen_button, &AppState::deafened, "Deafen", "Undeafen", false},
      {&AppState::echo_button, &AppState::echo_loopback, "Echo Test", "Stop Echo", false},
  };
  A.voice_channel_id = 0;  // retitled even when not connected
  for (const Toggle &flip : toggles) {
    A.*flip.sw = 1;
    render_voice_bar();
    for (const Toggle &t : toggles) {
      // Both references point into the same array, so equal addresses mean the same toggle.
      bool on = &t == &flip;
      PLView *b = A.*t.button;
      EXPECT_EQ(ui_text(b), on ? t.on : t.off) << flip.on;
      // Only screen sharing changes colour while on; the others show their state by title alone.
      EXPECT_EQ(b->text_rgb, on && t.on_accent ? TH->accent : TH->text) << flip.on;
      EXPECT_EQ(b->font_size, 12);
      EXPECT_TRUE(b->flags & PLF_BOLD);
    }
    // Switched off again, so that the next round starts with all four off.
    A.*flip.sw = 0;
  }
  EXPECT_EQ(ui_text(A.disconnect_button), "Disconnect");
}

// ---- Member list ---------------------------------------------------------------------------

TEST_F(Panels, MemberListGroupsOnlineThenOffline) {
  // The snapshot lists the members as 1, 3, 2, 9, 4. Each group keeps that order: Mia, Ann, Robo
  // online, and Bob, Ghost offline.
  load();
  online({1, 2});
  A.cur_server_id = 10;
  render_members();

  const Theme &t = *TH;
  auto heading = [&](const char *text, double y) {
    return label_s(text, {14, y, 204, 15}, true, t.muted_text, 10.5);
  };
  // One row: avatar, dot, name, optional second line, optional Ring and DM.
  auto row = [&](const char *name, int64_t id, double y, bool on, double w, const char *line,
                 bool buttons) {
    // A name with a second line sits at y + 4; alone it moves down to y + 11, the middle of the
    // avatar. The user's own row has no buttons and gives the name 166 points; the others keep 88,
    // even the bot's, which has no buttons either.
    std::vector<std::string> r = {
        avatar_s(std::string(name, 1), 12, y + 4, 32),
        view_s({34, y + 28, 10, 10}, on ? 0x40c057 : 0x6b7280, 5),
        label_s(name, {50, line ? y + 4 : y + 11, w, 18}, true, on ? t.text : t.muted_text, 13)};
    if (line) r.push_back(label_s(line, {50, y + 21, w, 14}, false, t.muted_text, 10.5));
    if (buttons) {
      r.push_back(button_s("Ring", "onRingUser:", id, {140, y + 8, 40, 24}));
      r.push_back(button_s("DM", "onDM:", id, {184, y + 8, 38, 24}));
    }
    return r;
  };
  std::vector<std::string> want = {heading("ONLINE - 3", 10)};
  for (auto r : {row("Mia", 1, 30, true, 166, "OWNER - away", false),
                 row("Ann", 2, 72, true, 88, nullptr, true),
                 row("Robo", 4, 114, true, 88, nullptr, false)})  // a bot is always online
    want.insert(want.end(), r.begin(), r.end());
  // Rows advance by 42: from 30 three rows end at 156, and a gap of 8 puts the heading at 164 and
  // its first row at 184.
  want.push_back(heading("OFFLINE - 2", 164));
  for (auto r : {row("Bob", 3, 184, false, 88, "MOD - brb", true),
                 row("Ghost", 9, 226, false, 88, "gone", true)})  // not in "users"
    want.insert(want.end(), r.begin(), r.end());
  EXPECT_EQ(describe_children(A.members_list), want);

  // The first "Ring" in the list is Ann's, since Mia's own row has none.
  PLView *ring = child_with_text(A.members_list, "Ring");
  EXPECT_EQ(ring->text_rgb, t.accent);
  EXPECT_EQ(ring->border_rgb, t.accent);
  EXPECT_EQ(ring->bg_rgb, t.raised_bg);
  EXPECT_EQ(ring->radius, 6);
  PLView *dm = child_with_text(A.members_list, "DM");
  EXPECT_EQ(dm->text_rgb, t.text);
  EXPECT_FALSE(dm->flags & PLF_HAS_BORDER);
  EXPECT_EQ(ui_frame(A.members_list).h, ui_frame(A.members_scroll).h);

  // Going offline moves Ann to the second group.
  online({1});
  render_members();
  EXPECT_EQ(ui_text(A.members_list->children.at(0)), "ONLINE - 2");
  PLView *ann = child_with_text(A.members_list, "Ann");
  EXPECT_EQ(ann->text_rgb, t.muted_text);
  EXPECT_GT(ann->y, child_with_text(A.members_list, "OFFLINE - 3")->y);
}

TEST_F(Panels, MemberListSecondLineAndEmptyCases) {
  struct Line {
    const char *role, *status, *line;
  } lines[] = {
      {"OWNER", "away", "OWNER - away"}, {"OWNER", "", "OWNER"}, {"MEMBER", "away", "away"},
      {"MEMBER", "", ""},                {"", "", ""},           {"", "brb", " - brb"},  // only "MEMBER" drops the separator
  };
  for (const Line &l : lines) {
    load((std::string(R"({"user": {"id": 1}, "servers": [{"id": 1, "members": [{"id": 2, "role": ")") +
          l.role + "\", \"status_text\": \"" + l.status + "\"}]}]}")
             .c_str());
    A.cur_server_id = 1;
    render_members();
    // two headings (nobody is online), then avatar, dot, name, [line], Ring, DM
    std::vector<PLView *> &c = A.members_list->children;
    // An empty second line is not drawn at all, which makes the row one element shorter.
    bool two = l.line[0] != 0;
    ASSERT_EQ(c.size(), two ? 8u : 7u) << l.role << "/" << l.status;
    // c[4] follows the two headings, the avatar and the dot. With nobody online the second heading
    // is at 10 + 20 + 8 = 38 and the row at 58, so the name is at 58 + 4 = 62 or 58 + 11 = 69.
    EXPECT_EQ(c[4]->y, two ? 62 : 69) << "the name centred on the avatar when alone";
    if (two) {
      EXPECT_EQ(ui_text(c[5]).toStdString(), l.line);
    }
  }

  // No selected server: two empty headings; the document is at least 66 high.
  A.cur_server_id = -1;
  // A view of 20 points is lower than the content, so the height comes from the content: 38 + 20 +
  // 8 = 66.
  ui_set_frame(A.members_scroll, {1, 0, 231, 20});
  render_members();
  const Theme &t = *TH;
  std::vector<std::string> want = {label_s("ONLINE - 0", {14, 10, 204, 15}, true, t.muted_text, 10.5),
                                   label_s("OFFLINE - 0", {14, 38, 204, 15}, true, t.muted_text, 10.5)};
  EXPECT_EQ(describe_children(A.members_list), want);
  EXPECT_EQ(ui_frame(A.members_list).h, 66);
}

TEST_F(Panels, RenderersCopeWithoutAWindow) {
  delete static_cast<PLWindow *>(A.window);
  app_state_reset();
  settle();
  // Counted only after settle(), so elements of the deleted window do not inflate the figure that
  // the last check compares with.
  size_t live = pl_live_count();
  load();
  A.cur_server_id = 10;
  A.voice_channel_id = 201;
  str_copy(A.call_id, CALL_ID_MAX, "c");
  render_left();
  render_members();
  render_title();
  render_call_banner();
  render_voice_bar();
  render_profile();
  settle();
  EXPECT_LE(pl_live_count(), live) << "nothing made for a list that does not exist";
}

// A big site lists thousands of people: the lists build only the rows near what can be seen,
// keep the height of all of them, and build the others as they are scrolled into view.
TEST_F(Panels, LongListsBuildTheRowsInViewAndTheRestWhenScrolledTo) {
  // 1500 members make 1500 member rows but 1499 direct messages, because user 1 is signed in. That
  // is why the first partner is "Person 2" and why the height check uses 1499 for both lists.
  QJsonArray users, members;
  for (int i = 1; i <= 1500; i++) {
    users.append(QJsonObject{{"id", i}, {"display_name", QString("Person %1").arg(i)}});
    members.append(QJsonObject{{"id", i}, {"role", "MEMBER"}});
  }
  QJsonObject server{{"id", 10}, {"name", "Big"}, {"channels", QJsonArray()}, {"members", members}};
  A.snapshot = QJsonObject{{"user", QJsonObject{{"id", 1}}}, {"servers", QJsonArray{server}},
                           {"users", users}};
  A.me = dict_get(A.snapshot, "user");
  A.cur_server_id = 10;
  // With everybody offline all members fall into one group, in id order, so "Person 1" is at the
  // top and "Person 1500" at the bottom.
  online({});
  render_left();
  render_members();

  struct Case {
    const char *what;
    PLView *scroll, *list;
    QString first, last;
    double row;
  } cases[] = {{"direct messages", A.left_scroll, A.left_list, "Person 2", "Person 1500", 34},
               {"members", A.members_scroll, A.members_list, "Person 1", "Person 1500", 42}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(child_with_text(c.list, c.first), nullptr);
    EXPECT_EQ(child_with_text(c.list, c.last), nullptr) << "far below the view: not built";
    // Building everything would take at least four elements a row, about 6000 in the direct
    // messages alone.
    EXPECT_LT(c.list->children.size(), 400u);
    EXPECT_GT(pl_frame(c.list).h, 1499 * c.row) << "the document is as tall as every row";

    auto *area = static_cast<PLScrollArea *>(c.scroll->native.data());
    // The largest offset that still fills the view: the document's height less the visible height,
    // cut to a whole number.
    const int end = (int)(pl_frame(c.list).h - ui_frame(c.scroll).h);
    area->scroll_to(end, end);
    // Looked up again without another render call: scrolling by itself has to build the rows that
    // come into view and drop those left behind, the first one included.
    PLView *last = child_with_text(c.list, c.last);
    ASSERT_NE(last, nullptr) << "scrolled to the end: built";
    EXPECT_EQ(child_with_text(c.list, c.first), nullptr);
    PLRect f = pl_frame(last);
    EXPECT_GE(f.y, area->offset()) << "in view";
    // The extra point allows for the fraction lost when the offset was cut to a whole number.
    EXPECT_LE(f.y + f.h, area->offset() + ui_frame(c.scroll).h + 1);
  }
}

}  // namespace
