// Modal dialogs on QDialog: title, informative text, an optional one-line field, buttons
// in the order given. The first button's response is 1000, the second's 1001.
#include "ui/dialog.h"
#include "core/state.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QQueue>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

struct DialogAnswer {
  int response;
  QString text;
  std::function<void(QWidget *)> fill;  // sets up the accessory before the answer
};
static QQueue<DialogAnswer> g_answers;  // main thread
static QString g_last_title, g_last_text;

void dialog_answer_next(int response, const QString &field_text) {
  g_answers.enqueue({response, field_text, nullptr});
}

void dialog_answer_next_with(int response, std::function<void(QWidget *accessory)> fill) {
  g_answers.enqueue({response, QString(), std::move(fill)});
}
QString dialog_last_title() { return g_last_title; }
QString dialog_last_text() { return g_last_text; }

// Runs the dialog modally; returns the response of the pressed button (the second
// button's when the dialog is closed any other way, the first's for a one-button dialog).
int run_alert(const QString &title, const QString &text, const QStringList &buttons,
              QWidget *accessory) {
  QLineEdit *field = qobject_cast<QLineEdit *>(accessory);
  g_last_title = title;
  g_last_text = text;
  QDialog dlg(A.window);
  dlg.setWindowTitle(title.isEmpty() ? QString("Parlane") : title);
  dlg.setWindowModality(Qt::ApplicationModal);
  auto *box = new QVBoxLayout(&dlg);
  auto *heading = new QLabel(title);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  heading->setWordWrap(true);
  box->addWidget(heading);
  auto *info = new QLabel(text);
  info->setWordWrap(true);
  info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->addWidget(info);
  if (field) field->setFixedSize(280, 24);
  if (accessory) box->addWidget(accessory);
  auto *row = new QDialogButtonBox();
  QList<QPushButton *> pushed;
  // Closing the dialog (Escape, the window's close button) answers "Cancel" where there is
  // one, else the second button.
  const int cancel = (int)buttons.indexOf("Cancel");
  int response = cancel >= 0 ? DIALOG_FIRST + cancel
                 : buttons.size() > 1 ? DIALOG_SECOND : DIALOG_FIRST;
  for (int i = 0; i < buttons.size(); i++) {
    QPushButton *b = row->addButton(buttons[i], i == 0 ? QDialogButtonBox::AcceptRole
                                                        : QDialogButtonBox::RejectRole);
    QObject::connect(b, &QPushButton::clicked, &dlg, [&dlg, &response, i] {
      response = DIALOG_FIRST + i;
      dlg.done(response);
    });
    pushed.append(b);
  }
  box->addWidget(row);
  // Return in a field presses the first button, wherever the focus went before: a button
  // that takes the focus is the default only while it has it, and the dialog falls back to
  // the one made default here. That fallback is only recorded for a button already inside
  // the dialog, so this comes after the row was added (before, the first button to take
  // the focus became the fallback).
  if (!pushed.isEmpty()) pushed[0]->setDefault(true);
  if (!g_answers.isEmpty()) {
    DialogAnswer ans = g_answers.dequeue();
    QTimer::singleShot(0, &dlg, [field, accessory, pushed, ans] {
      if (ans.fill) ans.fill(accessory);
      else if (field) field->setText(ans.text);
      int i = ans.response - DIALOG_FIRST;
      if (i >= 0 && i < pushed.size()) pushed[i]->click();
    });
  }
  dlg.exec();
  if (accessory) accessory->setParent(nullptr);  // the caller reads it, then frees it
  return response;
}

void app_info_alert(const QString &title, const QString &text) {
  run_alert(title, text, {"OK"}, nullptr);
}

bool prompt_text(const QString &title, const QString &message, const QString &placeholder,
                 char out[PROMPT_MAX]) {
  auto field = std::make_unique<QLineEdit>();
  field->setPlaceholderText(placeholder);
  int response = run_alert(title, message, {"OK", "Cancel"}, field.get());
  const QString entry = field->text();
  out[0] = 0;
  if (response != DIALOG_FIRST) return false;
  QByteArray bytes = entry.toUtf8();
  str_copy(out, PROMPT_MAX, bytes.constData());
  return out[0] != 0;
}
