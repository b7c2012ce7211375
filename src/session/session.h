// Sign-in, the bootstrap snapshot and live events.
#pragma once

#include <QJsonValue>
#include <QString>
#include <cstdint>

// Sign-in, registration and sign-out.
void app_do_auth(bool register_account);
void app_after_login();
void app_logout();
void local_logout();
// Opens the local message store of this server and account (when the user keeps messages),
// which then shows the last open conversation if nothing else was opened yet.
void app_store_open();
// Asks for a new snapshot: at most one request every g_refresh_gap_ms, merged while a
// request younger than g_refresh_stale_ms is under way (auth.cpp).
void app_refresh();
extern int g_refresh_gap_ms;    // 500
extern int g_refresh_stale_ms;  // 5000
void app_set_login_message(const QString &text, bool error);
void app_on_auth(int status, const QJsonValue &reply);

// The bootstrap completion.
void app_on_bootstrap(int status, const QJsonValue &reply);

// Live events.
void app_on_event(const QJsonValue &event);
// Applies at once, in order, every event still waiting for a later turn.
void app_events_flush();
void app_on_link_state(int state);
void set_online(const QJsonValue &ids);
bool msg_in_view(const QJsonValue &message);
// Adds the message at the end, unless an entry with the same id is already there.
void append_message(const QJsonValue &message);
int64_t msg_index(int64_t id);
void local_notice(const QString &text);
void ring_chime_tick(int32_t gen);

// Delays of the main-thread timers, in milliseconds (tests shorten them).
extern int g_chime_ms;      // 2000
extern int g_reconnect_ms;  // 3000
// Sounds the alert beep (QApplication::beep); tests count the calls.
extern void (*g_beep)();
