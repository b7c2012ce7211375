// The settings dialog, avatar and password change, answered through the dialog test seam,
// against the dev server.
#include "core/json.h"
#include "core/settings.h"
#include "dialogs/dialogs.h"
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/voice.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWidget>
#include <gtest/gtest.h>

namespace {


struct PrefsAnswer {
  const char *url;  // nullptr: leave the field as it is
  int theme;        // -1: leave
  int ring;         // -1: leave; 1 on, 0 off
};

// Call this before app_prefs: the answer waits for the next dialog, fills in the widgets it finds
// by object name, then closes with the given response. The callback keeps its own copy of the
// struct but not of the text url points to, so that text must live until the dialog has been
// answered.
void answer_prefs(int response, PrefsAnswer a) {
  dialog_answer_next_with(response, [a](QWidget *acc) {
    if (a.url) acc->findChild<QLineEdit *>("server_url")->setText(a.url);
    if (a.theme >= 0) acc->findChild<QComboBox *>("theme")->setCurrentIndex(a.theme);
    // Ring on is the box's first entry and off its second, so 1 picks index 0 and 0 picks index 1.
    if (a.ring >= 0) acc->findChild<QComboBox *>("ring")->setCurrentIndex(a.ring ? 0 : 1);
  });
}

class Account : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  void SetUp() override { test_window_signed_out(); }
  void TearDown() override { test_window_close(); }
  // Takes a token straight from the dev server instead of filling in the sign-in card. It returns
  // once the snapshot is there and the server counts exactly one link for the user, so later link
  // counts start from a known state.
  void sign_in(const QString &name, const QString &password) {
    ds_add_user(ds, name, password, name);
    net_set_token(ds_token_for(ds, name));
    app_after_login();
    ASSERT_TRUE(test_wait([&] { return !A.snapshot.isUndefined() && ds_link_count(ds, ds_user_id(ds, name)) == 1; }));
  }
};

TEST_F(Account, SaveCases) {
  const QString base = ds_base_url(ds);
  struct Case {
    const char *name;
    bool signed_in;
    PrefsAnswer answer;
    bool signs_out, message;
    int theme_after;
  } cases[] = {
      {"nothing changed", true, {nullptr, -1, -1}, false, false, 0},
      {"trailing slash counts", true, {"", -1, -1}, true, true, 0},  // url filled below
      {"empty field keeps the server", true, {"", -1, -1}, false, false, 0},
      {"new url while signed out", false, {"http://127.0.0.1:1/", -1, -1}, false, true, 0},
      {"new theme and new server", true, {"http://127.0.0.1:1", 2, -1}, true, true, 2},
  };
  // Only signed-in cases advance it, so the five cases use acct_save1 to acct_save4, a different
  // user each time.
  int n = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    theme_set(0);
    app_apply_theme();
    net_set_base(base);
    app_set_login_message("", false);
    if (c.signed_in) sign_in(QString("acct_save%1").arg(++n), "pw-save-123");
    // The address with a slash added is known only at run time. The array must stay in scope until
    // app_prefs returns, as answer.url points into it.
    const QByteArray slash = (base + "/").toUtf8();
    if (QByteArray(c.name) == "trailing slash counts") c.answer.url = slash.constData();
    const int32_t gen_before = g_gen.load();
    answer_prefs(DIALOG_FIRST, c.answer);
    app_prefs();
    EXPECT_EQ(dialog_last_title(), "Parlane User Settings");
    EXPECT_EQ((bool)A.signed_in, c.signed_in && !c.signs_out);
    EXPECT_EQ((int)(TH - THEMES), c.theme_after);
    if (c.message) {
      EXPECT_EQ(ui_text(A.login_message), "Server changed. Sign in again.");
      // Field and stored setting are compared with net_base() and not with the typed text, so they
      // must agree with the address the client really uses.
      EXPECT_EQ(ui_text(A.server_field), net_base());
      EXPECT_EQ(def_get("server_url"), net_base());
    } else {
      EXPECT_EQ(net_base(), base);
      EXPECT_EQ(ui_text(A.login_message), "");
      if (c.signed_in) {
        EXPECT_EQ(g_gen.load(), gen_before);  // the link was left alone
      }
    }
    if (A.signed_in) local_logout();
  }
  net_set_base(base);
}

// The ring choice goes 1, 0, 1, 0 over three saves, and the cancelled dialog at the end asks for 1
// and must leave 0. Each save thus changes a setting even where the devices are the point.
TEST_F(Account, RingChoiceAndDevicesAreSaved) {
  A.ring_pref = 1;
  answer_prefs(DIALOG_FIRST, {nullptr, -1, 0});
  app_prefs();
  EXPECT_EQ(A.ring_pref, 0);
  EXPECT_EQ(def_get("ring_device"), "0");

  // Stored devices that are not plugged in show as such, and saving other settings keeps
  // them and leaves a running call's engine alone (its playback buffers are still there).
  def_set(VOICE_INPUT_KEY, "A Microphone That Left");
  def_set(VOICE_OUTPUT_KEY, "Speakers Unplugged");
  const bool no_devices = g_voice_no_devices;
  g_voice_no_devices = true;
  voice_start();
  // Slot 0 is marked in use by hand, without any sender. A restarted engine is expected to have
  // lost the mark, so call_kept tells an engine left alone from one stopped and started again.
  auto mark_call = [] {
    std::lock_guard<std::mutex> hold(g_lock);
    g_peers[0].active = 1;
  };
  auto call_kept = [] {
    std::lock_guard<std::mutex> hold(g_lock);
    return voice_running() && g_peers[0].active == 1;
  };
  mark_call();
  QString shown_mic, shown_speakers;
  dialog_answer_next_with(DIALOG_FIRST, [&](QWidget *acc) {
    shown_mic = acc->findChild<QComboBox *>("input_device")->currentText();
    shown_speakers = acc->findChild<QComboBox *>("output_device")->currentText();
    acc->findChild<QComboBox *>("ring")->setCurrentIndex(0);  // another setting changes
  });
  app_prefs();
  EXPECT_EQ(shown_mic, "A Microphone That Left (not connected)");
  EXPECT_EQ(shown_speakers, "Speakers Unplugged (not connected)");
  // The note about the missing device belongs to the shown text only; the stored name stays
  // without it.
  EXPECT_EQ(def_get(VOICE_INPUT_KEY), "A Microphone That Left");
  EXPECT_EQ(def_get(VOICE_OUTPUT_KEY), "Speakers Unplugged");
  EXPECT_EQ(A.ring_pref, 1);
  EXPECT_TRUE(call_kept());

  // Picking the system default replaces the microphone, and the call's engine restarts.
  dialog_answer_next_with(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QComboBox *>("input_device")->setCurrentIndex(0);
    acc->findChild<QComboBox *>("ring")->setCurrentIndex(1);
  });
  app_prefs();
  EXPECT_EQ(def_get(VOICE_INPUT_KEY), "");
  EXPECT_EQ(def_get(VOICE_OUTPUT_KEY), "Speakers Unplugged");
  // Running with the mark gone means a restart; a plain stop would fail the first check and an
  // untouched engine the second.
  EXPECT_TRUE(voice_running());
  EXPECT_FALSE(call_kept());
  voice_stop();
  g_voice_no_devices = no_devices;

  // Cancel saves nothing.
  answer_prefs(DIALOG_FIRST + 4, {"http://elsewhere.invalid", 3, 1});
  app_prefs();
  EXPECT_EQ(A.ring_pref, 0);
  EXPECT_EQ((int)(TH - THEMES), 0);
}

// The side is the shorter edge: 1000 x 500 gives a 500 pixel square from x = (1000 - 500) / 2 =
// 250, which is then scaled to 256.
TEST(AvatarSquare, CropsTheCentreAndScalesTo256) {
  // 1000 x 500: red quarters either side of a blue middle square starting at x 250.
  QImage wide(1000, 500, QImage::Format_RGB32);
  wide.fill(Qt::red);
  // The painter is a temporary that ends with this statement, so the drawing is finished before
  // the image is read.
  QPainter(&wide).fillRect(250, 0, 500, 500, Qt::blue);
  const QImage a = avatar_square(wide);
  EXPECT_EQ(a.size(), QSize(256, 256));
  // Points close to the left, right and bottom edges: x = 1 comes from around x = 253 of the
  // source, so a crop only a few pixels too far left would show red.
  for (QPoint p : {QPoint(1, 1), QPoint(254, 128), QPoint(128, 254)})
    EXPECT_EQ(QColor(a.pixel(p)).blue(), 255) << p.x() << "," << p.y();

  QImage small(64, 64, QImage::Format_RGB32);
  small.fill(Qt::green);
  const QImage b = avatar_square(small);
  EXPECT_EQ(b.size(), QSize(256, 256));
  // A smaller image is enlarged; its far corner being green shows that the square is filled and
  // not padded.
  EXPECT_EQ(QColor(b.pixel(255, 255)).green(), 255);
  EXPECT_TRUE(avatar_square(QImage()).isNull());
}

TEST_F(Account, PasswordLengthInBytesAndTheNewTokenKept) {
  dialog_answer_next(DIALOG_FIRST);
  app_change_password();  // signed out
  EXPECT_EQ(dialog_last_text(), "Sign in first to change your password.");
  sign_in("acct_pw", "old-pass-123");
  struct Case {
    const char *next;
    const char *alert;  // what the user is told
  } cases[] = {
      {"seven77", "New password must be at least 8 characters."},
      {"eight888", "Current password is incorrect."},  // sent: the server checks the rest
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Current password is incorrect."},  // 4 letters, 8 bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.next);
    // Two answers are queued per case: this one fills in the form and the plain one takes the
    // alert. The wrong current password keeps a request that does reach the server from changing
    // anything, so old-pass-123 still holds below.
    dialog_answer_next_with(DIALOG_FIRST, [&](QWidget *acc) {
      acc->findChild<QLineEdit *>("current_password")->setText("wrong");
      acc->findChild<QLineEdit *>("new_password")->setText(QString::fromUtf8(c.next));
    });
    dialog_answer_next(DIALOG_FIRST);  // the alert that follows
    app_change_password();
    EXPECT_TRUE(test_wait([&] { return dialog_last_text() == c.alert; }));
  }

  // Another session of the same user, with a link of its own.
  QWebSocket other;
  other.open(QUrl(QString("ws://127.0.0.1:%1/ws?token=%2")
                      .arg(ds_port(ds))
                      .arg(ds_token_for(ds, "acct_pw"))));
  const int64_t uid = ds_user_id(ds, "acct_pw");
  ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, uid) == 2; }));

  const QString before = net_token();
  dialog_answer_next_with(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QLineEdit *>("current_password")->setText("old-pass-123");
    acc->findChild<QLineEdit *>("new_password")->setText("new-pass-456");
  });
  dialog_answer_next(DIALOG_FIRST);
  app_change_password();
  ASSERT_TRUE(test_wait([] {
    return dialog_last_text() == "Your password has been updated and other sessions were signed out.";
  }));
  EXPECT_NE(net_token(), before);
  EXPECT_FALSE(net_token().isEmpty());
  EXPECT_EQ(def_get("token"), net_token());
  // The other session's link is closed; this one keeps its own.
  EXPECT_TRUE(test_wait([&] { return other.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(ds_link_count(ds, uid), 1);
  EXPECT_EQ(test_api("GET", "/api/bootstrap").status, 200);  // with the new token
}

}  // namespace
