// Modal dialogs: a message with "OK", and a one-line question with "OK" and "Cancel".
#pragma once

#include <QString>

constexpr int DIALOG_FIRST = 1000;   // response of the first button
constexpr int DIALOG_SECOND = 1001;  // response of the second button
constexpr int PROMPT_MAX = 64;       // bytes of a prompt's answer, NUL included

void app_info_alert(const QString &title, const QString &text);
// True when "OK" was pressed with a non-empty entry; out holds the entry (empty on cancel),
// cut to 63 bytes on a character boundary.
bool prompt_text(const QString &title, const QString &message, const QString &placeholder,
                 char out[PROMPT_MAX]);

// Test seam: the next modal dialog is answered with this button (DIALOG_FIRST or
// DIALOG_SECOND) after its field is given the text. Answers queue up in order.
void dialog_answer_next(int response, const QString &field_text = QString());
// The title and text of the last dialog shown, for tests.
QString dialog_last_title();
QString dialog_last_text();

// Servers and invites.
void app_server_add_menu();
void app_create_server();
void app_join_server();
void app_invite();
QString app_invite_text(const QString &code);
