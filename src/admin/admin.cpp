// The site admin console: its window, the overview it shows (statistics, one row per user
// and per server, with the action buttons) and the replies of the actions. The window is
// made on the first "onAdmin:" of a site owner and kept for the rest of the run; each
// reload rebuilds the scroll view's document from the overview reply. Main thread.
#include "admin/admin.h"
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "platform/window.h"
#include "session/session.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonObject>
#include <QScreen>
#include <cstdio>
#include <cstring>

QWidget *g_adm_win;  // main thread
PLView *g_adm_sv;    // main thread

static QJsonValue g_adm_last;  // main thread: users and servers of the last shown overview
static int32_t g_adm_gen;      // main thread: the latest overview request; older replies are dropped

static const int ADM_PATH_MAX = 64;     // bytes of an action's path, NUL included
static const int ADM_STATS_MAX = 200;   // bytes of the statistics line
static const int ADM_USER_MAX = 160;    // bytes of a user row's text
static const int ADM_SERVER_MAX = 180;  // bytes of a server row's text
static const int ADM_PW_TEXT_MAX = 192; // bytes of the password alert's text

static const uint32_t ADM_WHITE = 0xffffff;
static const uint32_t ADM_RED = 0xc92a2a;
static const uint32_t ADM_GREEN = 0x2b8a3e;
static const uint32_t ADM_BANNED_TEXT = 0xff6b6b;

// Text cut to cap bytes (NUL included) on a character boundary.
static QString cut_text(const QByteArray &text, int cap) {
  QByteArray buf(cap, '\0');
  str_copy(buf.data(), cap, text.constData());
  return QString::fromUtf8(buf.constData());
}

// The reply's "error" when it is a non-empty text, else the fallback.
static QString reply_error(const QJsonValue &body, const char *fallback) {
  QString err = jstr(body, "error");
  return err.isEmpty() ? QString::fromUtf8(fallback) : err;
}

// ---------------------------------------------------------------------------------------
// [SECTION] The window
// ---------------------------------------------------------------------------------------

static void admin_make_window() {
  auto *win = new PLWindow(nullptr, 680, 480);
  win->setWindowTitle("Parlane Site Admin Console");
  // Closing only hides it: it is kept, and the next "onAdmin:" brings it back.
  if (QScreen *screen = QGuiApplication::primaryScreen()) {
    QRect r = win->frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    win->move(r.topLeft());
  }
  PLView *content = win->content()->root();
  ui_set_bg(content, TH->panel_bg, 0);
  // The document is rebuilt by every reload; until the first one it is empty.
  PLView *doc = ui_flip_view({0, 0, 680, 0});
  g_adm_sv = ui_add(content, ui_scroll_view(doc, true, {0, 0, 680, 480}));
  ui_set_mask(g_adm_sv, PLM_WIDTH | PLM_HEIGHT);
  g_adm_win = win;
}

void app_admin_open() {
  if (!jbool(A.snapshot, "is_site_owner")) return;
  if (!g_adm_win) admin_make_window();
  g_adm_win->show();
  g_adm_win->raise();
  g_adm_win->activateWindow();
  admin_reload();
}

// ---------------------------------------------------------------------------------------
// [SECTION] The overview
// ---------------------------------------------------------------------------------------

void admin_reload() {
  int32_t gen = ++g_adm_gen;
  net_api("GET", "/api/admin/overview", QJsonValue(QJsonValue::Undefined),
          [gen](int status, const QJsonValue &body) {
            if (gen == g_adm_gen) admin_on_overview(status, body);
          });
}

static PLView *adm_button(PLView *doc, const char *title, const char *action, int64_t tag,
                          uint32_t title_rgb, uint32_t bg, PLRect frame) {
  return ui_add(doc, ui_button(title, A.controller, action, tag, title_rgb, bg, 11, frame, 2));
}

static QByteArray flag(bool on, const char *text) { return on ? QByteArray(text) : QByteArray(); }

static void admin_user_rows(PLView *doc, const QJsonArray &users, double W) {
  const int64_t own_id = jint(A.me, "id", -1);
  double y = 64;
  for (const QJsonValue &u : users) {
    const bool banned = jbool(u, "disabled");
    QByteArray text = jstr(u, "display_name").toUtf8() + " (@" + jstr(u, "username").toUtf8() +
                      ")" + flag(jbool(u, "is_admin"), " [ADMIN]") + flag(banned, " [BANNED]") +
                      flag(jbool(u, "online"), " [ONLINE]") + "  [sessions: " +
                      QByteArray::number((qlonglong)jint(u, "session_count", 0)) + "]";
    ui_add(doc, ui_label(cut_text(text, ADM_USER_MAX), false, banned ? ADM_BANNED_TEXT : TH->text,
                         false, 12, {16, y + 4, W - 290, 18}));
    const int64_t id = jint(u, "id", 0);
    if (id != own_id && !jbool(u, "is_bot")) {
      if (banned)
        adm_button(doc, "Unban", "onAdmUnban:", id, ADM_WHITE, ADM_GREEN, {W - 266, y, 56, 24});
      else
        adm_button(doc, "Ban", "onAdmBan:", id, ADM_WHITE, ADM_RED, {W - 266, y, 56, 24});
      adm_button(doc, "Logout", "onAdmLogout:", id, TH->text, TH->raised_bg, {W - 204, y, 58, 24});
      adm_button(doc, "Reset PW", "onAdmReset:", id, TH->accent_text, TH->accent,
                 {W - 140, y, 68, 24});
      adm_button(doc, "Delete", "onAdmDelU:", id, ADM_WHITE, ADM_RED, {W - 66, y, 52, 24});
    }
    y += 34;
  }
}

static void admin_server_rows(PLView *doc, const QJsonArray &servers, double ys, double W) {
  double y = ys + 22;
  for (const QJsonValue &s : servers) {
    QByteArray text = jstr(s, "name").toUtf8() + " (code: " + jstr(s, "code").toUtf8() +
                      ")  -  " + QByteArray::number((qlonglong)jint(s, "member_count", 0)) +
                      " members, " + QByteArray::number((qlonglong)jint(s, "channel_count", 0)) +
                      " channels, " + QByteArray::number((qlonglong)jint(s, "message_count", 0)) +
                      " msgs";
    ui_add(doc, ui_label(cut_text(text, ADM_SERVER_MAX), false, TH->text, false, 12,
                         {16, y + 4, W - 200, 18}));
    const int64_t id = jint(s, "id", 0);
    adm_button(doc, "Join Owner", "onAdmJoinS:", id, TH->accent_text, TH->accent,
               {W - 166, y, 86, 24});
    adm_button(doc, "Delete", "onAdmDelS:", id, ADM_WHITE, ADM_RED, {W - 74, y, 60, 24});
    y += 34;
  }
}

void admin_on_overview(int status, const QJsonValue &body) {
  if (status != 200 || !body.isObject()) {
    app_info_alert("Admin Console", reply_error(body, "Admin access denied."));
    return;
  }
  if (!g_adm_sv) return;
  const double W = ui_frame(g_adm_sv).w;
  const QJsonArray users = jarr(body, "users"), servers = jarr(body, "servers");
  const double nu = users.size(), ns = servers.size();

  // The scroll view keeps its one document: it is emptied and sized anew.
  PLView *doc = ui_scroll_doc(g_adm_sv);
  ui_clear(doc);
  ui_set_frame(doc, {0, 0, W, 38 * (nu + ns) + 170});

  const QJsonValue stats = dict_get(body, "stats");
  QByteArray line = "Users: " + QByteArray::number((qlonglong)jint(stats, "users", 0)) +
                    "  |  Online: " + QByteArray::number((qlonglong)jint(stats, "online", 0)) +
                    "  |  Servers: " + QByteArray::number((qlonglong)jint(stats, "servers", 0)) +
                    "  |  Messages: " + QByteArray::number((qlonglong)jint(stats, "messages", 0)) +
                    "  |  Sessions: " + QByteArray::number((qlonglong)jint(stats, "sessions", 0));
  ui_add(doc, ui_label(cut_text(line, ADM_STATS_MAX), true, TH->accent, false, 13,
                       {16, 12, W - 130, 20}));
  adm_button(doc, "+ Site Invite", "onInvite:", 0, TH->accent_text, TH->accent,
             {W - 110, 9, 94, 24});
  ui_add(doc, ui_label("USERS", true, TH->muted_text, false, 11, {16, 42, 200, 16}));

  admin_user_rows(doc, users, W);
  const double ys = 64 + 34 * nu + 14;
  ui_add(doc, ui_label("SERVERS", true, TH->muted_text, false, 11, {16, ys, 200, 16}));
  admin_server_rows(doc, servers, ys, W);

  g_adm_last = body;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Actions
// ---------------------------------------------------------------------------------------

// A deletion cannot be undone and its button sits next to the others: it is asked first.
static bool admin_confirm_delete(const char *title, const QString &what) {
  return run_alert(title, what + "\n\nThis cannot be undone.", {"Delete", "Cancel"}, nullptr) ==
         DIALOG_FIRST;
}

static QJsonValue row_with_id(const char *list, int64_t id) {
  for (const QJsonValue &row : jarr(g_adm_last, list))
    if (jint(row, "id", 0) == id) return row;
  return QJsonValue(QJsonValue::Undefined);
}

static void admin_post(const char *fmt, int64_t id, const char *action, Completion done) {
  char path[ADM_PATH_MAX];
  snprintf(path, sizeof path, fmt, (long)id);
  QJsonObject body;
  body.insert("action", QString::fromUtf8(action ? action : ""));
  net_api("POST", QString::fromUtf8(path), body, std::move(done));
}

void admin_user_post(int64_t user_id, const char *action) {
  if (action && strcmp(action, "delete") == 0) {
    QJsonValue u = row_with_id("users", user_id);
    QString who = u.isObject() ? jstr(u, "display_name") + " (@" + jstr(u, "username") + ")"
                               : QString("this user");
    if (!admin_confirm_delete("Delete User", "Delete " + who + " and sign the account out?"))
      return;
  }
  admin_post("/api/admin/users/%ld", user_id, action, admin_on_user_reply);
}

void admin_srv_post(int64_t server_id, const char *action) {
  if (action && strcmp(action, "delete") == 0) {
    QJsonValue s = row_with_id("servers", server_id);
    QString name = s.isObject() ? jstr(s, "name") : QString("this server");
    if (!admin_confirm_delete("Delete Server",
                              "Delete " + name + " with its channels and messages?"))
      return;
  }
  admin_post("/api/admin/servers/%ld", server_id, action, admin_on_srv_reply);
}

void admin_on_user_reply(int status, const QJsonValue &body) {
  if (status != 200) {
    app_info_alert("Admin Action", reply_error(body, "Action failed."));
    return;
  }
  const QString pw = jstr(body, "temp_password");
  if (!pw.isEmpty()) {
    QClipboard *cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(pw);
    app_info_alert("Password Reset",
                   cut_text("Temporary password copied to clipboard:\n\n" + pw.toUtf8(),
                            ADM_PW_TEXT_MAX));
  }
  admin_reload();
  app_refresh();
}

void admin_on_srv_reply(int status, const QJsonValue &body) {
  if (status != 200) {
    app_info_alert("Admin Server Action", reply_error(body, "Server action failed."));
    return;
  }
  admin_reload();
  app_refresh();
}
