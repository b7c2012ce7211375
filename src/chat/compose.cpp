// Composing: sending the composer's text, attaching a file (upload, then a chat message
// carrying the server's description of it), opening an attachment, and two small services
// other screens use: the file chooser and the file-name-to-MIME-type guess. Nothing is
// added to the transcript here; it changes when the server's events come back. Main thread.
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/dialog.h"
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "ui/toolkit.h"
#include "platform/keys.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>
#include <cstring>

// ---------------------------------------------------------------------------------------
// [SECTION] MIME types
// ---------------------------------------------------------------------------------------

struct MimeRow {
  const char *suffix;
  const char *type;
};

// Compared exactly (case matters), in this order.
static const MimeRow MIME_TYPES[] = {
    {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},        {".webp", "image/webp"},      {".pdf", "application/pdf"},
    {".txt", "text/plain"},       {".mp4", "video/mp4"},        {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},        {".zip", "application/zip"},  {".json", "application/json"},
};
static const char MIME_DEFAULT[] = "application/octet-stream";

const char *app_guess_mime(const char *name) {
  const char *dot = name ? strrchr(name, '.') : nullptr;
  if (!dot) return MIME_DEFAULT;
  for (const MimeRow &r : MIME_TYPES)
    if (strcmp(dot, r.suffix) == 0) return r.type;
  return MIME_DEFAULT;
}

// ---------------------------------------------------------------------------------------
// [SECTION] File chooser
// ---------------------------------------------------------------------------------------

// Test seam: when set, the next open panel is not shown and returns this path instead
// (an empty text stands for "Cancel").
static QString g_panel_answer;  // main thread
static bool g_panel_answer_set;

void app_open_panel_answer_next(const QString &path) {
  g_panel_answer = path;
  g_panel_answer_set = true;
}

// The chosen file's path, or a null text when the user cancelled.
QString app_open_panel(bool images_only) {
  if (g_panel_answer_set) {
    g_panel_answer_set = false;
    return g_panel_answer.isEmpty() ? QString() : g_panel_answer;
  }
  QFileDialog dlg(A.window);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  if (images_only)
    dlg.setNameFilter("Images (*.png *.jpg *.jpeg *.gif *.heic *.tiff *.bmp)");
  if (dlg.exec() != QDialog::Accepted) return QString();
  QStringList chosen = dlg.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Sending
// ---------------------------------------------------------------------------------------

// One chat message to the open conversation; nothing when none is open. An undefined
// attachment leaves the key out.
void app_send_chat(const QString &content, const QJsonValue &attachment) {
  if (A.cur_channel_id < 0 && A.cur_dm_peer_id < 0) return;
  QJsonObject o;
  dstr(&o, "type", "chat_send");
  dstr(&o, "content", content.isNull() ? QString("") : content);
  if (A.cur_dm_peer_id >= 0)
    o.insert("dm_peer_id", (qint64)A.cur_dm_peer_id);
  else
    o.insert("channel_id", (qint64)A.cur_channel_id);
  if (attachment.isObject()) o.insert("attachment", attachment);
  net_ws_send_json(o);
}

// Return in the composer or "Send". Spaces alone are a message; an empty field is not.
void app_send() {
  QString text = ui_text(A.composer_field);
  if (text.isEmpty()) return;
  app_send_chat(text, QJsonValue(QJsonValue::Undefined));
  ui_set_text(A.composer_field, "");
  ui_focus(A.composer_field);
}

// "+ File": choose, read, upload; the reply's attachment goes to whichever conversation
// is open when the reply arrives.
void app_attach() {
  QString path = app_open_panel(false);
  if (path.isNull()) return;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    app_info_alert("Attach File", "That file could not be read.");
    return;
  }
  QByteArray bytes = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    app_info_alert("Attach File", "That file could not be read.");
    return;
  }
  QByteArray name = QFileInfo(path).fileName().toUtf8();
  const char *mime = app_guess_mime(name.constData());
  app_upload_and_send(QString::fromUtf8(name), QString::fromLatin1(mime), bytes);
}

// The upload of a file already in memory, then the chat message that carries it.
void app_upload_and_send(const QString &name, const QString &mime, const QByteArray &bytes) {
  net_upload("/api/upload", name, mime, bytes,
             [](int status, const QJsonValue &reply) {
               QJsonValue att = dict_get(reply, "attachment");
               if (status == 200 && att.isObject()) {
                 app_send_chat("", att);
                 return;
               }
               QString err = jstr(reply, "error");
               app_info_alert("Upload failed",
                              err.isEmpty() ? QString("The server rejected the file.") : err);
             });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Pasting a picture
// ---------------------------------------------------------------------------------------

static const int PREVIEW_W = 360, PREVIEW_H = 240;

// Ctrl+V in the composer with a picture on the clipboard: a preview asks "Send image?" and
// Send uploads it as PNG; text on the clipboard is pasted as always.
bool app_paste_image() {
  const QMimeData *data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasImage()) return false;
  const QImage img = qvariant_cast<QImage>(data->imageData());
  if (img.isNull()) return false;
  app_send_image(img);
  return true;
}

bool app_send_image(const QImage &img) {
  QLabel preview;
  const QSize shown = img.size().boundedTo(QSize(PREVIEW_W, PREVIEW_H));
  preview.setPixmap(QPixmap::fromImage(
      img.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  preview.setAlignment(Qt::AlignCenter);
  preview.setAccessibleName(QString("Image, %1 by %2 pixels").arg(img.width()).arg(img.height()));
  const int answer = run_alert("Paste Image", "Send image?", {"Send", "Cancel"}, &preview);
  preview.setParent(nullptr);
  if (answer != DIALOG_FIRST) return false;
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!img.save(&out, "PNG")) {
    app_info_alert("Paste Image", "That image could not be read.");
    return false;
  }
  app_upload_and_send("pasted-image.png", "image/png", png);
  return true;
}

// The composer's own keys: Ctrl+V of a picture.
void app_composer_keys(QWidget *composer) {
  pl_on_key(composer, [](QKeyEvent *e) {
    return e->matches(QKeySequence::Paste) && app_paste_image();
  });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Opening attachments
// ---------------------------------------------------------------------------------------

// Hands a URL to the desktop; tests replace it.
bool (*g_open_url)(const QUrl &url) = QDesktopServices::openUrl;

// Opens the attachment URL outside the client. A relative path is joined to the server's
// base URL; only http and https leave the client, so a message cannot make the desktop
// run a file: or javascript: URL. Returns whether the URL was handed on.
bool app_open_url(const QString &url_text) {
  // A text naming a scheme of its own is not a path on the server.
  QString own = QUrl(url_text).scheme().toLower();
  if (!own.isEmpty() && own != "http" && own != "https") return false;
  QUrl url = net_abs_url(url_text);
  if (!url.isValid()) return false;
  QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") return false;
  g_open_url(url);
  return true;
}

// The attachment click area; tag = the message's id. A message no longer in the transcript
// (deleted or trimmed since the row was drawn) opens nothing.
void app_open_attachment(int64_t msg_id) {
  for (const QJsonValue &m : std::as_const(A.messages)) {
    if (!json_is_number(dict_get(m, "id")) || jint(m, "id", -1) != msg_id) continue;
    QJsonValue att = dict_get(m, "attachment");
    if (att.isObject()) app_open_url(jstr(att, "url"));
    return;
  }
}
