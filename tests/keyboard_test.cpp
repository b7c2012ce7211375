// The keyboard in the window: Tab through the sign-in card and the composer row, painted
// buttons included, in the order they are seen; a focused button pressed with the keyboard.
#include "core/state.h"
#include "platform/host.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// What has the focus: a field by its placeholder, a painted button by its title.
QString focus_name() {
  QWidget *f = QApplication::focusWidget();
  if (auto *le = qobject_cast<QLineEdit *>(f)) return le->placeholderText();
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

}  // namespace
