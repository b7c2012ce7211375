// Modal dialogs on QDialog: title, informative text, an optional one-line field, buttons
// in the order given. The first button's response is 1000, the second's 1001.
#include "dialogs/dialogs.h"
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

struct DialogAnswer {
  int response;
  QString text;
};
static QQueue<DialogAnswer> g_answers;  // main thread
static QString g_last_title, g_last_text;

void dialog_answer_next(int response, const QString &field_text) {
  g_answers.enqueue({response, field_text});
}
QString dialog_last_title() { return g_last_title; }
QString dialog_last_text() { return g_last_text; }

// Runs the dialog modally; returns the response of the pressed button (the second
// button's when the dialog is closed any other way, the first's for a one-button dialog).
static int run_alert(const QString &title, const QString &text, const QStringList &buttons,
                     QLineEdit *field) {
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
  if (field) {
    field->setFixedSize(280, 24);
    box->addWidget(field);
  }
  auto *row = new QDialogButtonBox();
  QList<QPushButton *> pushed;
  int response = buttons.size() > 1 ? DIALOG_SECOND : DIALOG_FIRST;
  for (int i = 0; i < buttons.size(); i++) {
    QPushButton *b = row->addButton(buttons[i], i == 0 ? QDialogButtonBox::AcceptRole
                                                        : QDialogButtonBox::RejectRole);
    QObject::connect(b, &QPushButton::clicked, &dlg, [&dlg, &response, i] {
      response = DIALOG_FIRST + i;
      dlg.done(response);
    });
    if (i == 0) b->setDefault(true);
    pushed.append(b);
  }
  box->addWidget(row);
  if (!g_answers.isEmpty()) {
    DialogAnswer ans = g_answers.dequeue();
    QTimer::singleShot(0, &dlg, [field, pushed, ans] {
      if (field) field->setText(ans.text);
      int i = ans.response - DIALOG_FIRST;
      if (i >= 0 && i < pushed.size()) pushed[i]->click();
    });
  }
  dlg.exec();
  return response;
}

void app_info_alert(const QString &title, const QString &text) {
  run_alert(title, text, {"OK"}, nullptr);
}

bool prompt_text(const QString &title, const QString &message, const QString &placeholder,
                 char out[PROMPT_MAX]) {
  auto *field = new QLineEdit();
  field->setPlaceholderText(placeholder);
  QString entry;
  QObject::connect(field, &QLineEdit::textChanged, [&entry](const QString &t) { entry = t; });
  int response = run_alert(title, message, {"OK", "Cancel"}, field);
  out[0] = 0;
  if (response != DIALOG_FIRST) return false;
  QByteArray bytes = entry.toUtf8();
  str_copy(out, PROMPT_MAX, bytes.constData());
  return out[0] != 0;
}
