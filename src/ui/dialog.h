// Modal dialogs: a message with "OK", and a one-line question with "OK" and "Cancel".
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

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
