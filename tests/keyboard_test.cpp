// The keyboard in the window: Tab through the sign-in card and the composer row, painted
// buttons included, in the order they are seen; a focused button pressed with the keyboard.
#include "admin/admin.h"
#include "chat/chat.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "emoji/emoji.h"
#include "platform/host.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// What has the focus: a field by its placeholder, a painted button by its title.
QString focus_name() {
  QWidget *f = QApplication::focusWidget();
  if (auto *le = qobject_cast<QLineEdit *>(f)) return le->placeholderText();
  if (auto *pe = qobject_cast<QPlainTextEdit *>(f)) return pe->placeholderText();
  if (auto *h = qobject_cast<PLHost *>(f))
    if (PLView *b = h->focused_button()) return b->text;
  return f ? QString("<%1>").arg(f->metaObject()->className()) : QString("<none>");
}

QStringList walk(int steps, bool back) {
  QStringList seen;
  for (int i = 0; i < steps; i++) {
    QTest::keyClick(QApplication::focusWidget(), back ? Qt::Key_Backtab : Qt::Key_Tab,
                    back ? Qt::ShiftModifier : Qt::NoModifier);
    seen << focus_name();
  }
  return seen;
}

class Keyboard : public ::testing::Test {
protected:
  void TearDown() override { test_window_close(); }
  static void show() {
    A.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(A.window));
  }
};

TEST_F(Keyboard, TabWalksTheSignInCardInVisualOrderAndKeysPressTheFocusedButton) {
  test_window_signed_out();
  show();
  A.server_field->native->setFocus(Qt::OtherFocusReason);
  const QString server = focus_name();
  EXPECT_EQ(walk(6, false), QStringList({"username", "password", "INV-XXXXXXXX", "Sign In",
                                         "Create Account", server}));
  EXPECT_EQ(walk(2, true), QStringList({"Create Account", "Sign In"}));

  // The ring is drawn around the focused button, in the palette's highlight colour.
  PLHost *host = pl_host_of(A.sign_in_button);
  const PLRect r = pl_window_rect(A.sign_in_button);
  const QImage shot = host->grab().toImage();
  const QColor ring = host->palette().color(QPalette::Highlight);
  EXPECT_EQ(shot.pixelColor(QPoint(int(r.x + r.w / 2), int(r.y - 2))).rgb() & 0xffffff,
            ring.rgb() & 0xffffff);

  // Space presses "Create Account" (no invite code: the card says so); Return "Sign In",
  // which needs none.
  ui_set_text(A.username_field, "kim");
  ui_set_text(A.password_field, "secret-pw");
  walk(1, false);
  ASSERT_EQ(focus_name(), "Create Account");
  QTest::keyClick(host, Qt::Key_Space);
  const QString need_invite = "An invite code is required to create an account.";
  EXPECT_EQ(A.login_message->text.toStdString(), need_invite.toStdString());
  ui_set_text(A.login_message, "");
  walk(1, true);
  QTest::keyClick(host, Qt::Key_Return);
  EXPECT_FALSE(A.login_message->text.isEmpty());
  EXPECT_NE(A.login_message->text, need_invite);

  // A rebuilt card keeps the focus on the same button.
  app_apply_theme();
  EXPECT_EQ(focus_name(), "Sign In");
}

TEST_F(Keyboard, TabWalksTheComposerRowInVisualOrder) {
  test_reset_client();
  test_main_screen();
  show();
  A.composer_field->native->setFocus(Qt::OtherFocusReason);
  EXPECT_EQ(walk(1, false), QStringList({"Send"}));
  EXPECT_EQ(walk(3, true), QStringList({"Write a message...", "Emoji", "+ File"}));
}

// A keyboard user at the modal dialogs as they open. In the first one, Tab goes round every
// button and on until the focus is back in the field it started in (the dialog's first
// field, or where the focus opened when it has none), and Return is pressed there; every
// later dialog (what the first one's answer led to) is closed with Escape. What each dialog
// answered is kept, in order.
struct DialogKeys {
  std::function<void(QDialog *)> prepare;  // runs on the first dialog before the keys
  QStringList titles;
  QList<int> answers;  // -1 until the dialog has finished
  QStringList path;    // where Tab took the focus in the first dialog
  bool went_round = false;
  QTimer timer;
  QPointer<QDialog> current;

  DialogKeys() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
    timer.start();
  }
  static QString name(QWidget *w) {
    if (auto *le = qobject_cast<QLineEdit *>(w)) return le->placeholderText();
    if (auto *b = qobject_cast<QPushButton *>(w)) return b->text();
    return w ? QString("<%1>").arg(w->metaObject()->className()) : QString("<none>");
  }
  void poll() {
    auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (!dlg || dlg == current || !dlg->isActiveWindow()) return;
    QWidget *start = QApplication::focusWidget();
    if (!start || start->window() != dlg) return;
    current = dlg;
    const qsizetype slot = answers.size();
    titles << dlg->windowTitle();
    answers << -1;
    QObject::connect(dlg, &QDialog::finished, [this, slot](int r) { answers[slot] = r; });
    if (slot > 0) {
      QTest::keyClick(dlg, Qt::Key_Escape);
      return;
    }
    if (prepare) prepare(dlg);
    QWidget *target = start;
    const QList<QLineEdit *> fields = dlg->findChildren<QLineEdit *>();
    for (QLineEdit *f : fields)
      if (f->isVisible()) {
        target = f;
        break;
      }
    QList<QPushButton *> buttons = dlg->findChildren<QPushButton *>();
    buttons.removeIf([](QPushButton *b) { return !b->isEnabled(); });  // Tab passes them by
    QSet<QPushButton *> seen;
    for (int step = 0; step < 40 && !went_round; step++) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget *f = QApplication::focusWidget();
      path << name(f);
      if (auto *b = qobject_cast<QPushButton *>(f)) seen.insert(b);
      went_round = f == target && seen.size() == buttons.size();
    }
    QTest::keyClick(QApplication::focusWidget(), went_round ? Qt::Key_Return : Qt::Key_Escape);
  }
};

// Return in a field presses the dialog's first button, whichever buttons the focus passed
// on its way there: in every dialog the client builds.
TEST_F(Keyboard, ReturnInADialogPressesItsFirstButtonAfterTabbingRound) {
  test_window_signed_out();
  show();
  QTemporaryDir dir;
  const QString png = dir.filePath("face.png");
  {
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::red);
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(test_png(img));
  }
  struct Case {
    const char *title;
    std::function<void()> open;
    std::function<void(QDialog *)> prepare;
    int dialogs;  // the first and what its first button leads to
  };
  char entry[PROMPT_MAX];
  const Case cases[] = {
      {"Parlane User Settings",
       [] {
         app_open_panel_answer_next("");  // should "Upload Avatar..." be pressed
         app_prefs();
       },
       nullptr, 1},
      {"Change Password",
       [] {
         A.signed_in = 1;  // the length is checked before anything is sent
         app_change_password();
         A.signed_in = 0;
       },
       nullptr, 2},  // then "New password must be at least 8 characters."
      {"Join", [&] { prompt_text("Join", "Enter a code", "CODE", entry); }, nullptr, 1},
      {"New Custom Emoji",
       [&] {
         app_open_panel_answer_next(png);
         app_emoji_upload();
       },
       // An empty shortcode: "Upload" answers at once that it is not one.
       [](QDialog *d) { d->findChild<QLineEdit *>("shortcode")->clear(); }, 2},
      {"Delete User", [] { admin_user_post(424242, "delete"); }, nullptr, 2},  // then the refusal
      {"Note", [] { app_info_alert("Note", "Read this."); }, nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    DialogKeys keys;
    keys.prepare = c.prepare;
    c.open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return keys.answers.size() == c.dialogs && !keys.answers.contains(-1); }, 10000))
        << keys.titles.join(", ").toStdString();
    EXPECT_EQ(keys.titles.value(0), c.title);
    EXPECT_TRUE(keys.went_round) << keys.path.join(" > ").toStdString();
    EXPECT_EQ(keys.answers.value(0), DIALOG_FIRST) << keys.path.join(" > ").toStdString();
  }
}

}  // namespace
