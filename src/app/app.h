// Start-up, stored settings applied to the state, and the window lifecycle callbacks.
#pragma once

#include <QJsonValue>
#include <QString>

// The window with both screens, the menu bar above them, clicks routed through the action
// table, and the tray icon and notifications following the panels.
void app_build_window();
void app_load_defaults();
void app_start();
bool app_retired_url(const char *url);  // a stored URL naming the retired test host

// Window and application callbacks.
void w_resized();
bool w_should_close(void *window);  // returns whether the window may close
bool app_reopen();
bool app_last_window();
// The tray icon: its state (shown as a badge and in the tooltip) and its menu (Show, Mute,
// Disconnect, Quit). app_tray_update follows A; the voice bar and call banner call it.
enum TrayState { TRAY_IDLE, TRAY_RINGING, TRAY_IN_ROOM, TRAY_MUTED };
TrayState app_tray_state();
void app_tray_update();
QString app_tray_tooltip();  // the state, and the connection bar's text while the link is down
QString app_tray_unread_line();  // the tooltip's line of unread messages, "" when none
class QSystemTrayIcon;
void app_tray_install();       // made once (app_install_desktop), shown where a tray exists
QSystemTrayIcon *app_tray();  // nullptr before app_tray_install
// Quits: windows hidden at once, the process ended once the keyring holds the last token
// written (at most g_app_quit_wait_ms later). g_app_quit_now ends the event loop (tests
// replace it).
void app_quit();
extern void (*g_app_quit_now)();
extern int g_app_quit_wait_ms;

// Desktop integration. app_activate_running returns true when another instance was found
// and asked to show its window; otherwise this instance starts answering such requests.
bool app_activate_running();
QString app_instance_name();  // per settings file: a hash of its whole path
// The instance socket's path: in $XDG_RUNTIME_DIR when that is private to this user, else
// in a private folder of this user's under the temporary folder; empty when neither is safe.
QString app_instance_path();
// Whether the other end of a connected local socket runs as this user (SO_PEERCRED).
bool app_peer_is_me(qintptr fd);
// Asks the instance listening at path to show its window: 1 when it is this user's (a
// socket file of this user's, answered by a process of this user's), 0 when nothing
// listens there, -1 when something else does (it is asked nothing).
int app_instance_probe(const QString &path);
// The running instance's answer to a connection: its window shows, when the peer is this
// user's; another user's connection is dropped unheard.
class QLocalSocket;
void app_instance_accept(QLocalSocket *s);
void app_install_desktop();  // fonts, tray icon, window icon, quit rules
void app_install_fonts();    // the UI face with the colour emoji face as its first fallback
constexpr const char *APP_UI_FAMILY = "Inter";  // the UI face, where it is installed

// Desktop notifications (notify.cpp). The call banner's redraw, through g_desktop, calls
// app_notify_call_follow, which raises a notice for a call that rings here and withdraws it
// once the call is settled; each live message goes through app_notify_message, which raises
// one when the user cannot see it; app_notify_seen withdraws the open conversation's notice
// once the window is in front; sign-out and quit withdraw them all.
void app_notify_call_follow();
void app_notify_message(const QJsonValue &m);
void app_notify_seen();
void app_notify_withdraw_all();
