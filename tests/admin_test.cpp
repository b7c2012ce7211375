// The site admin console against the dev server: its window, the overview's rows and
// buttons as they follow the window's width, every action through the console's buttons,
// the temporary password on the clipboard, the alerts, and a ban that signs the banned
// user out. Dialogs are answered through the dialog test seam.
#include "admin/admin.h"
#include "app/actions.h"
#include "core/json.h"
#include "dialogs/dialogs.h"
#include "net/ws.h"
#include "platform/window.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWidget>
#include <gtest/gtest.h>

namespace {


// Looked up on each call, so the helpers see the document the console's scroll view holds at that
// moment. Helpers other than with_text need the console to have been opened.
PLView *doc() { return ui_scroll_doc(g_adm_sv); }

// The document's children that are labels or buttons with this text, in drawing order.
std::vector<PLView *> with_text(const QString &text) {
  std::vector<PLView *> out;
  if (!doc()) return out;
  // Children flagged PLF_DOOMED are skipped here, in buttons_at and in row_text, so they count
  // neither as present nor as duplicates.
  for (PLView *v : doc()->children)
    if (!(v->flags & PLF_DOOMED) && ui_text(v) == text) out.push_back(v);
  return out;
}

// Null both when nothing matches and when several elements do, so a non-null result also proves
// the text appears once. That rules out titles such as "Delete", which user and server rows share;
// those buttons are looked up by action and tag.
PLView *one(const QString &text) {
  std::vector<PLView *> v = with_text(text);
  return v.size() == 1 ? v[0] : nullptr;
}

// Buttons of the document standing in one row (top at y).
std::vector<PLView *> buttons_at(double y) {
  std::vector<PLView *> out;
  // The tops are compared exactly: 64 finds the first user row's buttons, 98 the second's.
  for (PLView *v : doc()->children)
    if (!(v->flags & PLF_DOOMED) && v->kind == PL_BUTTON && v->y == y) out.push_back(v);
  return out;
}

// The text of the first label starting with this text; empty when there is none.
QString row_text(const QString &starts) {
  // Matches by prefix, so a caller can leave off parts that vary, such as the session count. Waits
  // use the empty result as a sign that the row is gone.
  for (PLView *v : doc()->children)
    if (!(v->flags & PLF_DOOMED) && v->kind == PL_LABEL && ui_text(v).startsWith(starts))
      return ui_text(v);
  return QString();
}

// Dispatches with the button's own action and tag rather than sending a mouse event. The button
// must be in the current document, so a test cannot trigger an action the overview does not offer.
void click(const char *action, int64_t tag) {
  PLView *b = pl_find_button(doc(), action, tag);
  ASSERT_NE(b, nullptr) << action << " " << tag;
  pl_dispatch(b->action, b->tag, b);
}

class Admin : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  // Set by sign_in for a site owner only and kept while another token is in use; open_console
  // builds the row it waits for from owner_name.
  int64_t owner_id = -1;
  QString owner_token, owner_name;

  void SetUp() override { test_window_signed_out(); }
  void TearDown() override {
    if (g_adm_win) g_adm_win->hide();
    test_window_close();
  }
  // Creates the user or reuses an existing one: after a negative id from ds_add_user the id is
  // looked up by name. The display name is the name in capitals, so adm_geo is listed as "ADM_GEO
  // (@adm_geo)".
  void sign_in(const QString &name, bool site_owner) {
    int64_t id = ds_add_user(ds, name, "password-" + name, name.toUpper(), site_owner);
    if (id < 0) id = ds_user_id(ds, name);
    net_set_token(ds_token_for(ds, name));
    app_after_login();
    // The id check keeps a snapshot left by an earlier user from passing, and the link check makes
    // sure the overview can list this user as online.
    ASSERT_TRUE(test_wait([&] {
      return !A.snapshot.isUndefined() && jint(A.me, "id", -1) == id && ds_link_count(ds, id) == 1;
    }));
    if (site_owner) {
      owner_id = id;
      owner_token = net_token();
      owner_name = name;
    }
  }
  // Opens the console as the signed-in owner and waits for an overview that lists the
  // owner (the window outlives a test: it may still show an earlier test's overview).
  void open_console() {
    app_dispatch("onAdmin:", 0);
    ASSERT_NE(g_adm_win, nullptr);
    const QString own_row = owner_name.toUpper() + " (@" + owner_name + ") [ADMIN] [ONLINE]";
    ASSERT_TRUE(test_wait([&] { return !row_text(own_row).isEmpty(); }));
  }
};

QJsonValue J(const char *text) { return net_parse_reply(QByteArray(text)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Opening

TEST_F(Admin, OnlyTheSiteOwnerOpensTheOneConsoleWindow) {
  sign_in("adm_member", false);
  // An earlier test may have made the window already, so the checks compare with this value
  // instead of null. It is hidden first so that a member's attempt to open it would show.
  QWidget *before = g_adm_win;
  if (before) before->hide();
  const QString last_title = dialog_last_title();
  app_dispatch("onAdmin:", 0);
  // A request it had sent would be answered before this one: a refused overview would
  // show its alert.
  EXPECT_EQ(test_api("GET", "/api/bootstrap").status, 200);
  EXPECT_EQ(dialog_last_title(), last_title);
  EXPECT_EQ(g_adm_win, before);
  EXPECT_TRUE(!g_adm_win || g_adm_win->isHidden());
  local_logout();

  sign_in("adm_opener", true);
  open_console();
  QWidget *win = g_adm_win;
  EXPECT_EQ(win->windowTitle(), "Parlane Site Admin Console");
  EXPECT_TRUE(win->isVisible());
  PLHost *host = static_cast<PLWindow *>(win)->content();
  EXPECT_EQ(host->width(), 680);
  EXPECT_EQ(host->height(), 480);
  EXPECT_EQ(host->root()->bg_rgb, TH->panel_bg);
  PLRect f = ui_frame(g_adm_sv);
  EXPECT_EQ(f.w, 680);
  EXPECT_EQ(f.h, 480);
  EXPECT_EQ(g_adm_sv->mask, PLM_WIDTH | PLM_HEIGHT);
  // The owner's own row: "[ADMIN]" and no buttons.
  EXPECT_TRUE(row_text("ADM_OPENER (@adm_opener) [ADMIN] [ONLINE]  [sessions: ").size() > 0);

  // Closing keeps the window; the next "onAdmin:" shows the same one again.
  win->close();
  EXPECT_TRUE(win->isHidden());
  app_dispatch("onAdmin:", 0);
  EXPECT_EQ(g_adm_win, win);
  EXPECT_TRUE(win->isVisible());
}

// ---------------------------------------------------------------------------------------
// The overview, drawn from made-up replies

TEST_F(Admin, OverviewGeometry) {
  sign_in("adm_geo", true);
  open_console();
  // The owner's real id goes into the made-up reply, because the row of the signed-in owner must
  // have no buttons. Robo's entry leaves out the online and session fields, which then read as
  // offline and 0.
  const QString own = QString::number(owner_id);
  const QByteArray reply =
      (R"({"stats":{"users":2,"online":1,"servers":1,"messages":12,"sessions":3},
          "users":[{"id":)" + own + R"(,"display_name":"Olga","username":"olga","is_admin":true,"online":true,"session_count":1},
                   {"id":77,"display_name":"Robo","username":"robo","is_bot":true}],
          "servers":[{"id":9,"name":"Club","code":"INV-AB","member_count":3,"channel_count":2,"message_count":12}]})")
          .toUtf8();
  admin_on_overview(200, net_parse_reply(reply));
  // 170 plus 38 for each user or server row: 2 users and 1 server give 170 + 3 x 38 = 284. The
  // user rows themselves stand 34 apart, at 64 and 98.
  EXPECT_EQ(ui_frame(doc()).h, 284);
  EXPECT_EQ(ui_frame(doc()).w, 680);

  struct Label {
    const char *text;
    PLRect f;
    bool bold;
    double size;
    uint32_t rgb;
  } labels[] = {
      {"Users: 2  |  Online: 1  |  Servers: 1  |  Messages: 12  |  Sessions: 3",
       {16, 12, 550, 20}, true, 13, TH->accent},
      {"USERS", {16, 42, 200, 16}, true, 11, TH->muted_text},
      {"Olga (@olga) [ADMIN] [ONLINE]  [sessions: 1]", {16, 68, 390, 18}, false, 12, TH->text},
      {"Robo (@robo)  [sessions: 0]", {16, 102, 390, 18}, false, 12, TH->text},
      {"SERVERS", {16, 146, 200, 16}, true, 11, TH->muted_text},
      {"Club (code: INV-AB)  -  3 members, 2 channels, 12 msgs", {16, 172, 480, 18}, false, 12,
       TH->text},
  };
  for (const Label &l : labels) {
    SCOPED_TRACE(l.text);
    PLView *v = one(l.text);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, PL_LABEL);
    PLRect f = ui_frame(v);
    EXPECT_EQ(f.x, l.f.x);
    EXPECT_EQ(f.y, l.f.y);
    EXPECT_EQ(f.w, l.f.w);
    EXPECT_EQ(f.h, l.f.h);
    EXPECT_EQ(bool(v->flags & PLF_BOLD), l.bold);
    EXPECT_EQ(v->font_size, l.size);
    EXPECT_EQ(v->text_rgb, l.rgb);
  }
  // The owner's and the bot's rows have no buttons.
  EXPECT_TRUE(buttons_at(64).empty());
  EXPECT_TRUE(buttons_at(98).empty());

  // At width 680 the invite button ends at 570 + 94 = 664, 16 from the right edge. Delete ends at
  // 606 + 60 = 666, and Join Owner ends at 600, 6 before Delete begins.
  struct Button {
    const char *title, *action;
    int64_t tag;
    PLRect f;
    uint32_t title_rgb, bg;
  } buttons[] = {
      {"+ Site Invite", "onInvite:", 0, {570, 9, 94, 24}, TH->accent_text, TH->accent},
      {"Join Owner", "onAdmJoinS:", 9, {514, 168, 86, 24}, TH->accent_text, TH->accent},
      {"Delete", "onAdmDelS:", 9, {606, 168, 60, 24}, 0xffffff, 0xc92a2a},
  };
  for (const Button &b : buttons) {
    SCOPED_TRACE(b.title);
    PLView *v = pl_find_button(doc(), b.action, b.tag);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(ui_text(v), b.title);
    PLRect f = ui_frame(v);
    EXPECT_EQ(f.x, b.f.x);
    EXPECT_EQ(f.y, b.f.y);
    EXPECT_EQ(f.w, b.f.w);
    EXPECT_EQ(f.h, b.f.h);
    EXPECT_EQ(v->text_rgb, b.title_rgb);
    EXPECT_EQ(v->bg_rgb, b.bg);
    EXPECT_EQ(v->font_size, 11);
    EXPECT_EQ(v->align, 2);
  }
  EXPECT_EQ(buttons_at(168).size(), 2u);

  // No "users": the servers follow straight under the heading.
  admin_on_overview(200, J(R"({"servers":[{"id":9,"name":"Club"}]})"));
  ASSERT_NE(one("SERVERS"), nullptr);
  // With no user rows the heading moves up from 146 to 78: the rows start at 64, two of them took
  // 2 x 34 = 68, and a gap of 14 follows.
  EXPECT_EQ(ui_frame(one("SERVERS")).y, 78);
  EXPECT_EQ(ui_frame(doc()).h, 38 + 170);
  EXPECT_NE(one("Users: 0  |  Online: 0  |  Servers: 0  |  Messages: 0  |  Sessions: 0"), nullptr);
}

TEST_F(Admin, BannedRowAndButtonsFollowTheWidth) {
  sign_in("adm_wide", true);
  open_console();
  const char *reply = R"({"users":[
      {"id":501,"display_name":"Ann","username":"ann","disabled":true,"online":true,"session_count":2},
      {"id":502,"display_name":"Ben","username":"ben"}],
     "servers":[{"id":9,"name":"Club"}]})";

  // The buttons keep their distance from the right edge: widening from 680 to 900 moves each x by
  // 220, as Ban goes from 414 to 634.
  struct Case {
    int width;
    double ban_x, logout_x, reset_x, delete_x, srv_join_x, srv_delete_x;
  } cases[] = {
      {680, 414, 476, 540, 614, 514, 606},
      {900, 634, 696, 760, 834, 734, 826},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    g_adm_win->resize(c.width, 480);
    // The reply is handed in only after the scroll view has taken the new width, so that its rows
    // are laid out for that width and not for the one before.
    ASSERT_TRUE(test_wait([&] { return ui_frame(g_adm_sv).w == c.width; }));
    admin_on_overview(200, J(reply));
    EXPECT_EQ(ui_frame(doc()).w, c.width);

    PLView *ann = one("Ann (@ann) [BANNED] [ONLINE]  [sessions: 2]");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->text_rgb, 0xff6b6bu);
    // The label starts at 16 and ends at width - 274, 8 before the first button: at 680 it ends at
    // 406 and Unban stands at 414.
    EXPECT_EQ(ui_frame(ann).w, c.width - 290);
    PLView *ben = one("Ben (@ben)  [sessions: 0]");
    ASSERT_NE(ben, nullptr);
    EXPECT_EQ(ben->text_rgb, TH->text);

    // Both user rows use the same columns; Ann's disabled account turns Ban into Unban. The server
    // row's 168 is the start at 64, two rows of 34, a gap of 14 and 22 for the heading.
    struct Button {
      const char *title, *action;
      int64_t tag;
      double x, y, w;
      uint32_t title_rgb, bg;
    } buttons[] = {
        {"Unban", "onAdmUnban:", 501, c.ban_x, 64, 56, 0xffffff, 0x2b8a3e},
        {"Logout", "onAdmLogout:", 501, c.logout_x, 64, 58, TH->text, TH->raised_bg},
        {"Reset PW", "onAdmReset:", 501, c.reset_x, 64, 68, TH->accent_text, TH->accent},
        {"Delete", "onAdmDelU:", 501, c.delete_x, 64, 52, 0xffffff, 0xc92a2a},
        {"Ban", "onAdmBan:", 502, c.ban_x, 98, 56, 0xffffff, 0xc92a2a},
        {"Delete", "onAdmDelU:", 502, c.delete_x, 98, 52, 0xffffff, 0xc92a2a},
        {"Join Owner", "onAdmJoinS:", 9, c.srv_join_x, 64 + 68 + 14 + 22, 86, TH->accent_text,
         TH->accent},
        {"Delete", "onAdmDelS:", 9, c.srv_delete_x, 168, 60, 0xffffff, 0xc92a2a},
    };
    for (const Button &b : buttons) {
      SCOPED_TRACE(std::string(b.action) + " " + std::to_string(b.tag));
      PLView *v = pl_find_button(doc(), b.action, b.tag);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(ui_text(v), b.title);
      PLRect f = ui_frame(v);
      EXPECT_EQ(f.x, b.x);
      EXPECT_EQ(f.y, b.y);
      EXPECT_EQ(f.w, b.w);
      EXPECT_EQ(f.h, 24);
      EXPECT_EQ(v->text_rgb, b.title_rgb);
      EXPECT_EQ(v->bg_rgb, b.bg);
    }
    // Ban and Unban replace each other, so a banned user's row still has four buttons.
    EXPECT_EQ(pl_find_button(doc(), "onAdmBan:", 501), nullptr);
    EXPECT_EQ(buttons_at(64).size(), 4u);
  }
  // The window outlives the test, and others expect 680 x 480.
  g_adm_win->resize(680, 480);
}

// ---------------------------------------------------------------------------------------
// Alerts

TEST_F(Admin, RefusalsShowTheirAlertsAndKeepTheContent) {
  sign_in("adm_alerts", true);
  open_console();
  // The text of the first child stands for the whole overview: it must read the same after each
  // refusal.
  const QString stats = ui_text(doc()->children[0]);
  // One table drives the three reply handlers through a function pointer. Each has its own title
  // and its own fallback text, which the overview also uses when "error" is there but empty.
  struct Case {
    const char *name;
    void (*reply)(int, const QJsonValue &);
    int status;
    const char *body;  // nullptr: no body
    const char *title, *text;
  } cases[] = {
      {"overview 403 with error", admin_on_overview, 403, R"({"error":"Owners only."})",
       "Admin Console", "Owners only."},
      {"overview 403 without body", admin_on_overview, 403, nullptr, "Admin Console",
       "Admin access denied."},
      {"overview unreachable", admin_on_overview, 0, nullptr, "Admin Console",
       "Admin access denied."},
      {"overview empty error", admin_on_overview, 500, R"({"error":""})", "Admin Console",
       "Admin access denied."},
      {"user action with error", admin_on_user_reply, 404, R"({"error":"User not found."})",
       "Admin Action", "User not found."},
      {"user action without body", admin_on_user_reply, 500, nullptr, "Admin Action",
       "Action failed."},
      {"server action with error", admin_on_srv_reply, 403, R"({"error":"No."})",
       "Admin Server Action", "No."},
      {"server action without body", admin_on_srv_reply, 0, nullptr, "Admin Server Action",
       "Server action failed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dialog_answer_next(DIALOG_FIRST);
    c.reply(c.status, c.body ? J(c.body) : QJsonValue(QJsonValue::Undefined));
    EXPECT_EQ(dialog_last_title(), c.title);
    EXPECT_EQ(dialog_last_text(), c.text);
    EXPECT_EQ(ui_text(doc()->children[0]), stats);
  }

  // The same through the real server: the overview asked for with a member's session.
  ds_add_user(ds, "adm_alerts_member", "password-x", "M");
  // Only the token changes; the console stays open for the owner, so the refusal has to come from
  // the server.
  net_set_token(ds_token_for(ds, "adm_alerts_member"));
  dialog_answer_next(DIALOG_FIRST);
  admin_reload();
  ASSERT_TRUE(test_wait([] { return dialog_last_text() == "Only the site owner can use the admin console."; }));
  EXPECT_EQ(dialog_last_title(), "Admin Console");
  net_set_token(owner_token);
}

TEST_F(Admin, ResetPasswordGoesToTheClipboardAndWorks) {
  sign_in("adm_reset", true);
  const int64_t target = ds_add_user(ds, "adm_reset_t", "password-old", "Tess");
  open_console();
  ASSERT_TRUE(test_wait([&] { return pl_find_button(doc(), "onAdmReset:", target) != nullptr; }));
  // Known text that the reset must replace. At 14 characters it would pass the length check below,
  // but not the dialog text or the login.
  QGuiApplication::clipboard()->setText("something else");
  dialog_answer_next(DIALOG_FIRST);
  click("onAdmReset:", target);
  ASSERT_TRUE(test_wait([] { return dialog_last_title() == "Password Reset"; }));
  const QString pw = QGuiApplication::clipboard()->text();
  EXPECT_GE(pw.size(), 8);
  EXPECT_EQ(dialog_last_text(), "Temporary password copied to clipboard:\n\n" + pw);
  // The login proves that the server took the same password the clipboard holds.
  Reply r = test_api("POST", "/api/auth/login",
                     QJsonObject{{"username", "adm_reset_t"}, {"password", pw}});
  EXPECT_EQ(r.status, 200);
}

// ---------------------------------------------------------------------------------------
// Actions through the console's buttons

TEST_F(Admin, ActionsReachTheServerAndReload) {
  sign_in("adm_acts", true);
  const int64_t u = ds_add_user(ds, "adm_acts_u", "password-u", "Uma");
  const int64_t v = ds_add_user(ds, "adm_acts_v", "password-v", "Vic");
  // Vic owns the server, so the site owner is not yet a member and joining raises the count to 2.
  const int64_t sid = ds_add_server(ds, "Acts Club", v);
  ds_token_for(ds, "adm_acts_u");  // one session to end
  open_console();
  ASSERT_TRUE(test_wait([&] { return pl_find_button(doc(), "onAdmBan:", u) != nullptr; }));

  auto in_my_servers = [&] { return !find_server(sid).isUndefined(); };
  // The order matters, as cases build on earlier ones: unban needs the ban, logout needs the
  // session that is still there after unban, and the snapshot lists the server only once the owner
  // has joined. The cancelled deletions come before the real ones because they need the row.
  struct Case {
    const char *name, *action;
    int64_t tag;
    int confirm;  // -1: no question; else the answer to the deletion question
    std::function<bool()> done;  // the console (and the snapshot) show the effect
  } cases[] = {
      {"ban", "onAdmBan:", u, -1,
       [&] { return row_text("Uma (@adm_acts_u) [BANNED]").size() > 0 &&
                    jbool(find_user(u), "is_disabled"); }},
      {"unban", "onAdmUnban:", u, -1,
       [&] { return row_text("Uma (@adm_acts_u)  [sessions: 1]").size() > 0 &&
                    !jbool(find_user(u), "is_disabled"); }},
      {"logout", "onAdmLogout:", u, -1,
       [&] { return row_text("Uma (@adm_acts_u)  [sessions: 0]").size() > 0; }},
      {"join owner", "onAdmJoinS:", sid, -1,
       [&] { return row_text("Acts Club (code: )  -  2 members").size() > 0 && in_my_servers(); }},
      {"delete user, cancelled", "onAdmDelU:", u, DIALOG_SECOND,
       [&] { return dialog_last_title() == "Delete User"; }},
      {"delete user", "onAdmDelU:", u, DIALOG_FIRST,
       [&] { return row_text("Uma (@adm_acts_u)").isEmpty() && find_user(u).isUndefined(); }},
      {"delete server, cancelled", "onAdmDelS:", sid, DIALOG_SECOND,
       [&] { return dialog_last_title() == "Delete Server"; }},
      {"delete server", "onAdmDelS:", sid, DIALOG_FIRST,
       [&] { return row_text("Acts Club").isEmpty() && !in_my_servers(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.confirm >= 0) dialog_answer_next(c.confirm);
    click(c.action, c.tag);
    // For a cancelled deletion this shows only that the question was asked; the reload below looks
    // for the row's button again.
    EXPECT_TRUE(test_wait(c.done));
    if (c.confirm == DIALOG_SECOND) {
      // Nothing was sent: the row and its button are still there after a reload.
      admin_reload();
      EXPECT_TRUE(test_wait([&] { return pl_find_button(doc(), c.action, c.tag) != nullptr; }));
    }
  }
}

// ---------------------------------------------------------------------------------------
// End to end: a ban closes the banned user's link and signs that user out

TEST_F(Admin, BanSignsTheUserOutEverywhere) {
  sign_in("adm_e2e_owner", true);
  const int64_t eve = ds_add_user(ds, "adm_e2e_eve", "password-eve", "Eve");
  // This one session serves twice: for Eve's other client, and at the end for this client.
  const QString eve_token = ds_token_for(ds, "adm_e2e_eve");

  // Eve's other client: a link of its own with her session.
  QWebSocket eve_link;
  bool eve_hello = false, eve_gone = false;
  QObject::connect(&eve_link, &QWebSocket::textMessageReceived, [&](const QString &t) {
    if (QJsonDocument::fromJson(t.toUtf8()).object().value("type") == "hello") eve_hello = true;
  });
  QObject::connect(&eve_link, &QWebSocket::disconnected, [&] { eve_gone = true; });
  eve_link.open(QUrl(ds_base_url(ds).replace("http:", "ws:") + "/ws?token=" + eve_token));
  // The hello shows the server has taken the link; without this wait the ban could come before
  // there is a link to close.
  ASSERT_TRUE(test_wait([&] { return eve_hello; }));

  open_console();
  ASSERT_TRUE(test_wait([&] { return row_text("Eve (@adm_e2e_eve) [ONLINE]").size() > 0; }));
  click("onAdmBan:", eve);
  EXPECT_TRUE(test_wait([&] { return eve_gone; }));
  EXPECT_EQ(ds_link_count(ds, eve), 0);
  ASSERT_TRUE(test_wait([&] {
    return pl_find_button(doc(), "onAdmUnban:", eve) != nullptr &&
           jbool(find_user(eve), "is_disabled");
  }));
  // The ban closes the link, so [ONLINE] is gone, but leaves the session in the count; the last
  // part of the test signs in with that session's token.
  EXPECT_EQ(row_text("Eve (@adm_e2e_eve)"), "Eve (@adm_e2e_eve) [BANNED]  [sessions: 1]");

  // This client now signs in with Eve's session: its first bootstrap signs it out.
  local_logout();
  net_set_token(eve_token);
  // Called directly instead of through sign_in, whose wait for a snapshot and a link would not be
  // met for a banned user.
  app_after_login();
  ASSERT_TRUE(test_wait([] { return A.signed_in == 0; }));
  EXPECT_EQ(ui_text(A.login_message), "Account is disabled.");
  EXPECT_EQ(ds_link_count(ds, eve), 0);
}
