// The window: sign-in card and main screen geometry, relayout, theme rebuilds, the action
// table and menus, closing and reopening.
#include "app/actions.h"
#include "app/app.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "net/ws.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "testutil.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Drives the real window through the global state A and compares geometry, text and state with
// fixed numbers. The fixture builds a new window for each of its tests and deletes it afterwards;
// tests of the main screen first call sign_in_locally. Actions go in by name through app_dispatch
// or as Qt mouse and menu events, and results are read back from A and TH. Those globals outlive a
// test, so the fixture resets client and theme before building.
PLWindow *win() { return static_cast<PLWindow *>(A.window); }

void expect_rect(PLRect got, PLRect want, const char *what) {
  EXPECT_DOUBLE_EQ(got.x, want.x) << what;
  EXPECT_DOUBLE_EQ(got.y, want.y) << what;
  EXPECT_DOUBLE_EQ(got.w, want.w) << what;
  EXPECT_DOUBLE_EQ(got.h, want.h) << what;
}

class Window : public ::testing::Test {
protected:
  // The 20 ms wait runs the event loop, so that show and layout events are handled before a test
  // reads a rectangle.
  void SetUp() override {
    test_reset_client();
    theme_set(0);
    ui_init_classes();
    app_build_window();
    A.window->show();
    QTest::qWait(20);
  }
  // The view pointers are cleared because A outlives the window. The wait lets Qt carry out
  // deletions deferred to the event loop.
  void TearDown() override {
    delete A.window;
    A.window = nullptr;
    A.main_view = A.login_view = nullptr;
    QTest::qWait(20);
  }
  // Sizes the content widget, not the outer window, so expected numbers are content pixels; the
  // wait delivers the resize before the caller measures.
  void resize_content(int w, int h) {
    win()->content()->resize(w, h);
    QTest::qWait(20);
  }
  void sign_in_locally() {
    A.signed_in = 1;
    app_show_login(false);
  }
};

// Centring gives x = (1180 - 400) / 2 = 390 and y = (760 - 520) / 2 = 120; at 1400 by 900 the same
// sums give 500 and 190.
TEST_F(Window, SignInCardIsCentredAndKeepsItsSize) {
  ASSERT_TRUE(A.login_card);
  expect_rect(pl_window_rect(A.login_view), {0, 0, 1180, 760}, "login_view");
  // Window rectangles are top-left; the card's frame is bottom-left in its parent.
  expect_rect(ui_frame(A.login_card), {390, 120, 400, 520}, "card frame");
  // The button's top lies 138 above the card's bottom edge, so from the window's top it is at 120
  // + 520 - 138 = 522. Margins of 30 on both sides leave 340 of the card's 400.
  expect_rect(pl_window_rect(A.sign_in_button), {390 + 30, 120 + 520 - 138, 340, 38}, "sign in");
  EXPECT_EQ(ui_text(A.server_field), net_base());
  EXPECT_EQ(ui_text(A.login_title), "Parlane");

  resize_content(1400, 900);
  expect_rect(ui_frame(A.login_card), {500, 190, 400, 520}, "after resize");
  expect_rect(ui_frame(A.login_view), {0, 0, 1400, 900}, "background fills");
}

// Chat takes what the fixed columns leave: 1180 - 300 on the left - 232 for members is 648, and
// 900 - 532 is 368.
TEST_F(Window, ColumnsAtDefaultAndMinimumSize) {
  sign_in_locally();
  EXPECT_DOUBLE_EQ(ui_frame(A.chat_panel).w, 648);
  expect_rect(ui_frame(A.chat_scroll), {0, 58, 648, 650}, "transcript");
  expect_rect(ui_frame(A.members_panel), {948, 0, 232, 760}, "members");
  resize_content(900, 560);
  EXPECT_DOUBLE_EQ(ui_frame(A.chat_panel).w, 368);
  expect_rect(ui_frame(A.members_panel), {668, 0, 232, 560}, "members at minimum");
}

TEST_F(Window, WideningMovesOnlyWhatTheMasksSay) {
  sign_in_locally();
  // el points at the slot in A, so the view is looked up at each measurement. dx and dw are the
  // shift and growth expected when the width goes from 1180 to 1280: members moves from 948 to
  // 1048 and keeps its width.
  struct Probe { PLView **el; const char *name; double dx, dw; } probes[] = {
      {&A.rail_panel, "rail", 0, 0},          {&A.left_panel, "left", 0, 0},
      {&A.chat_panel, "chat", 0, 100},        {&A.members_panel, "members", 100, 0},
      {&A.title_label, "title label", 0, 100}, {&A.send_button, "send", 100, 0},
      {&A.composer_box, "composer", 0, 100},  {&A.attach_button, "attach", 0, 0},
      {&A.invite_button, "invite", 0, 0},     {&A.disconnect_button, "disconnect", 100, 0},
  };
  std::vector<PLRect> before;
  for (const Probe &p : probes) before.push_back(pl_window_rect(*p.el));
  resize_content(1280, 760);
  for (size_t i = 0; i < std::size(probes); i++) {
    PLRect r = pl_window_rect(*probes[i].el);
    EXPECT_DOUBLE_EQ(r.x, before[i].x + probes[i].dx) << probes[i].name;
    EXPECT_DOUBLE_EQ(r.w, before[i].w + probes[i].dw) << probes[i].name;
    EXPECT_DOUBLE_EQ(r.y, before[i].y) << probes[i].name;
  }
}

TEST_F(Window, RelayoutStacksBannerAndVoiceBar) {
  sign_in_locally();
  // A y of -1 means the bar must be hidden. The transcript starts at 58 and ends where the lowest
  // visible bar begins: at 708 with none, while the banner takes 52 (656), the voice bar 48 (660),
  // and both leave 650 - 52 - 48 = 550. The last case follows the one with both bars, so it also
  // checks that a removed banner gives its space back.
  struct Case { const char *name; bool call; int64_t room; double banner_y, voice_y, scroll_h; } cases[] = {
      {"no bar", false, 0, -1, -1, 650},
      {"banner only", true, 0, 656, -1, 598},
      {"voice bar only", false, 5, -1, 660, 602},
      {"both", true, 5, 656, 608, 550},
      {"call ends while in a room", false, 5, -1, 660, 602},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    str_copy(A.call_id, CALL_ID_MAX, c.call ? "call-1" : "");
    A.voice_channel_id = c.room;
    app_relayout();
    EXPECT_EQ(ui_hidden(A.call_banner), c.banner_y < 0);
    EXPECT_EQ(ui_hidden(A.voice_bar), c.voice_y < 0);
    if (c.banner_y >= 0) {
      EXPECT_DOUBLE_EQ(ui_frame(A.call_banner).y, c.banner_y);
    }
    if (c.voice_y >= 0) {
      EXPECT_DOUBLE_EQ(ui_frame(A.voice_bar).y, c.voice_y);
    }
    expect_rect(ui_frame(A.chat_scroll), {0, 58, 648, c.scroll_h}, "transcript");
  }
}

TEST_F(Window, ThemeSwitchRebuildsTheSignInScreen) {
  net_set_base("http://keep.example:1");
  app_apply_theme();
  ui_set_text(A.username_field, "typed");
  ui_set_text(A.password_field, "secret");
  ui_set_text(A.login_message, "old message");
  PLView *old_card = A.login_card;
  // A theme change makes a new card instead of recolouring the old one, so typed text is lost
  // while the server field still shows the base set above.
  app_dispatch("onThemeMenu:", 4);
  EXPECT_STREQ(TH->key, "light");
  EXPECT_TRUE(theme_palette_is_light());
  EXPECT_EQ(def_get("theme"), "light");
  EXPECT_NE(A.login_card, old_card);
  EXPECT_EQ(ui_text(A.server_field), "http://keep.example:1");
  EXPECT_EQ(ui_text(A.username_field), "");
  EXPECT_EQ(ui_text(A.password_field), "");
  EXPECT_EQ(ui_text(A.login_message), "");
  app_dispatch("onThemeMenu:", 1);
  EXPECT_FALSE(theme_palette_is_light());
  theme_set(0);
}

// Every action name is routed; the observable ones are checked for their effect and tag.
TEST_F(Window, EveryActionReachesItsHandler) {
  EXPECT_EQ(std::size(ACTIONS), 49u);
  for (const Action &a : ACTIONS) {
    EXPECT_TRUE(a.handler) << a.name;
    int same = 0;
    for (const Action &b : ACTIONS) same += qstrcmp(a.name, b.name) == 0;
    EXPECT_EQ(same, 1) << a.name;
  }
  EXPECT_FALSE(app_dispatch("onNothing:", 0));

  A.snapshot = net_parse_reply(R"({"servers":[{"id":7,"channels":[{"id":70,"kind":"TEXT"}]}]})");
  // Starting on server 3 makes tag 7 a real change, which also selects that server's channel 70
  // from the snapshot.
  A.cur_server_id = 3;
  // Order matters: onVoiceChannel: joins room 12 so that onDisconnect: has one to leave. The
  // lambdas look up A when called, because the theme actions before them can replace the sign-in
  // views.
  struct Case { const char *action; int64_t tag; std::function<bool()> reached; } cases[] = {
      {"onThemeMenu:", 2, [] { return TH == &THEMES[2]; }},
      {"onTheme:", 3, [] { return TH == &THEMES[3]; }},
      {"onServerRail:", 7, [] { return A.cur_server_id == 7 && A.cur_channel_id == 70; }},
      {"onChannel:", 71, [] { return A.cur_channel_id == 71; }},
      {"onDM:", 9, [] { return A.cur_dm_peer_id == 9; }},
      {"onMute:", 0, [] { return A.muted == 1; }},
      {"onDeafen:", 0, [] { return A.deafened == 1; }},
      {"onEcho:", 0, [] { return A.echo_loopback == 1; }},
      {"onVoiceChannel:", 12, [] { return A.voice_channel_id == 12; }},
      {"onDisconnect:", 0, [] { return A.voice_channel_id == 0; }},
      {"onToggleRingPref:", 0, [] { return A.ring_pref == 0; }},
      {"onLogin:", 0, [] { return ui_text(A.login_message) == "Enter a username and password."; }},
  };
  A.ring_pref = 1;
  for (const Case &c : cases) {
    EXPECT_TRUE(app_dispatch(c.action, c.tag)) << c.action;
    EXPECT_TRUE(c.reached()) << c.action;
  }
  // The current server again, or a tag of 0 or less, does nothing.
  A.cur_channel_id = 99;
  app_dispatch("onServerRail:", 7);
  app_dispatch("onServerPopup:", 0);
  EXPECT_EQ(A.cur_channel_id, 99);
  theme_set(0);
}

TEST_F(Window, RealClicksAndMenusDispatch) {
  ui_set_text(A.username_field, "");
  PLRect r = pl_window_rect(A.register_button);
  QTest::mouseClick(win()->content(), Qt::LeftButton, {}, QPoint(int(r.x + r.w / 2), int(r.y + r.h / 2)));
  EXPECT_EQ(ui_text(A.login_message), "Enter a username and password.");

  // Press on one button and release on another: no click.
  ui_set_text(A.login_message, "");
  PLRect a = pl_window_rect(A.sign_in_button), b = pl_window_rect(A.login_title);
  QTest::mousePress(win()->content(), Qt::LeftButton, {}, QPoint(int(a.x + 5), int(a.y + 5)));
  QTest::mouseRelease(win()->content(), Qt::LeftButton, {}, QPoint(int(b.x + 5), int(b.y + 5)));
  EXPECT_EQ(ui_text(A.login_message), "");

  QMenuBar *bar = win()->findChild<QMenuBar *>();
  ASSERT_TRUE(bar);
  QStringList titles;
  for (QAction *m : bar->actions()) titles << m->text();
  EXPECT_EQ(titles, (QStringList{"Parlane", "Edit", "Window"}));
  QAction *prefs = nullptr, *frost = nullptr;
  for (QAction *item : bar->findChildren<QAction *>()) {
    if (item->text() == "Preferences...") prefs = item;
    if (item->text() == "Nordic Frost") frost = item;
  }
  ASSERT_TRUE(prefs && frost);
  EXPECT_EQ(prefs->shortcut(), QKeySequence("Ctrl+,"));
  frost->trigger();
  EXPECT_STREQ(TH->key, "gray");
  theme_set(0);
}

TEST_F(Window, ClosingInAVoiceRoomHidesAndReopenShows) {
  // Being in a room makes app_last_window return false, and closing then only hides the window, so
  // the pointer in A stays usable. With room 0 it returns true.
  A.voice_channel_id = 4;
  EXPECT_FALSE(app_last_window());
  win()->close();
  EXPECT_FALSE(A.window->isVisible());
  app_reopen();
  EXPECT_TRUE(A.window->isVisible());
  A.voice_channel_id = 0;
  EXPECT_TRUE(app_last_window());
  EXPECT_TRUE(w_should_close(A.window));
}

TEST_F(Window, StartingAgainShowsTheRunningWindow) {
  A.window->hide();
  EXPECT_FALSE(app_activate_running());  // the first instance starts listening
  EXPECT_TRUE(app_activate_running());   // a second start finds it and asks it to show
  // The request arrives through the event loop, so the test has to keep that running, here for up
  // to 3 seconds.
  EXPECT_TRUE(QTest::qWaitFor([] { return A.window->isVisible(); }, 3000));
}

TEST(Dialogs, PromptAnswersAndLimits) {
  char out[PROMPT_MAX];
  // The second button or an empty answer gives false and an empty buffer, while blanks count as an
  // answer. Text is cut at 63 bytes of UTF-8 without splitting a character: é takes 2 bytes, so 31
  // of them (62 bytes) fit and a 32nd would need 64.
  struct Case { int button; QString typed; bool ok; QString got; } cases[] = {
      {DIALOG_SECOND, "typed", false, ""},
      {DIALOG_FIRST, "", false, ""},
      {DIALOG_FIRST, "   ", true, "   "},
      {DIALOG_FIRST, QString(100, 'x'), true, QString(63, 'x')},
      {DIALOG_FIRST, QString(40, QChar(0x00e9)), true, QString(31, QChar(0x00e9))},
  };
  for (const Case &c : cases) {
    dialog_answer_next(c.button, c.typed);
    EXPECT_EQ(prompt_text("Join", "Enter a code", "CODE", out), c.ok);
    EXPECT_EQ(QString::fromUtf8(out), c.got);
  }
  dialog_answer_next(DIALOG_FIRST);
  app_info_alert(QString(), "Body");
  EXPECT_EQ(dialog_last_title(), "");
  EXPECT_EQ(dialog_last_text(), "Body");
}

}  // namespace
