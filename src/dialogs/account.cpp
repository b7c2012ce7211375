// The user's own settings and account: the settings dialog (theme, call ringing on this
// computer, server URL, the microphone and speakers), the avatar upload and the password
// change. Modal dialogs on the main thread; nothing is kept between openings.
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "chat/chat.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "net/media.h"
#include "session/session.h"
#include "store/store.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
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
#include <QWidget>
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
// [SECTION] Settings dialog
// ---------------------------------------------------------------------------------------

void app_prefs() {
  // The account block (320 x 142) with the audio devices and the message store below it.
  const double keep_h = 26, audio_h = 96 + keep_h;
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
  caption(acc, "MICROPHONE", keep_h + 74);
  QComboBox *mic = popup(acc, "input_device", keep_h + 46);
  fill_devices(mic, true);
  caption(acc, "SPEAKERS", keep_h + 28);
  QComboBox *speakers = popup(acc, "output_device", keep_h);
  fill_devices(speakers, false);
  auto *keep = new QCheckBox("Keep messages on this computer");
  keep->setObjectName("keep_messages");
  keep->setChecked(store_keep());
  place(keep, acc, 0, 0, 320, 22);

  const int response = run_alert(
      "Parlane User Settings",
      "Choose your theme, call ringing preference for this computer, or manage your account.",
      {"Save", "Upload Avatar...", "Change Password...", "Log Out", "Cancel"}, acc);
  const QByteArray new_url = field_bytes(url, PREFS_URL_MAX);
  const int theme_index = theme->currentData().toInt();
  const bool ring_on = ring->currentIndex() == 0;
  const QString mic_name = mic->currentData().toString();
  const QString speakers_name = speakers->currentData().toString();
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
