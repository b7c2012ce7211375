// Custom emoji upload: choose a picture, see it, optionally let the server cut out its
// background, confirm the shortcode proposed from the file name, and send the picture as a
// data URL. The server announces the new list; a refresh brings it here as well. Main
// thread; removal replies may arrive while the dialog is up and update it in place.
//
// [SECTION] Shortcodes
// [SECTION] Dialog parts
// [SECTION] Background removal
// [SECTION] Upload
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "platform/host.h"
#include "session/session.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>

QString g_up_url;      // main thread
PLView *g_up_status;   // main thread: borrowed while the dialog is up
PLView *g_up_preview;  // main thread: borrowed while the dialog is up

static const uint32_t ERROR_RGB = 0xff6b6b;
static const char TITLE[] = "Custom Emoji";
static const int REMOVE_BG_TOLERANCE = 32;

// ---------------------------------------------------------------------------------------
// [SECTION] Shortcodes
// ---------------------------------------------------------------------------------------

static bool code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

QByteArray app_emoji_propose(const QByteArray &file_name) {
  qsizetype dot = file_name.lastIndexOf('.');
  const QByteArray stem = dot >= 0 ? file_name.left(dot) : file_name;
  QByteArray out;
  for (char c : stem) {
    if (out.size() >= SHORTCODE_MAX) break;
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    if (code_byte(c))
      out += c;
    else if (c == ' ' || c == '-')
      out += '_';
    // every other byte (non-ASCII included) is dropped
  }
  return out.size() < 2 ? QByteArray("emoji") : out;
}

QByteArray app_emoji_shortcode(const QByteArray &typed) {
  if (typed.size() < 2 || typed.size() > SHORTCODE_MAX) return QByteArray();
  QByteArray out = typed;
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    if (!code_byte(c)) return QByteArray();
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Dialog parts
// ---------------------------------------------------------------------------------------

static void set_status(const QString &text, bool error) {
  if (!g_up_status) return;
  ui_set_text(g_up_status, text);
  ui_set_text_color(g_up_status, error ? ERROR_RGB : TH->muted_text);
}

// The picture of the data URL, fitted into the preview box; nothing changes when the URL
// holds no picture.
static void show_preview(const QString &data_url) {
  if (!g_up_preview) return;
  qsizetype comma = data_url.indexOf(',');
  if (comma < 0) return;
  auto bytes = QByteArray::fromBase64Encoding(data_url.mid(comma + 1).toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return;
  QImage img;
  if (!img.loadFromData(*bytes) || img.isNull()) return;
  ui_clear(g_up_preview);
  attach_image_rect(g_up_preview, img, 104, 104);
  if (!g_up_preview->children.empty()) ui_set_frame(g_up_preview->children.back(), {4, 4, 104, 104});
}

// ---------------------------------------------------------------------------------------
// [SECTION] Background removal
// ---------------------------------------------------------------------------------------

void app_emoji_remove_bg() {
  if (g_up_url.isEmpty()) return;
  set_status("Removing background...", false);
  QJsonObject body;
  dstr(&body, "data_url", g_up_url);
  body.insert("tolerance", REMOVE_BG_TOLERANCE);
  net_api("POST", "/api/emojis/remove-bg", body, [](int status, const QJsonValue &reply) {
    QJsonValue url = dict_get(reply, "data_url");
    if (status == 200 && url.isString()) {
      g_up_url = url.toString();  // also when the dialog has closed meanwhile
      show_preview(g_up_url);
      set_status("Background removed.", false);
      return;
    }
    QString error = jstr(reply, "error");
    set_status(error.isEmpty() ? QString("Background removal failed.") : error, true);
  });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Upload
// ---------------------------------------------------------------------------------------

static void upload_reply(int status, const QJsonValue &reply) {
  if (status == 200 || status == 201) {
    app_refresh();
    return;
  }
  QString error = jstr(reply, "error");
  app_info_alert(TITLE, error.isEmpty() ? QString("The server rejected the emoji.") : error);
}

void app_emoji_upload() {
  if (app_emoji_picker_shown()) g_pop->hide();
  QString path = app_open_panel(true);
  if (path.isNull()) return;
  QFile f(path);
  QByteArray bytes;
  if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
  if (!f.isOpen() || f.error() != QFileDevice::NoError) {
    app_info_alert(TITLE, "That image could not be read.");
    return;
  }
  const QByteArray file_name = QFileInfo(path).fileName().toUtf8();
  g_up_url = QString("data:%1;base64,").arg(QString::fromLatin1(app_guess_mime(file_name.constData()))) +
             QString::fromLatin1(bytes.toBase64());

  // The accessory: preview box, shortcode field over its top, the removal button and the
  // status line, on a 320 x 124 tree of its own.
  auto *acc = new PLHost(nullptr);
  acc->setFixedSize(320, 124);
  PLView *root = acc->root();
  g_up_preview = ui_add(root, ui_view({0, 0, 112, 112}));
  ui_set_bg(g_up_preview, 0x9aa0a8, 8);
  PLView *field = ui_add(root, ui_field("shortcode", false, {0, 98, 320, 24}));
  ui_set_text(field, QString::fromUtf8(app_emoji_propose(file_name)));
  if (field && field->native) field->native->setObjectName("shortcode");
  ui_add(root, ui_button("Remove Background", A.controller, "onEmojiRemoveBg:", 0,
                         TH->accent_text, TH->accent, 13, {124, 56, 196, 30}, 2));
  g_up_status = ui_add(root, ui_label("", false, TH->muted_text, true, 11, {124, 8, 196, 40}));
  pl_sync_natives();

  show_preview(g_up_url);
  int response = run_alert("New Custom Emoji",
                           "Pick a shortcode (letters, digits, underscore). Use Remove "
                           "Background to cut out the subject.",
                           {"Upload", "Cancel"}, acc);
  char typed[64];
  QByteArray text = ui_text(field).toUtf8();
  str_copy(typed, sizeof typed, text.constData());
  const QString data_url = g_up_url;  // the processed picture if a removal has finished
  g_up_preview = nullptr;
  g_up_status = nullptr;
  delete acc;
  if (response != DIALOG_FIRST) return;

  QByteArray name = app_emoji_shortcode(QByteArray(typed));
  if (name.isEmpty()) {
    app_info_alert(TITLE,
                   "The shortcode must be 2 to 32 characters: lowercase letters, digits or "
                   "underscore.");
    return;
  }
  QJsonObject body;
  dstr(&body, "name", QString::fromLatin1(name));
  dstr(&body, "data_url", data_url);
  net_api("POST", "/api/emojis", body, upload_reply);
}
