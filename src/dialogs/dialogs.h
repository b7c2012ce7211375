// The servers and account dialogs and the quick switcher, over the dialog helpers of ui/dialog.h.
#pragma once

#include "ui/dialog.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class QWidget;
struct PLView;

// Account: the settings dialog, avatar upload and password change.
void app_prefs();
void app_avatar();
void app_change_password();
// The avatar picture made from any image: its centred square scaled to 256 x 256.
QImage avatar_square(const QImage &src);

// The quick switcher: a text channel of a server, or a person to message.
struct SwitchTarget {
  QString label;   // "#channel" or the person's name
  QString detail;  // the server's name, or "Direct message"
  int64_t server;  // the channel's server (0 for a person)
  int64_t id;      // channel id, or the person's user id
  bool dm;
};
// What the switcher lists for a filter, in its order.
std::vector<SwitchTarget> app_switch_targets(const QString &filter);
void app_switch_to(const SwitchTarget &t);
// Opens the switcher (signed in only), or raises the open one; nullptr when signed out.
QWidget *app_quick_switcher();

// Servers and invites.
void app_server_add_menu();
void app_create_server();
void app_join_server();
void app_invite();
QString app_invite_text(const QString &code);

// Custom emoji upload (emoji_upload.cpp).
extern QString g_up_url;     // main thread: data URL of the image in (or last in) the dialog
extern PLView *g_up_status;  // the dialog's status line while it is up, else null
extern PLView *g_up_preview; // the dialog's preview box while it is up, else null

// The upload dialog: choose a picture, name it, optionally cut out its background, send.
void app_emoji_upload();
// Asks the server to make the picture's background transparent (the dialog's button).
void app_emoji_remove_bg();
// The shortcode proposed for a file name: the name without its last extension, A-Z
// lowered, a-z 0-9 "_" kept, space and "-" made "_", all else dropped, at most 32 bytes;
// "emoji" when fewer than 2 bytes remain.
QByteArray app_emoji_propose(const QByteArray &file_name);
// The typed shortcode with A-Z lowered when it passes the rule (2 to 32 of a-z, 0-9, "_"),
// else an empty text.
QByteArray app_emoji_shortcode(const QByteArray &typed);
