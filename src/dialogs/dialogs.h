// Modal dialogs: a message with "OK", and a one-line question with "OK" and "Cancel".
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class QWidget;

constexpr int DIALOG_FIRST = 1000;   // response of the first button
constexpr int DIALOG_SECOND = 1001;  // response of the second button
constexpr int PROMPT_MAX = 64;       // bytes of a prompt's answer, NUL included

void app_info_alert(const QString &title, const QString &text);
// A modal alert with buttons in the order given and an optional accessory widget below the
// text (the caller keeps it: it is shown by the dialog and handed back unparented when the
// dialog ends, so its state can be read afterwards); returns DIALOG_FIRST + the pressed button's index (the
// second button's response when closed any other way, the first's with one button).
int run_alert(const QString &title, const QString &text, const QStringList &buttons,
              QWidget *accessory);
// True when "OK" was pressed with a non-empty entry; out holds the entry (empty on cancel),
// cut to 63 bytes on a character boundary.
bool prompt_text(const QString &title, const QString &message, const QString &placeholder,
                 char out[PROMPT_MAX]);

// Test seam: the next modal dialog is answered with this button (DIALOG_FIRST or
// DIALOG_SECOND) after its field is given the text. Answers queue up in order.
void dialog_answer_next(int response, const QString &field_text = QString());
// The same, with a function that sets up the accessory (fields, pop-ups) first.
void dialog_answer_next_with(int response, std::function<void(QWidget *accessory)> fill);
// The title and text of the last dialog shown, for tests.
QString dialog_last_title();
QString dialog_last_text();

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
