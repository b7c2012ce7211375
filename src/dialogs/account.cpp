// The user's own settings and account: the settings dialog (theme, call ringing on this
// computer, server URL, the microphone and speakers, how the voice is captured and sent),
// the avatar upload and the password change. Modal dialogs on the main thread; nothing is
// kept between openings.
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "chat/chat.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "net/media.h"
#include "platform/keys.h"
#include "session/session.h"
#include "store/store.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/controls.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImageReader>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <memory>

void app_change_theme(int index);

static const int PREFS_URL_MAX = 256;     // bytes of the server field, NUL included
static const int PASSWORD_MAX = 128;      // bytes of a password field, NUL included
static const int PASSWORD_MIN_BYTES = 8;
static const int AVATAR_SIZE = 256;

// ---------------------------------------------------------------------------------------
// [SECTION] Accessory widgets
// ---------------------------------------------------------------------------------------

// Frames are given from the accessory's bottom-left corner, as the rest of the window's are.
static void place(QWidget *w, QWidget *parent, double x, double y, double wd, double ht) {
  w->setParent(parent);
  w->setGeometry((int)x, (int)(parent->height() - y - ht), (int)wd, (int)ht);
}

static QLabel *caption(QWidget *parent, const char *text, double y) {
  auto *l = new QLabel(QString::fromUtf8(text));
  QFont f = l->font();
  f.setPointSizeF(10.5);
  f.setBold(true);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, ui_color(TH->muted_text, 1));
  l->setPalette(p);
  place(l, parent, 0, y, 320, 14);
  return l;
}

static QComboBox *popup(QWidget *parent, const char *name, double y) {
  auto *c = new QComboBox();
  c->setObjectName(name);
  place(c, parent, 0, y, 320, 26);
  return c;
}

static QLineEdit *field(QWidget *parent, const char *name, const char *placeholder, bool secure,
                        PLRect frame) {
  auto *f = new QLineEdit();
  f->setObjectName(name);
  f->setPlaceholderText(placeholder);
  if (secure) f->setEchoMode(QLineEdit::Password);
  place(f, parent, frame.x, frame.y, frame.w, frame.h);
  return f;
}

// The text of a field cut to cap bytes (NUL included) on a character boundary.
static QByteArray field_bytes(QLineEdit *f, int cap) {
  QByteArray buf(cap, 0);
  str_copy(buf.data(), cap, f->text().toUtf8().constData());
  return QByteArray(buf.constData());
}

// A device pop-up: the system default first, then every device of that direction; the
// stored device selected. A stored device that is not plugged in now is listed too, as
// "Name (not connected)", and stays the choice until the user picks another: a headset
// unplugged for a moment is not forgotten by saving some other setting.
static void fill_devices(QComboBox *c, bool input) {
  const QString stored = def_get(input ? VOICE_INPUT_KEY : VOICE_OUTPUT_KEY);
  for (const QString &name : voice_device_names(input))
    c->addItem(name.isEmpty() ? QString("System default") : name, name);
  int at = c->findData(stored);
  if (at < 0 && !stored.isEmpty()) {
    c->addItem(QString("%1 (not connected)").arg(stored), stored);
    at = c->count() - 1;
  }
  c->setCurrentIndex(at >= 0 ? at : 0);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Voice block
// ---------------------------------------------------------------------------------------

// The voice settings as stored, with their defaults.
struct VoicePrefs {
  bool echo = true, noise = true, gain = true;
  QString mode = "continuous";  // "continuous", "activation" or "push_to_talk"
  int ptt_key = 0;               // Qt key; 0 none
  float threshold = 0.05f;       // meter level, 0 to 1
};

static const char *const VOICE_MODES[] = {"continuous", "activation", "push_to_talk"};
static const char *const VOICE_MODE_NAMES[] = {"Continuous", "Voice activation", "Push to talk"};
static const float VOICE_THRESHOLD_DEFAULT = 0.05f;
// The meter and the sensitivity slider share one scale: decibels below full scale, from
// -60 (the empty meter, the slider's left end) to 0, as the voice bar's meter shows them.
static const int METER_FLOOR_DB = -60;

static bool switch_on(const char *key) { return def_get(key) != QLatin1String("0"); }

static VoicePrefs voice_prefs_stored() {
  VoicePrefs v;
  v.echo = switch_on(VOICE_ECHO_KEY);
  v.noise = switch_on(VOICE_NOISE_KEY);
  v.gain = switch_on(VOICE_GAIN_KEY);
  const QString mode = def_get(VOICE_MODE_KEY);
  for (const char *m : VOICE_MODES)
    if (mode == QLatin1String(m)) v.mode = mode;
  v.ptt_key = pl_key_from_text(def_get(VOICE_PTT_KEY_KEY));
  bool ok = false;
  const float t = def_get(VOICE_ACTIVATION_KEY).toFloat(&ok);
  v.threshold = ok && std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : VOICE_THRESHOLD_DEFAULT;
  return v;
}

// Where a meter level lies on the shared scale, 0 to 1.
static double meter_part(float level) {
  if (!(level > 0)) return 0;
  const double db = 20.0 * std::log10((double)level);
  return std::clamp((db - METER_FLOOR_DB) / -METER_FLOOR_DB, 0.0, 1.0);
}
static int slider_for(float threshold) {
  return (int)std::lround(meter_part(threshold) * -METER_FLOOR_DB);
}
static float threshold_for(int slider) {
  return (float)std::pow(10.0, (slider + METER_FLOOR_DB) / 20.0);
}

struct VoiceBlock {
  QCheckBox *echo, *noise, *gain;
  QComboBox *mode;
  QLabel *key_label, *sensitivity_label;
  QWidget *key;
  QSlider *sensitivity;
  QWidget *meter, *fill, *mark;
  QTimer *timer;
};

static QCheckBox *check(QWidget *parent, const char *name, const char *text, bool on, double y) {
  auto *c = new QCheckBox(QString::fromUtf8(text));
  c->setObjectName(name);
  c->setChecked(on);
  place(c, parent, 0, y, 320, 20);
  return c;
}

static QLabel *row_label(QWidget *parent, const char *text, double y, double h) {
  auto *l = new QLabel(QString::fromUtf8(text));
  place(l, parent, 0, y, 110, h);
  return l;
}

static QWidget *bar(QWidget *parent, const char *name, uint32_t rgb) {
  auto *w = new QWidget(parent);
  w->setObjectName(name);
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, ui_color(rgb, 1));
  w->setPalette(p);
  return w;
}

// The meter: the microphone's level filled in from the left, and a mark where the
// sensitivity lies, both on the slider's scale so the mark stands under its handle.
static const int METER_X = 118, METER_W = 202, METER_H = 8;
static const int METER_INSET = 8;  // the slider's handle centre keeps this far from its ends

static int meter_x(double part) {
  return METER_INSET + (int)std::lround(part * (METER_W - 2 * METER_INSET));
}

// A level at the threshold fills the meter exactly up to the mark.
static void meter_show(const VoiceBlock &b, float level) {
  b.fill->setGeometry(0, 0, level > 0 ? meter_x(meter_part(level)) : 0, METER_H);
  const double mark_part = (double)b.sensitivity->value() / b.sensitivity->maximum();
  b.mark->setGeometry(meter_x(mark_part) - 1, 0, 2, METER_H);
  b.fill->lower();
}

// The block, 186 points high, from y 0 of the accessory: caption, the three switches, the
// mode, the key (push to talk only) and the sensitivity with its meter (voice activation
// only).
static const double VOICE_H = 186;

static VoiceBlock voice_block(QWidget *acc, const VoicePrefs &v) {
  VoiceBlock b;
  caption(acc, "VOICE", 170);
  b.echo = check(acc, "voice_echo", "Echo cancellation", v.echo, 148);
  b.noise = check(acc, "voice_noise", "Noise suppression", v.noise, 128);
  b.gain = check(acc, "voice_gain", "Automatic gain", v.gain, 108);
  b.mode = popup(acc, "voice_mode", 78);
  for (int i = 0; i < 3; i++) b.mode->addItem(VOICE_MODE_NAMES[i], QString(VOICE_MODES[i]));
  b.mode->setCurrentIndex(std::max(0, b.mode->findData(v.mode)));
  b.key_label = row_label(acc, "Push-to-talk key", 46, 26);
  b.key = pl_key_button_new(v.ptt_key);
  b.key->setObjectName("voice_ptt_key");
  place(b.key, acc, METER_X, 46, METER_W, 26);
  b.sensitivity_label = row_label(acc, "Sensitivity", 18, 22);
  b.sensitivity = new QSlider(Qt::Horizontal);
  b.sensitivity->setObjectName("voice_sensitivity");
  b.sensitivity->setRange(0, -METER_FLOOR_DB);
  b.sensitivity->setValue(slider_for(v.threshold));
  b.sensitivity->setAccessibleName("Voice activation sensitivity");
  place(b.sensitivity, acc, METER_X, 18, METER_W, 22);
  b.meter = bar(acc, "voice_meter", TH->raised_bg);
  place(b.meter, acc, METER_X, 4, METER_W, METER_H);
  b.fill = bar(b.meter, "voice_meter_fill", TH->accent);
  b.mark = bar(b.meter, "voice_meter_mark", TH->text);
  meter_show(b, 0);

  auto follow_mode = [b] {
    const QString m = b.mode->currentData().toString();
    const bool ptt = m == QLatin1String("push_to_talk"), act = m == QLatin1String("activation");
    b.key_label->setEnabled(ptt);
    b.key->setEnabled(ptt);
    b.sensitivity_label->setEnabled(act);
    b.sensitivity->setEnabled(act);
    b.meter->setEnabled(act);
  };
  follow_mode();
  QObject::connect(b.mode, &QComboBox::currentIndexChanged, acc, follow_mode);
  // The live level while the dialog is open, 20 times a second.
  b.timer = new QTimer(acc);
  b.timer->setObjectName("voice_meter_timer");
  b.timer->setInterval(50);
  QObject::connect(b.timer, &QTimer::timeout, acc, [b] { meter_show(b, voice_input_level()); });
  QObject::connect(b.sensitivity, &QSlider::valueChanged, acc,
                   [b] { meter_show(b, voice_input_level()); });
  b.timer->start();
  return b;
}

// What the block says now; the threshold stays as stored unless the slider moved off it.
static VoicePrefs voice_block_read(const VoiceBlock &b, const VoicePrefs &stored) {
  VoicePrefs v;
  v.echo = b.echo->isChecked();
  v.noise = b.noise->isChecked();
  v.gain = b.gain->isChecked();
  v.mode = b.mode->currentData().toString();
  v.ptt_key = pl_key_button_key(b.key);
  v.threshold = b.sensitivity->value() == slider_for(stored.threshold)
                    ? stored.threshold
                    : threshold_for(b.sensitivity->value());
  return v;
}

// Stores what changed and tells the engine and the key watch; nothing when nothing did.
static void voice_prefs_save(const VoicePrefs &v, const VoicePrefs &stored) {
  bool changed = false;
  auto put = [&changed](const char *key, bool differs, const QString &value) {
    if (!differs) return;
    def_set(key, value);
    changed = true;
  };
  put(VOICE_ECHO_KEY, v.echo != stored.echo, v.echo ? "1" : "0");
  put(VOICE_NOISE_KEY, v.noise != stored.noise, v.noise ? "1" : "0");
  put(VOICE_GAIN_KEY, v.gain != stored.gain, v.gain ? "1" : "0");
  put(VOICE_MODE_KEY, v.mode != stored.mode, v.mode);
  put(VOICE_PTT_KEY_KEY, v.ptt_key != stored.ptt_key, pl_key_text(v.ptt_key));
  put(VOICE_ACTIVATION_KEY, v.threshold != stored.threshold, QString::number(v.threshold, 'g', 4));
  if (!changed) return;
  voice_settings_changed();
  voice_ptt_apply();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Settings dialog
// ---------------------------------------------------------------------------------------

void app_prefs() {
  // The account block (320 x 142), the message store's switch, the audio devices, then the
  // voice block at the bottom.
  const double keep_h = 26, audio_h = 96 + keep_h + VOICE_H;
  auto owner = std::make_unique<QWidget>();
  QWidget *acc = owner.get();
  acc->setFixedSize(320, 142 + (int)audio_h);
  caption(acc, "THEME", audio_h + 122);
  QComboBox *theme = popup(acc, "theme", audio_h + 94);
  for (int i = 0; i < 5; ++i) theme->addItem(QString::fromUtf8(THEMES[i].name), i);
  theme->setCurrentIndex((int)(TH - THEMES));
  caption(acc, "INCOMING CALL RINGING (THIS DEVICE)", audio_h + 72);
  QComboBox *ring = popup(acc, "ring", audio_h + 44);
  ring->addItem("Allow Call Ringing: On", 1);
  ring->addItem("Allow Call Ringing: Off", 0);
  ring->setCurrentIndex(A.ring_pref ? 0 : 1);
  caption(acc, "SERVER URL", audio_h + 22);
  QLineEdit *url = field(acc, "server_url", "Server URL", false, {0, audio_h, 320, 22});
  url->setText(net_base());
  auto *keep = new QCheckBox("Keep messages on this computer");
  keep->setObjectName("keep_messages");
  keep->setChecked(store_keep());
  place(keep, acc, 0, VOICE_H + 96, 320, 22);
  caption(acc, "MICROPHONE", VOICE_H + 74);
  QComboBox *mic = popup(acc, "input_device", VOICE_H + 46);
  fill_devices(mic, true);
  caption(acc, "SPEAKERS", VOICE_H + 28);
  QComboBox *speakers = popup(acc, "output_device", VOICE_H);
  fill_devices(speakers, false);
  const VoicePrefs voice_stored = voice_prefs_stored();
  const VoiceBlock voice = voice_block(acc, voice_stored);

  const int response = run_alert(
      "Parlane User Settings",
      "Choose your theme, call ringing preference for this computer, or manage your account.",
      {"Save", "Upload Avatar...", "Change Password...", "Log Out", "Cancel"}, acc);
  const QByteArray new_url = field_bytes(url, PREFS_URL_MAX);
  const int theme_index = theme->currentData().toInt();
  const bool ring_on = ring->currentIndex() == 0;
  const QString mic_name = mic->currentData().toString();
  const QString speakers_name = speakers->currentData().toString();
  const VoicePrefs voice_chosen = voice_block_read(voice, voice_stored);
  voice.timer->stop();
  const bool keep_on = keep->isChecked();

  switch (response - DIALOG_FIRST) {
  case 0: {  // Save
    if (ring_on != (bool)A.ring_pref) app_set_ring_pref(ring_on);
    // Not keeping messages deletes what was kept; keeping them again starts a new file.
    if (keep_on != store_keep()) {
      store_set_keep(keep_on);
      if (!keep_on) store_forget(net_base(), def_get("username"));
      else if (A.signed_in) app_store_open();
    }
    bool server_changed = false;
    if (!new_url.isEmpty() && new_url != net_base().toUtf8()) {
      if (A.signed_in) app_logout();  // to the server the session belongs to
      store_forget(net_base(), def_get("username"));  // signed out: the account's messages go
      net_set_base(QString::fromUtf8(new_url));
      def_set("server_url", net_base());
      server_changed = true;
    }
    // The devices: a change takes effect at once in a running call; no change leaves the
    // call's devices alone.
    const bool mic_changed = mic_name != def_get(VOICE_INPUT_KEY);
    const bool speakers_changed = speakers_name != def_get(VOICE_OUTPUT_KEY);
    if (mic_changed) def_set(VOICE_INPUT_KEY, mic_name);
    if (speakers_changed) def_set(VOICE_OUTPUT_KEY, speakers_name);
    if (mic_changed || speakers_changed) {
      if (voice_running()) {
        voice_stop();
        voice_start();
      }
    }
    voice_prefs_save(voice_chosen, voice_stored);
    if (theme_index != (int)(TH - THEMES)) app_change_theme(theme_index);
    if (server_changed) {
      ui_set_text(A.server_field, net_base());
      app_set_login_message("Server changed. Sign in again.", false);
    }
    break;
  }
  case 1:
    app_avatar();
    break;
  case 2:
    app_change_password();
    break;
  case 3:
    app_logout();
    break;
  default:
    break;
  }
}

// ---------------------------------------------------------------------------------------
// [SECTION] Avatar
// ---------------------------------------------------------------------------------------

QImage avatar_square(const QImage &src) {
  const int s = std::min(src.width(), src.height());
  if (s <= 0) return QImage();
  QImage out(AVATAR_SIZE, AVATAR_SIZE, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(0, 0, AVATAR_SIZE, AVATAR_SIZE), src,
              QRectF((src.width() - s) / 2.0, (src.height() - s) / 2.0, s, s));
  return out;
}

void app_avatar() {
  const QString path = app_open_panel(true);
  if (path.isEmpty()) return;
  QImageReader reader(path);
  const QImage square = avatar_square(reader.read());
  const QByteArray jpeg = net_jpeg(square);
  if (jpeg.isEmpty()) {
    app_info_alert("Upload Avatar", "That image could not be read.");
    return;
  }
  QJsonObject body;
  dstr(&body, "data_url", "data:image/jpeg;base64," + QString::fromLatin1(jpeg.toBase64()));
  net_api("POST", "/api/profile/avatar", body, [](int status, const QJsonValue &reply) {
    if (status == 200) {
      app_refresh();
      return;
    }
    const QString err = jstr(reply, "error");
    app_info_alert("Upload Avatar", err.isEmpty() ? QString("The server rejected the image.") : err);
  });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Password
// ---------------------------------------------------------------------------------------

void app_change_password() {
  if (!A.signed_in) {
    app_info_alert("Change Password", "Sign in first to change your password.");
    return;
  }
  auto owner = std::make_unique<QWidget>();
  QWidget *acc = owner.get();
  acc->setFixedSize(300, 64);
  QLineEdit *current = field(acc, "current_password", "Current password", true, {0, 36, 300, 24});
  QLineEdit *next = field(acc, "new_password", "New password (min 8 chars)", true, {0, 4, 300, 24});
  const int response = run_alert(
      "Change Password", "Enter your current password and a new password (at least 8 characters).",
      {"Update Password", "Cancel"}, acc);
  const QByteArray cur_bytes = field_bytes(current, PASSWORD_MAX);
  const QByteArray new_bytes = field_bytes(next, PASSWORD_MAX);
  if (response != DIALOG_FIRST) return;
  if (new_bytes.size() < PASSWORD_MIN_BYTES) {
    app_info_alert("Change Password", "New password must be at least 8 characters.");
    return;
  }
  QJsonObject body;
  dstr(&body, "current_password", QString::fromUtf8(cur_bytes));
  dstr(&body, "new_password", QString::fromUtf8(new_bytes));
  net_api("POST", "/api/auth/password", body, [](int status, const QJsonValue &reply) {
    const QString token = jstr(reply, "token");
    if (status == 200 && !token.isEmpty()) {
      net_set_token(token);
      def_set("token", token);
      app_info_alert("Change Password",
                     "Your password has been updated and other sessions were signed out.");
      return;
    }
    const QString err = jstr(reply, "error");
    app_info_alert("Change Password", err.isEmpty() ? QString("Could not change password.") : err);
  });
}
