// Composing: sending the composer's text (through the outbox), attaching files and pasted
// pictures (upload with its progress row, then a chat message carrying the server's
// description of it), opening an attachment, and two small services other screens use: the
// file chooser and the file-name-to-MIME-type guess. No message is added to the transcript here; it changes when
// the server's events come back. Main thread.
#include "chat/chat.h"
#include "chat/outbox.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/dialog.h"
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "ui/theme.h"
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

// One chat message to the open conversation, through the outbox; nothing when none is
// open. An undefined attachment leaves the key out.
void app_send_chat(const QString &content, const QJsonValue &attachment) {
  outbox_send(outbox_open_conv(), content, attachment);
}

// Return in the composer or "Send". Spaces alone are a message; an empty field is not.
void app_send() {
  QString text = ui_text(A.composer_field);
  if (text.isEmpty()) return;
  app_send_chat(text, QJsonValue(QJsonValue::Undefined));
  ui_set_text(A.composer_field, "");
  ui_focus(A.composer_field);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Uploads
// ---------------------------------------------------------------------------------------

// Files being uploaded, each with its own row above the composer (its progress and
// "Cancel"). Each is sent, once uploaded, to the conversation that was open when it was
// chosen. The files of one drop go one after another, so their messages keep the drop's
// order; a file chosen with "+ File" starts at once.
struct Upload {
  int64_t id;
  int64_t batch;
  QString path;        // the file, or only its name when the bytes are held in memory
  QString mime;        // in memory: its type
  QByteArray bytes;    // in memory: the bytes (a pasted picture)
  bool in_memory = false;
  OutConv conv;
  bool started = false;
  qint64 sent = 0, total = 0;
  std::shared_ptr<NetCancel> cancel;
};
static QList<Upload> g_uploads;  // main thread
static int64_t g_next_upload = 1;
static PLView *g_up_box;         // the rows' container in the chat pane

static Upload *upload_by_id(int64_t id) {
  for (Upload &u : g_uploads)
    if (u.id == id) return &u;
  return nullptr;
}

static const double UP_ROW_H = 26;

void render_uploads() {
  if (!A.chat_panel) return;
  bool ours = false;
  if (g_up_box)
    for (PLView *c : A.chat_panel->children) ours = ours || c == g_up_box;
  if (!ours) {
    if (g_uploads.isEmpty()) return;
    g_up_box = ui_add(A.chat_panel, ui_view({0, 58, 10, 10}));
  }
  ui_clear(g_up_box);
  const qsizetype n = g_uploads.size();
  const PLRect s = chat_make_room(1, n * UP_ROW_H);
  ui_set_frame(g_up_box, {s.x, s.y - n * UP_ROW_H, s.w, n * UP_ROW_H});
  ui_set_bg(g_up_box, TH->panel_bg, 0);
  ui_set_hidden(g_up_box, n == 0);
  for (qsizetype i = 0; i < n; i++) {
    const Upload &u = g_uploads[i];
    const double y = (double)(n - 1 - i) * UP_ROW_H;  // the first on top
    const int pct = u.total > 0 ? (int)(u.sent * 100 / u.total) : 0;
    const QString name = QFileInfo(u.path).fileName();
    const QString text = u.started ? QString("Uploading %1 \u2014 %2%").arg(name).arg(pct)
                                   : QString("Waiting to upload %1").arg(name);
    ui_add(g_up_box, ui_label(text, false, TH->text, false, 12, {16, y + 5, s.w - 300, 16}));
    PLView *track = ui_add(g_up_box, ui_view({s.w - 272, y + 10, 180, 6}));
    ui_set_bg(track, TH->raised_bg, 3);
    PLView *fill = ui_add(g_up_box, ui_view({s.w - 272, y + 10, 180.0 * pct / 100, 6}));
    ui_set_bg(fill, TH->accent, 3);
    ui_add(g_up_box, ui_button("Cancel", A.controller, "onCancelUpload:", u.id, TH->muted_text,
                               TH->raised_bg, 10.5, {s.w - 76, y + 3, 60, 20}, 2));
  }
}

static void upload_start(int64_t id);

// The next file of the batch, once the one before it has ended.
static void upload_next(int64_t batch) {
  for (const Upload &u : std::as_const(g_uploads))
    if (u.batch == batch) {
      if (!u.started) upload_start(u.id);
      return;
    }
}

static void upload_end(int64_t id) {
  Upload *u = upload_by_id(id);
  if (!u) return;
  const int64_t batch = u->batch;
  g_uploads.removeIf([id](const Upload &x) { return x.id == id; });
  render_uploads();
  upload_next(batch);
}

static void upload_start(int64_t id) {
  Upload *u = upload_by_id(id);
  if (!u) return;
  QByteArray bytes = std::exchange(u->bytes, QByteArray());
  bool ok = u->in_memory;
  if (!ok) {
    QFile f(u->path);
    ok = f.open(QIODevice::ReadOnly);
    if (ok) {
      bytes = f.readAll();
      ok = f.error() == QFileDevice::NoError;
    }
  }
  if (!ok) {
    upload_end(id);
    app_info_alert("Attach File", "That file could not be read.");
    return;
  }
  u->started = true;
  u->total = bytes.size();
  u->cancel = std::make_shared<NetCancel>();
  QByteArray name = QFileInfo(u->path).fileName().toUtf8();
  const QString mime = u->in_memory ? u->mime : QString::fromLatin1(app_guess_mime(name.constData()));
  const OutConv conv = u->conv;
  render_uploads();
  net_upload("/api/upload", QString::fromUtf8(name), mime, bytes,
             [id, conv](int status, const QJsonValue &reply) {
               if (!upload_by_id(id)) return;  // cancelled
               upload_end(id);
               QJsonValue att = dict_get(reply, "attachment");
               if (status == 200 && att.isObject()) {
                 outbox_send(conv, "", att);
                 return;
               }
               QString err = jstr(reply, "error");
               app_info_alert("Upload failed",
                              err.isEmpty() ? QString("The server rejected the file.") : err);
             },
             [id](qint64 sent, qint64 total) {
               Upload *u = upload_by_id(id);
               if (!u) return;
               u->sent = sent;
               u->total = total;
               render_uploads();
             },
             u->cancel);
}

// Files to the open conversation, one after another; nothing when none is open.
void app_upload_files(const QStringList &paths) {
  const OutConv conv = outbox_open_conv();
  if ((conv.channel < 0 && conv.peer < 0) || paths.isEmpty()) return;
  const int64_t batch = g_next_upload;
  for (const QString &p : paths) {
    Upload u;
    u.id = g_next_upload++;
    u.batch = batch;
    u.path = p;
    u.conv = conv;
    g_uploads.append(u);
  }
  render_uploads();
  upload_next(batch);
}

void app_cancel_upload(int64_t id) {
  Upload *u = upload_by_id(id);
  if (!u) return;
  net_cancel(u->cancel);
  upload_end(id);
}

int app_upload_count() { return (int)g_uploads.size(); }

// "+ File": choose, then upload; the reply's attachment goes to the conversation that was
// open when the file was chosen.
void app_attach() {
  QString path = app_open_panel(false);
  if (path.isNull()) return;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    app_info_alert("Attach File", "That file could not be read.");
    return;
  }
  f.close();
  app_upload_files({path});
}

// Bytes already in memory (a pasted picture) to the open conversation, with their own row.
void app_upload_and_send(const QString &name, const QString &mime, const QByteArray &bytes) {
  const OutConv conv = outbox_open_conv();
  if (conv.channel < 0 && conv.peer < 0) return;
  Upload u;
  u.id = g_next_upload++;
  u.batch = u.id;
  u.path = name;
  u.mime = mime;
  u.bytes = bytes;
  u.in_memory = true;
  u.conv = conv;
  g_uploads.append(u);
  render_uploads();
  upload_next(u.batch);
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
