// The site admin console: a window of its own in which the site owner sees the site's
// statistics, users and servers, and bans, unbans, signs out, resets or deletes users and
// joins or deletes servers. Everything it shows comes from one overview request; every
// action is one request followed by a reload. Main thread.
#pragma once

#include <QJsonValue>
#include <cstdint>

class QWidget;
struct PLView;

extern QWidget *g_adm_win;  // main thread: the console window, made once, kept when closed
extern PLView *g_adm_sv;    // main thread: its scroll view (borrowed from the window's tree)

// "onAdmin:" for the site owner: shows the console (made on first use) and reloads it.
void app_admin_open();
void admin_reload();                                          // GET /api/admin/overview
void admin_user_post(int64_t user_id, const char *action);    // "ban", "unban", ...
void admin_srv_post(int64_t server_id, const char *action);   // "join_owner", "delete"

// The replies, as the requests above hand them on (tests call them with made-up replies).
void admin_on_overview(int status, const QJsonValue &body);
void admin_on_user_reply(int status, const QJsonValue &body);
void admin_on_srv_reply(int status, const QJsonValue &body);
