// The message transcript: render_chat throws the chat column's rows away and lays them out
// again from A.messages, then scrolls to the last message. A row is the author's avatar,
// name and local time, a pin mark, "Delete" on the user's own messages, the quoted reply,
// the text, custom emoji as pictures, and for an attachment a picture box (images) and a
// download line. System messages are one muted line. Main thread.
//
// Every event may rebuild the whole transcript, so the costly parts are measured once:
// wrapped text heights come from ui_wrap_height's cache, name widths from the cache here,
// pictures from the shared image cache.
//
// [SECTION] Text helpers
// [SECTION] Rows
// [SECTION] render_chat
#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/media.h"
#include "net/http.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QFontMetricsF>
#include <QHash>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Byte limits of the composed texts (NUL not counted).
static const int TIME_TEXT_MAX = 39;
static const int TIME_LINE_MAX = 71;
static const int REPLY_LINE_MAX = 199;
static const int DOWNLOAD_LINE_MAX = 199;
static const int EMOJI_PER_MESSAGE = 12;

// ---------------------------------------------------------------------------------------
// [SECTION] Text helpers
// ---------------------------------------------------------------------------------------

// The UTF-8 text cut to at most max bytes without splitting a character.
static QString cut_utf8(const QByteArray &text, int max) {
  if (text.size() <= max) return QString::fromUtf8(text);
  char buf[256];
  str_copy(buf, max + 1 < (int)sizeof buf ? max + 1 : (int)sizeof buf, text.constData());
  return QString::fromUtf8(buf);
}

// "2024-03-05T14:07:09..." read as UTC and shown in local time as "2024-03-05 15:07";
// anything of 18 bytes or fewer is shown as it is.
QString app_format_time(const QByteArray &created_at) {
  if (created_at.size() <= 18) return cut_utf8(created_at, TIME_TEXT_MAX);
  const char *s = created_at.constData();
  // Each field within its calendar range (seconds up to a leap second); a stamp with a
  // field outside it is shown as it is rather than converted.
  struct {
    int at;
    long lo, hi;
  } const FIELDS[6] = {{0, 1, 9999}, {5, 1, 12}, {8, 1, 31}, {11, 0, 23}, {14, 0, 59}, {17, 0, 60}};
  long v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = strtol(s + FIELDS[i].at, nullptr, 10);
    if (v[i] < FIELDS[i].lo || v[i] > FIELDS[i].hi) return cut_utf8(created_at, TIME_TEXT_MAX);
  }
  struct tm t = {};
  t.tm_year = (int)v[0] - 1900;
  t.tm_mon = (int)v[1] - 1;
  t.tm_mday = (int)v[2];
  t.tm_hour = (int)v[3];
  t.tm_min = (int)v[4];
  t.tm_sec = (int)v[5];
  time_t when = timegm(&t);
  struct tm local = {};
  localtime_r(&when, &local);
  char out[TIME_TEXT_MAX + 1];
  snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min);
  return QString::fromLatin1(out);
}

// 1023 B, 1 KB, 1023 KB, 1.5 MB: whole units truncated, one truncated decimal for MB.
QString app_format_size(int64_t s) {
  char out[48];
  if (s >= 1048576)
    snprintf(out, sizeof out, "%ld.%ld MB", (long)(s / 1048576),
             (long)(s % 1048576 * 10 / 1048576));
  else if (s >= 1024)
    snprintf(out, sizeof out, "%ld KB", (long)(s / 1024));
  else
    snprintf(out, sizeof out, "%ld B", (long)s);
  return QString::fromLatin1(out);
}

// Width the bold 14-point name needs, label padding included. Names repeat on every row
// and every rebuild, so each is measured once.
static QHash<QString, double> g_name_w;  // main thread
static const qsizetype NAME_W_MAX = 4096;

static double name_width(const QString &name) {
  auto it = g_name_w.constFind(name);
  if (it != g_name_w.constEnd()) return *it;
  double w = std::ceil(QFontMetricsF(pl_font(14, true)).horizontalAdvance(name)) + 2 * PL_TEXT_PAD;
  if (g_name_w.size() >= NAME_W_MAX) g_name_w.clear();
  g_name_w.insert(name, w);
  return w;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Rows
// ---------------------------------------------------------------------------------------

// A picture that had to be fetched redraws the transcript once it has arrived; several
// arriving in one turn of the event loop share one redraw.
static bool g_redraw_queued;  // main thread

static void redraw_for_picture() {
  if (g_redraw_queued) return;
  g_redraw_queued = true;
  net_post_main([] {
    g_redraw_queued = false;
    render_chat();
  });
}

// Avatar URL by user id for one rebuild: the snapshot lookup is a linear scan.
struct AvatarMemo {
  QHash<int64_t, QString> urls;
  const QString &get(int64_t id) {
    auto it = urls.constFind(id);
    if (it != urls.constEnd()) return *it;
    return *urls.insert(id, jstr(find_user(id), "avatar_url"));
  }
};

// A text longer than a few screenfuls is drawn cut, with a line saying how much was left out,
// so one huge message costs no more to lay out than a page of text.
static const int SHOWN_TEXT_MAX = 8000;  // UTF-16 units

QString app_shown_text(const QString &text) {
  if (text.size() <= SHOWN_TEXT_MAX) return text;
  qsizetype cut = SHOWN_TEXT_MAX;
  if (text[cut - 1].isHighSurrogate()) cut--;
  return text.left(cut) + QString("\n\u2026 (message cut: %1 more characters not shown)")
                              .arg(text.size() - cut);
}

static double system_row(PLView *list, const QJsonValue &m, double y, double W) {
  PLView *l = ui_add(list, ui_label(app_shown_text(jstr(m, "content")), false, TH->muted_text, true, 12,
                                    {60, y, W - 80, 16}));
  double h = ui_wrap_height(l, W - 80);
  ui_set_frame(l, {60, y, W - 80, h});
  return y + h + 10;
}

// The attachment's picture box and download line, from line; returns the row's bottom.
static double attachment_rows(PLView *list, const QJsonValue &att, int64_t index, double line) {
  QString url = jstr(att, "url");
  if (url.isEmpty()) return line;
  if (jstr(att, "mime").startsWith(QLatin1StringView("image/"))) {
    ChatImageSize box = net_chat_image_size(url, 380, 240);
    PLView *frame = ui_view({62, line + 2, box.w, box.h});
    ui_set_bg(frame, TH->panel_bg, 8);
    ui_set_border(frame, TH->raised_bg, 1);
    frame->flags |= PLF_MASKS;
    ui_add(list, frame);
    net_load_chat_image(frame, url, redraw_for_picture, box.w, box.h);
    line += box.h + 8;
  }
  QByteArray text = "Download: " + jstr(att, "name").toUtf8() + " (" +
                    app_format_size(jint(att, "size", 0)).toLatin1() + ")";
  ui_add(list, ui_label(cut_utf8(text, DOWNLOAD_LINE_MAX), false, TH->accent, false, 12,
                        {62, line, 340, 18}));
  ui_add(list, ui_button(QString(), A.controller, "onOpenAttachment:", index, TH->accent,
                         UI_NO_BG, 12, {62, line, 340, 20}, 0));
  return line + 22;
}

static double message_row(PLView *list, const QJsonValue &m, int64_t index, double y,
                          double W, int64_t my_id, AvatarMemo *avatars) {
  QString name = jstr(m, "display_name");
  int64_t user_id = jint(m, "user_id", 0);
  ui_add(list, ui_avatar(name, avatars->get(user_id), 16, y, 36));

  QString when = app_format_time(jstr(m, "created_at").toUtf8());
  if (!jstr(m, "pinned_at").isEmpty())
    when = cut_utf8((when + QLatin1StringView("  [PINNED]")).toUtf8(), TIME_LINE_MAX);
  ui_add(list, ui_label(name, true, TH->text, false, 14, {62, y - 1, 200, 18}));
  double n = name_width(name);
  ui_add(list, ui_label(when, false, TH->muted_text, false, 11, {62 + n + 8, y + 1, 220, 15}));

  if (user_id == my_id)
    ui_add(list, ui_button("Delete", A.controller, "onDeleteMsg:", jint(m, "id", 0),
                           TH->muted_text, TH->raised_bg, 10.5, {W - 68, y - 1, 52, 20}, 2));

  double line = y + 20;
  QJsonValue reply = dict_get(m, "reply_to");
  if (jint(reply, "id", 0) > 0) {
    QByteArray text = "Replying to " + jstr(reply, "display_name").toUtf8() + ": " +
                      jstr(reply, "preview").toUtf8();
    ui_add(list, ui_label(cut_utf8(text, REPLY_LINE_MAX), false, TH->muted_text, false, 11,
                          {62, line, W - 82, 14}));
    line += 17;
  }

  QString content = app_shown_text(jstr(m, "content"));
  int64_t found[EMOJI_PER_MESSAGE];
  int nfound = 0, only = 0;
  if (content.contains(QLatin1Char(':')))
    nfound = app_emoji_scan(content.toUtf8().constData(), found, EMOJI_PER_MESSAGE, &only);

  if (!content.isEmpty() && !only) {
    PLView *l = ui_add(list, ui_label(content, false, TH->text, true, 14, {62, line, W - 82, 16}));
    double h = ui_wrap_height(l, W - 82);
    ui_set_frame(l, {62, line, W - 82, h});
    line += h + 5;
  }
  if (nfound > 0) line = app_emoji_row(list, found, nfound, 62, line, only ? 48 : 24);

  QJsonValue att = dict_get(m, "attachment");
  double bottom = att.isObject() ? attachment_rows(list, att, index, line) : line;
  return y + std::max(44.0, bottom - y) + 10;
}

// ---------------------------------------------------------------------------------------
// [SECTION] render_chat
// ---------------------------------------------------------------------------------------

void render_chat() {
  if (!A.chat_list) return;
  ui_clear(A.chat_list);
  PLRect visible = ui_frame(A.chat_scroll);
  double W = visible.w, H = visible.h;
  double y = 14;
  int64_t my_id = jint(A.me, "id", -1);
  AvatarMemo avatars;

  const QJsonArray &msgs = A.messages;
  for (qsizetype i = 0; i < msgs.size(); i++) {
    QJsonValue m = msgs.at(i);
    if (!m.isObject()) m = QJsonObject();
    if (jbool(m, "is_system"))
      y = system_row(A.chat_list, m, y, W);
    else
      y = message_row(A.chat_list, m, (int64_t)i, y, W, my_id, &avatars);
  }

  ui_set_frame(A.chat_list, {0, 0, W, std::max(y + 8, H)});
  ui_scroll_to_bottom(A.chat_scroll, A.chat_list);
}
