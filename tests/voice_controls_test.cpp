// The voice controls the user touches: the Voice block of the settings dialog (answered
// through the dialog seam), the push-to-talk key inside the window and, on a private X
// server, while another client's window has the focus; and each person's volume from
// their line under the voice room.
#include "app/actions.h"
#include "core/json.h"
#include "core/settings.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/window.h"
#include "testutil.h"
#include "ui/dialog.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/controls.h"
#include "voice/voice.h"
#include "xserver.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>
#include <cmath>
#include <vector>

namespace {

const char *const VOICE_KEYS[] = {VOICE_MODE_KEY,       VOICE_ECHO_KEY,    VOICE_NOISE_KEY,
                                  VOICE_GAIN_KEY,       VOICE_ACTIVATION_KEY, VOICE_PTT_KEY_KEY};

void clear_voice_settings() {
  for (const char *k : VOICE_KEYS) def_set(k, QString());
  voice_settings_changed();
  voice_ptt_apply();
}

std::vector<bool> g_reports;  // what the push-to-talk key reported, in order
void record_key(bool held) { g_reports.push_back(held); }

// ---- The settings dialog's Voice block ----------------------------------------------------

struct VoiceView {  // what the block shows when it opens
  bool echo, noise, gain;
  QString mode, key;
  int sensitivity;
  bool key_on, sensitivity_on;
};

VoiceView read_block(QWidget *acc) {
  VoiceView v;
  v.echo = acc->findChild<QCheckBox *>("voice_echo")->isChecked();
  v.noise = acc->findChild<QCheckBox *>("voice_noise")->isChecked();
  v.gain = acc->findChild<QCheckBox *>("voice_gain")->isChecked();
  v.mode = acc->findChild<QComboBox *>("voice_mode")->currentText();
  auto *key = acc->findChild<QPushButton *>("voice_ptt_key");
  v.key = key->text();
  v.key_on = key->isEnabled();
  auto *s = acc->findChild<QSlider *>("voice_sensitivity");
  v.sensitivity = s->value();
  v.sensitivity_on = s->isEnabled();
  return v;
}

class PrefsVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    test_window_signed_out();
    clear_voice_settings();
    g_reports.clear();
    g_ptt_sink = record_key;
  }
  void TearDown() override {
    clear_voice_settings();
    g_ptt_sink = voice_set_push_to_talk;
    test_window_close();
  }
  // Opens the settings, shows what the block holds, lets `change` act on it, and answers.
  VoiceView open(int response, const std::function<void(QWidget *)> &change = nullptr) {
    VoiceView seen{};
    dialog_answer_next_with(response, [&](QWidget *acc) {
      seen = read_block(acc);
      if (change) change(acc);
    });
    app_prefs();
    return seen;
  }
};

TEST_F(PrefsVoice, SettingsRoundTripThroughTheDialog) {
  // Defaults: the three switches on, continuous, no key, the 0.05 threshold (-26 dB).
  VoiceView first = open(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QCheckBox *>("voice_echo")->setChecked(false);
    acc->findChild<QCheckBox *>("voice_gain")->setChecked(false);
    acc->findChild<QComboBox *>("voice_mode")->setCurrentIndex(1);
    acc->findChild<QSlider *>("voice_sensitivity")->setValue(40);  // -20 dB
  });
  EXPECT_TRUE(first.echo && first.noise && first.gain);
  EXPECT_EQ(first.mode, "Continuous");
  EXPECT_EQ(first.key, "None");
  EXPECT_EQ(first.sensitivity, 34);
  EXPECT_FALSE(first.key_on);
  EXPECT_FALSE(first.sensitivity_on);

  EXPECT_EQ(def_get(VOICE_ECHO_KEY), "0");
  EXPECT_EQ(def_get(VOICE_NOISE_KEY), "") << "unchanged: not written";
  EXPECT_EQ(def_get(VOICE_GAIN_KEY), "0");
  EXPECT_EQ(def_get(VOICE_MODE_KEY), "activation");
  EXPECT_NEAR(def_get(VOICE_ACTIVATION_KEY).toFloat(), 0.1f, 1e-4);
  EXPECT_EQ(voice_mode(), VOICE_MODE_ACTIVATION) << "the engine was told";

  // Opened again it shows what was saved; Cancel keeps it whatever was changed.
  VoiceView second = open(DIALOG_FIRST + 4, [](QWidget *acc) {
    acc->findChild<QCheckBox *>("voice_noise")->setChecked(false);
    acc->findChild<QComboBox *>("voice_mode")->setCurrentIndex(2);
  });
  EXPECT_FALSE(second.echo);
  EXPECT_TRUE(second.noise);
  EXPECT_FALSE(second.gain);
  EXPECT_EQ(second.mode, "Voice activation");
  EXPECT_EQ(second.sensitivity, 40);
  EXPECT_TRUE(second.sensitivity_on);
  EXPECT_FALSE(second.key_on);
  EXPECT_EQ(def_get(VOICE_NOISE_KEY), "");
  EXPECT_EQ(def_get(VOICE_MODE_KEY), "activation");

  // A threshold the slider cannot show exactly stays as stored when the slider is left alone;
  // a setting written by hand that is not one of the modes reads as continuous.
  def_set(VOICE_ACTIVATION_KEY, "0.2");
  def_set(VOICE_MODE_KEY, "shouting");
  VoiceView third = open(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QCheckBox *>("voice_echo")->setChecked(true);
  });
  EXPECT_EQ(third.mode, "Continuous");
  EXPECT_EQ(def_get(VOICE_ACTIVATION_KEY), "0.2");
  EXPECT_EQ(def_get(VOICE_ECHO_KEY), "1");
}

TEST_F(PrefsVoice, RowsFollowTheModeAndTheMeterShowsLevelAndThreshold) {
  struct Case {
    int mode;
    bool key_on, sensitivity_on;
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    VoiceView seen{};
    open(DIALOG_FIRST + 4, [&](QWidget *acc) {
      acc->findChild<QComboBox *>("voice_mode")->setCurrentIndex(c.mode);
      seen = read_block(acc);
    });
    EXPECT_EQ(seen.key_on, c.key_on);
    EXPECT_EQ(seen.sensitivity_on, c.sensitivity_on);
  }

  // The mark stands where the slider is, on the meter's scale; it moves with the slider, and
  // the level is polled while the dialog is open.
  open(DIALOG_FIRST + 4, [](QWidget *acc) {
    auto *slider = acc->findChild<QSlider *>("voice_sensitivity");
    QWidget *meter = acc->findChild<QWidget *>("voice_meter");
    QWidget *mark = acc->findChild<QWidget *>("voice_meter_mark");
    QWidget *fill = acc->findChild<QWidget *>("voice_meter_fill");
    auto *timer = acc->findChild<QTimer *>("voice_meter_timer");
    ASSERT_TRUE(slider && meter && mark && fill && timer);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 50);
    EXPECT_EQ(fill->width(), 0) << "no capture: an empty meter";
    const int at_34 = mark->geometry().center().x();
    slider->setValue(0);
    const int at_0 = mark->geometry().center().x();
    slider->setValue(60);
    const int at_60 = mark->geometry().center().x();
    EXPECT_LT(at_0, at_34);
    EXPECT_LT(at_34, at_60);
    EXPECT_NEAR(at_34 - at_0, (at_60 - at_0) * 34 / 60.0, 1.5);
    EXPECT_LE(at_60, meter->width());
    // The slider's handle and the mark line up (within a few points).
    const int handle = slider->x() + slider->style()->sliderPositionFromValue(
        0, 60, 60, slider->width() - 16) + 8;
    EXPECT_NEAR(meter->x() + at_60, handle, 4);
  });
}

TEST_F(PrefsVoice, KeyIsChosenByPressingIt) {
  struct Case {
    const char *name;
    std::function<void(QWidget *)> press;
    QString want;  // portable text kept, "" none
  } cases[] = {
      {"a plain key", [](QWidget *b) { QTest::keyClick(b, Qt::Key_F9); }, "F9"},
      {"a modifier alone, on its release",
       [](QWidget *b) {
         QTest::keyPress(b, Qt::Key_Control);
         EXPECT_TRUE(pl_key_button_recording(b)) << "not yet: another key may come";
         QTest::keyRelease(b, Qt::Key_Control);
       },
       "Control"},
      {"a key with a modifier held: the key",
       [](QWidget *b) {
         QTest::keyPress(b, Qt::Key_Shift);
         QTest::keyClick(b, Qt::Key_B, Qt::ShiftModifier);
         QTest::keyRelease(b, Qt::Key_Shift);
       },
       "B"},
      {"Escape gives up", [](QWidget *b) { QTest::keyClick(b, Qt::Key_Escape); }, "F9"},
      {"losing the focus gives up",
       [](QWidget *b) {
         QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
         QCoreApplication::sendEvent(b, &out);
       },
       "F9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    def_set(VOICE_MODE_KEY, "push_to_talk");
    def_set(VOICE_PTT_KEY_KEY, "F9");
    QString prompt;
    bool recording_after = true;
    open(DIALOG_FIRST, [&](QWidget *acc) {
      auto *key = acc->findChild<QPushButton *>("voice_ptt_key");
      QTest::mouseClick(key, Qt::LeftButton);
      prompt = key->text();
      c.press(key);
      recording_after = pl_key_button_recording(key);
    });
    EXPECT_EQ(prompt, QString::fromUtf8("Press a key\u2026"));
    EXPECT_FALSE(recording_after);
    EXPECT_EQ(def_get(VOICE_PTT_KEY_KEY), c.want);
  }
  // The stored text reads back as the key alone; what is not a key reads as none.
  EXPECT_EQ(pl_key_from_text(pl_key_text(Qt::Key_Control)), Qt::Key_Control);
  EXPECT_EQ(pl_key_from_text("Ctrl"), Qt::Key_Control);
  EXPECT_EQ(pl_key_from_text(pl_key_text(Qt::Key_Space)), Qt::Key_Space);
  EXPECT_EQ(pl_key_from_text("Ctrl+F9"), Qt::Key_F9);
  EXPECT_EQ(pl_key_from_text(""), 0);
  EXPECT_EQ(pl_key_from_text("NoSuchKeyName"), 0);
}

TEST_F(PrefsVoice, SavingPushToTalkStartsTheKeyWatchAndLeavingItStopsIt) {
  open(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QComboBox *>("voice_mode")->setCurrentIndex(2);
    auto *key = acc->findChild<QPushButton *>("voice_ptt_key");
    QTest::mouseClick(key, Qt::LeftButton);
    QTest::keyClick(key, Qt::Key_F8);
  });
  EXPECT_EQ(def_get(VOICE_MODE_KEY), "push_to_talk");
  EXPECT_EQ(def_get(VOICE_PTT_KEY_KEY), "F8");
  EXPECT_TRUE(pl_key_watch_active());
  EXPECT_FALSE(pl_global_key_active()) << "not on X11 here";
  open(DIALOG_FIRST, [](QWidget *acc) {
    acc->findChild<QComboBox *>("voice_mode")->setCurrentIndex(0);
  });
  EXPECT_FALSE(pl_key_watch_active()) << "no key is looked at outside push to talk";
}

// ---- Push to talk in the window -------------------------------------------------------------

class PushToTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    app_state_reset();
    test_main_screen();
    clear_voice_settings();
    g_reports.clear();
    g_ptt_sink = record_key;
  }
  void TearDown() override {
    clear_voice_settings();
    pl_global_key_stop();
    g_ptt_sink = voice_set_push_to_talk;
    delete A.window;
    A.window = nullptr;
    app_state_reset();
  }
};

void key_event(QWidget *w, QEvent::Type type, int key, bool repeat = false) {
  QKeyEvent e(type, key, Qt::NoModifier, QString(), repeat);
  QCoreApplication::sendEvent(w, &e);
}

TEST_F(PushToTalk, KeyInTheWindowReachesTheEngine) {
  QWidget *content = static_cast<PLWindow *>(A.window)->content();
  key_event(content, QEvent::KeyPress, Qt::Key_F9);
  EXPECT_TRUE(g_reports.empty()) << "continuous: no key is looked at";

  def_set(VOICE_MODE_KEY, "push_to_talk");
  def_set(VOICE_PTT_KEY_KEY, "F9");
  voice_ptt_apply();
  ASSERT_TRUE(pl_key_watch_active());
  key_event(content, QEvent::KeyRelease, Qt::Key_F9);  // the press came before the watch
  key_event(content, QEvent::KeyPress, Qt::Key_F8);
  key_event(content, QEvent::KeyPress, Qt::Key_F9);
  key_event(content, QEvent::KeyPress, Qt::Key_F9, true);  // auto-repeat
  key_event(content, QEvent::KeyRelease, Qt::Key_F9, true);
  EXPECT_EQ(g_reports, (std::vector<bool>{true}));
  key_event(content, QEvent::KeyRelease, Qt::Key_F9);
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false}));

  // Another application taking the focus while the key is held lets go of it: without a
  // listener on the display the release would never be seen.
  key_event(content, QEvent::KeyPress, Qt::Key_F9);
  QApplicationStateChangeEvent away(Qt::ApplicationInactive);
  QCoreApplication::sendEvent(qApp, &away);
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false, true, false}));

  // A modifier on its own works as the key.
  def_set(VOICE_PTT_KEY_KEY, "Ctrl");
  voice_ptt_apply();
  key_event(content, QEvent::KeyPress, Qt::Key_Control);
  key_event(content, QEvent::KeyRelease, Qt::Key_Control);
  EXPECT_EQ(g_reports.size(), 6u);

  // Leaving push to talk while the key is down lets go of it, and removes the watch.
  key_event(content, QEvent::KeyPress, Qt::Key_Control);
  def_set(VOICE_MODE_KEY, "activation");
  voice_ptt_apply();
  EXPECT_FALSE(pl_key_watch_active());
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false, true, false, true, false, true, false}));
  key_event(content, QEvent::KeyPress, Qt::Key_Control);
  EXPECT_EQ(g_reports.size(), 8u);
}

// ---- Push to talk while another window has the focus (X11) ----------------------------------

TEST(PushToTalkX11, RawKeysWhileAnotherClientHasTheFocus) {
  TestXServer x;
  const QString why = x.start();
  if (!why.isEmpty()) GTEST_SKIP() << "no private X server: " << why.toStdString();
  ASSERT_TRUE(x.focus_other_window());
  g_reports.clear();

  ASSERT_TRUE(pl_global_key_start(x.display.constData(), Qt::Key_F9, record_key));
  EXPECT_TRUE(pl_global_key_active());
  // Other keys first: were they reported, it would be before the chosen key's press.
  ASSERT_TRUE(x.xdotool("keydown a keyup a keydown F8 keyup F8 keydown F9"));
  ASSERT_TRUE(test_wait([] { return !g_reports.empty(); }));
  EXPECT_EQ(g_reports, (std::vector<bool>{true}));
  ASSERT_TRUE(x.xdotool("keydown b keyup b keyup F9"));
  ASSERT_TRUE(test_wait([] { return g_reports.size() >= 2; }));
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false}));

  // A modifier stands for both its keys.
  ASSERT_TRUE(pl_global_key_start(x.display.constData(), Qt::Key_Control, record_key));
  ASSERT_TRUE(x.xdotool("keydown Shift_L keyup Shift_L keydown Control_R keyup Control_R"));
  ASSERT_TRUE(test_wait([] { return g_reports.size() >= 4; }));
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false, true, false}));

  // Stopped, nothing is reported; a listener started afterwards hears only its own key.
  pl_global_key_stop();
  EXPECT_FALSE(pl_global_key_active());
  ASSERT_TRUE(x.xdotool("keydown Control_L keyup Control_L keydown F9 keyup F9"));
  ASSERT_TRUE(pl_global_key_start(x.display.constData(), Qt::Key_F10, record_key));
  ASSERT_TRUE(x.xdotool("keydown F9 keyup F9 keydown F10"));
  ASSERT_TRUE(test_wait([] { return g_reports.size() >= 5; }));
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false, true, false, true}));
  // Stopping while the key is down lets go of it.
  pl_global_key_stop();
  EXPECT_EQ(g_reports, (std::vector<bool>{true, false, true, false, true, false}));
  x.xdotool("keyup F10");

  // No display, or a key the keyboard does not have: nothing starts.
  EXPECT_FALSE(pl_global_key_start(":no-such-display", Qt::Key_F9, record_key));
  EXPECT_FALSE(pl_global_key_start(x.display.constData(), Qt::Key_LaunchF, record_key));
  EXPECT_FALSE(pl_global_key_active());
}

// ---- Each person's volume -----------------------------------------------------------------

const char *VOLUME_SNAPSHOT = R"({
  "user": {"id": 1, "username": "me", "display_name": "Mia"},
  "servers": [{"id": 10, "name": "Game Night", "channels": [
      {"id": 201, "kind": "VOICE", "name": "Lounge"}]}],
  "users": [{"id": 1, "display_name": "Mia"}, {"id": 2, "display_name": "Ann"}]
})";

class PeerVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    app_state_reset();
    theme_set(0);
    test_main_screen();
    A.snapshot = net_parse_reply(QByteArray(VOLUME_SNAPSHOT));
    A.me = dict_get(A.snapshot, "user");
    A.cur_server_id = 10;
    A.cur_dm_peer_id = -1;
    A.voice_channel_id = 201;
    A.voice_rooms = net_parse_reply(QByteArray(R"({"201": [
        {"user_id": 1, "display_name": "Mia"}, {"user_id": 2, "display_name": "Ann"}]})"));
    def_set("voice_volume_2", QString());
    A.window->show();
    render_left();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    if (QMenu *m = open_menu()) m->close();
    def_set("voice_volume_2", QString());
    delete A.window;
    A.window = nullptr;
    A.snapshot = A.me = A.voice_rooms = QJsonValue(QJsonValue::Undefined);
    app_state_reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static QMenu *open_menu() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == "peer_volume_menu" && w->isVisible()) return qobject_cast<QMenu *>(w);
    return nullptr;
  }
  static PLView *line_of(const QString &name) {
    for (PLView *c : A.left_list->children)
      if (c->kind == PL_LABEL && c->text == name) return c;
    return nullptr;
  }
  static void right_click(PLView *v) {
    PLHost *host = pl_host_of(v);
    PLRect r = pl_window_rect(v);
    QPoint at((int)(r.x + r.w / 2), (int)(r.y + r.h / 2));
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, host->mapToGlobal(at));
    QCoreApplication::sendEvent(host, &e);
  }
};

TEST_F(PeerVolume, RightClickOnAPersonSetsTheirVolumeLive) {
  PLView *ann = line_of("Ann");
  ASSERT_TRUE(ann);
  right_click(ann);
  QMenu *menu = open_menu();
  ASSERT_TRUE(menu) << "a right-click on the line opens the volume";
  auto *slider = menu->findChild<QSlider *>("peer_volume");
  auto *value = menu->findChild<QLabel *>("peer_volume_value");
  ASSERT_TRUE(slider && value);
  EXPECT_EQ(value->text(), "0 dB");
  EXPECT_EQ(slider->value(), peer_volume_position(0));
  EXPECT_GT(slider->value(), slider->maximum() / 2) << "0 dB right of the middle";

  struct Case {
    int position;
    const char *shown;
    float db;
  } cases[] = {{0, "Mute", -INFINITY}, {1, "-20 dB", -20}, {15, "-6 dB", -6},
               {33, "+12 dB", 12}, {21, "0 dB", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    slider->setValue(c.position);
    EXPECT_EQ(value->text(), c.shown);
    EXPECT_EQ(voice_peer_volume(u"2"), c.db) << "stored and applied as it moves";
  }
  EXPECT_EQ(slider->maximum(), 33);
  slider->setValue(15);
  EXPECT_EQ(def_get("voice_volume_2"), "-6");
  menu->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Opened again (here through the avatar) it shows the value kept for that person.
  PLView *face = nullptr;
  for (PLView *c : A.left_list->children)
    if (c->menu_action && c->tag == 2 && c->kind == PL_PLAIN) face = c;
  ASSERT_TRUE(face);
  right_click(face);
  menu = open_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->findChild<QSlider *>("peer_volume")->value(), 15);
  EXPECT_EQ(menu->findChild<QLabel *>("peer_volume_value")->text(), "-6 dB");
  menu->close();
}

TEST_F(PeerVolume, NotOfferedOnTheUsersOwnLineAndReachableByScreenReaders) {
  PLView *me = line_of("Mia");
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->menu_action);
  right_click(me);
  EXPECT_FALSE(open_menu());
  EXPECT_FALSE(app_peer_volume_menu(1));
  EXPECT_FALSE(app_peer_volume_menu(0));

  // The line's "show menu" action is the right-click.
  QAccessibleInterface *list = QAccessible::queryAccessibleInterface(pl_host_of(A.left_list));
  ASSERT_TRUE(list);
  QAccessibleInterface *ann = nullptr, *mia = nullptr;
  for (int i = 0; i < list->childCount(); i++) {
    QAccessibleInterface *c = list->child(i);
    // The first "Ann" is her line in the room; the second her direct-message row.
    if (c && !ann && c->text(QAccessible::Name) == "Ann") ann = c;
    if (c && !mia && c->text(QAccessible::Name) == "Mia") mia = c;
  }
  ASSERT_TRUE(ann && mia);
  EXPECT_FALSE(mia->actionInterface());
  ASSERT_TRUE(ann->actionInterface());
  EXPECT_EQ(ann->actionInterface()->actionNames(),
            QStringList{QAccessibleActionInterface::showMenuAction()});
  ann->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  EXPECT_TRUE(open_menu());
  EXPECT_TRUE(app_dispatch("onPeerVolume:", 2));
}

}  // namespace
