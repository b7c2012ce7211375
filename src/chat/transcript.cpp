// The message transcript: render_chat throws the chat column's rows away and lays them out
// again from A.messages, then scrolls to the last message. A row is the author's avatar,
// name and local time, a pin mark, "Delete" on the user's own messages, the quoted reply,
// the text, custom emoji as pictures, and for an attachment a picture box (images) and a
// download line. System messages are one muted line. Main thread.
//
// Live events go through render_chat_update, which only adds the rows of appended entries
// (and drops those of trimmed ones) when that is all that changed; anything else rebuilds
// the whole transcript, so the costly parts are measured once: wrapped text heights come
// from ui_wrap_height's cache, name widths from the cache here, pictures from the shared
// image cache. Entries are kept as msg_kept makes them: a huge text costs a screenful.
//
// [SECTION] Text helpers
// [SECTION] Rows
// [SECTION] render_chat
#include "chat/outbox.h"
#include "chat/unread.h"
#include "core/json.h"
#include "chat/chat.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/media.h"
#include "net/http.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "platform/view.h"

#include <QFontMetricsF>
#include <QHash>
#include <cstring>
#include <vector>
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

// A picture whose size was not known when its box was laid out redraws the transcript once
// the size is known (or once it turned out to be no picture); several in one turn of the
// event loop share one redraw.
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

// Where a text of more than max UTF-16 units is cut: never inside a surrogate pair.
static qsizetype cut_point(const QString &text, qsizetype max) {
  if (text.size() <= max) return text.size();
  return text[max - 1].isHighSurrogate() ? max - 1 : max;
}

static QString cut_mark(qsizetype left_out) {
  return QString("\n\u2026 (message cut: %1 more characters not shown)").arg(left_out);
}

QString app_shown_text(const QString &text) {
  qsizetype cut = cut_point(text, SHOWN_TEXT_MAX);
  if (cut == text.size()) return text;
  return text.left(cut) + cut_mark(text.size() - cut);
}

// A message's text as drawn: a text kept cut (msg_kept) gets its mark back.
static QString shown_content(const QJsonValue &m) {
  int64_t left_out = jint(m, "content_cut", 0);
  if (left_out > 0) return jstr(m, "content") + cut_mark(left_out);
  return app_shown_text(jstr(m, "content"));
}

// Texts of a kept message other than the content and URLs: names, times, previews, file
// names and types. Longer ones are nonsense from a server and are kept cut.
static const qsizetype KEPT_TEXT_MAX = 1024;   // UTF-16 units
static const qsizetype KEPT_URL_MAX = 65536;  // longer URLs are dropped: they lead nowhere

// The object's texts as kept (one level of inner objects); false when none needs cutting.
// Each text is read once (reading a huge one is its costly part). A cut object is made
// afresh: editing a copy would keep the long text's bytes in its storage.
static bool kept_object(const QJsonObject &in, bool top, QJsonObject *out) {
  bool cut = top && in.contains("content_cut");  // only this client sets it
  std::vector<std::pair<QString, QJsonValue>> members;
  members.reserve((size_t)in.size() + 1);
  for (auto it = in.begin(); it != in.end(); ++it) {
    QString key = it.key();
    QJsonValue v = it.value();
    if (v.isObject() && top) {
      QJsonObject inner;
      if (kept_object(v.toObject(), false, &inner)) {
        v = inner;
        cut = true;
      }
    } else if (v.isString()) {
      QString text = v.toString();
      if (top && key == QLatin1StringView("content")) {
        qsizetype at = cut_point(text, SHOWN_TEXT_MAX);
        if (at < text.size()) {
          members.push_back({"content_cut", (qint64)(text.size() - at)});
          v = text.left(at);
          cut = true;
        }
      } else if (key == QLatin1StringView("url")) {
        if (text.size() > KEPT_URL_MAX) {
          v = QString();
          cut = true;
        }
      } else if (text.size() > KEPT_TEXT_MAX) {
        v = text.left(cut_point(text, KEPT_TEXT_MAX));
        cut = true;
      }
    }
    if (!(top && key == QLatin1StringView("content_cut"))) members.push_back({key, v});
  }
  if (cut)
    for (const auto &[key, v] : members) out->insert(key, v);
  return cut;
}

// Whether kept_object could cut anything: a text longer than the shortest limit, or a
// content_cut from elsewhere. Nearly every message has neither, and telling so costs one
// look at each text, with no copy of the keys or the object.
static bool kept_may_cut(const QJsonObject &in, bool top) {
  static_assert(KEPT_TEXT_MAX <= SHOWN_TEXT_MAX && KEPT_TEXT_MAX <= KEPT_URL_MAX);
  if (top && in.contains(QLatin1StringView("content_cut"))) return true;
  for (auto it = in.constBegin(); it != in.constEnd(); ++it) {
    const QJsonValueConstRef v = it.value();
    if (v.isString() ? v.toString().size() > KEPT_TEXT_MAX
                     : top && v.isObject() && kept_may_cut(v.toObject(), false))
      return true;
  }
  return false;
}

QJsonValue msg_kept(const QJsonValue &m) {
  if (!m.isObject()) return m;
  const QJsonObject in = m.toObject();
  if (!kept_may_cut(in, true)) return m;
  QJsonObject out;
  return kept_object(in, true, &out) ? QJsonValue(out) : m;
}

static double system_row(PLView *list, const QJsonValue &m, double y, double W) {
  PLView *l = ui_add(list, ui_label(shown_content(m), false, TH->muted_text, true, 12,
                                    {60, y, W - 80, 16}));
  ui_set_row_start(l);
  double h = ui_wrap_height(l, W - 80);
  ui_set_frame(l, {60, y, W - 80, h});
  return y + h + 10;
}

// The attachment's picture box and download line, from line; returns the row's bottom. The
// click area is tagged with the message's id: indexes shift with every deletion or trim,
// and a click can come before the redraw that would follow them.
static double attachment_rows(PLView *list, const QJsonValue &att, int64_t msg_id, double line) {
  QString url = jstr(att, "url");
  if (url.isEmpty()) return line;
  ChatImageSize box = net_chat_image_size(url, 380, 240);
  if (jstr(att, "mime").startsWith(QLatin1StringView("image/")) && !box.failed) {
    PLView *frame = ui_view({62, line + 2, box.w, box.h});
    ui_set_bg(frame, TH->panel_bg, 8);
    ui_set_border(frame, TH->raised_bg, 1);
    frame->flags |= PLF_MASKS;
    ui_add(list, frame);
    ui_load_chat_image(frame, url, redraw_for_picture, box.w, box.h);
    line += box.h + 8;
  }
  QByteArray text = "Download: " + jstr(att, "name").toUtf8() + " (" +
                    app_format_size(jint(att, "size", 0)).toLatin1() + ")";
  ui_add(list, ui_label(cut_utf8(text, DOWNLOAD_LINE_MAX), false, TH->accent, false, 12,
                        {62, line, 340, 18}));
  ui_add(list, ui_button(QString(), A.controller, "onOpenAttachment:", msg_id, TH->accent,
                         UI_NO_BG, 12, {62, line, 340, 20}, 0));
  return line + 22;
}

// "New messages" across the transcript above the first unread message; returns the y
// below it.
static double divider_row(PLView *list, double y, double W) {
  PLView *line = ui_add(list, ui_view({16, y + 8, W - 140, 1}));
  ui_set_bg(line, TH->accent, 0);
  ui_set_row_start(line);
  ui_add(list, ui_label("New messages", true, TH->accent, false, 11, {W - 118, y, 102, 16}));
  return y + 24;
}

static double message_row(PLView *list, const QJsonValue &m, double y, double W,
                          int64_t my_id, AvatarMemo *avatars) {
  QString name = jstr(m, "display_name");
  int64_t user_id = jint(m, "user_id", 0);
  // A message naming the user stands on a raised band with an accent bar; both are sized
  // once the row's height is known.
  PLView *band = nullptr, *bar = nullptr;
  if (msg_mentions_me(m)) {
    band = ui_add(list, ui_view({8, y - 5, W - 16, 0}));
    ui_set_bg(band, TH->raised_bg, 6);
    ui_set_row_start(band);
    bar = ui_add(list, ui_view({8, y - 5, 3, 0}));
    ui_set_bg(bar, TH->accent, 1.5);
  }
  PLView *avatar = ui_add(list, ui_avatar(name, avatars->get(user_id), 16, y, 36));
  if (!band) ui_set_row_start(avatar);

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
    QByteArray text = "Replying to " + jstr(reply, "display_name").left(REPLY_LINE_MAX).toUtf8() +
                      ": " + jstr(reply, "preview").left(REPLY_LINE_MAX).toUtf8();
    ui_add(list, ui_label(cut_utf8(text, REPLY_LINE_MAX), false, TH->muted_text, false, 11,
                          {62, line, W - 82, 14}));
    line += 17;
  }

  QString content = shown_content(m);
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
  double bottom = att.isObject() ? attachment_rows(list, att, jint(m, "id", -1), line) : line;
  const double h = std::max(44.0, bottom - y);
  if (band) {
    ui_set_frame(band, {8, y - 5, W - 16, h + 6});
    ui_set_frame(bar, {8, y - 5, 3, h + 6});
  }
  return y + h + 10;
}

// ---------------------------------------------------------------------------------------
// [SECTION] render_chat
// ---------------------------------------------------------------------------------------

// What the transcript was last built from, row by row: the entry (sharing its data with
// A.messages, so comparing the two is one pointer check), where its row starts and how
// many elements of the list it made. Lets render_chat_update add rows for appended entries
// and drop the rows of trimmed ones instead of building everything again.
struct DrawnRow {
  QJsonValue entry;
  double y;
  size_t elements;
};
static std::vector<DrawnRow> g_drawn;  // main thread
static struct {
  PLView *list;
  const Theme *theme;
  double width;
  int64_t my_id;
  double bottom;    // y after the last row
  size_t elements;  // the list's children, all made by the drawn rows
} g_drawn_for;      // main thread

// Adds the rows of A.messages from index `from` on, starting at g_drawn_for.bottom.
static void add_rows(qsizetype from, double W) {
  int64_t my_id = g_drawn_for.my_id;
  AvatarMemo avatars;
  double y = g_drawn_for.bottom;
  const QJsonArray &msgs = A.messages;
  const int64_t divider = unread_divider_id();
  for (qsizetype i = from; i < msgs.size(); i++) {
    QJsonValue entry = msgs.at(i), m = entry.isObject() ? entry : QJsonValue(QJsonObject());
    size_t before = A.chat_list->children.size();
    double top = y;
    if (divider >= 0 && jint(m, "id", -1) == divider) y = divider_row(A.chat_list, y, W);
    if (jbool(m, "is_system"))
      y = system_row(A.chat_list, m, y, W);
    else
      y = message_row(A.chat_list, m, y, W, my_id, &avatars);
    g_drawn.push_back({entry, top, A.chat_list->children.size() - before});
  }
  g_drawn_for.bottom = y;
  g_drawn_for.elements = A.chat_list->children.size();
}

// The open conversation's messages still in the outbox, after its messages: dimmed, with
// "Sending…", or "Not sent" with Retry and Delete. They are not counted among the drawn
// rows, so the next update after they were drawn builds the transcript again.
static double pending_rows(double y, double W) {
  const QList<const OutItem *> items = outbox_open_items();
  if (items.isEmpty()) return y;
  const QString name = jstr(A.me, "display_name");
  const QString avatar = jstr(find_user(jint(A.me, "id", -1)), "avatar_url");
  for (const OutItem *it : items) {
    PLView *av = ui_add(A.chat_list, ui_avatar(name, avatar, 16, y, 36));
    ui_set_row_start(av);
    ui_add(A.chat_list, ui_label(name, true, TH->muted_text, false, 14, {62, y - 1, 200, 18}));
    const bool failed = it->state == OUT_FAILED;
    ui_add(A.chat_list, ui_label(failed ? QString("Not sent") : QString("Sending\u2026"), failed,
                                 failed ? TH->accent : TH->muted_text, false, 11,
                                 {62 + name_width(name) + 8, y + 1, 120, 15}));
    if (failed) {
      ui_add(A.chat_list, ui_button("Retry", A.controller, "onRetryPending:", it->local_id,
                                    TH->muted_text, TH->raised_bg, 10.5, {W - 128, y - 1, 52, 20}, 2));
      ui_add(A.chat_list, ui_button("Delete", A.controller, "onDeletePending:", it->local_id,
                                    TH->muted_text, TH->raised_bg, 10.5, {W - 68, y - 1, 52, 20}, 2));
    }
    double line = y + 20;
    const QString text = app_shown_text(it->content);
    if (!text.isEmpty()) {
      PLView *l = ui_add(A.chat_list, ui_label(text, false, TH->muted_text, true, 14,
                                               {62, line, W - 82, 16}));
      double h = ui_wrap_height(l, W - 82);
      ui_set_frame(l, {62, line, W - 82, h});
      line += h + 5;
    }
    if (it->attachment.isObject()) {
      QByteArray t = "Attachment: " + jstr(it->attachment, "name").toUtf8();
      ui_add(A.chat_list, ui_label(cut_utf8(t, DOWNLOAD_LINE_MAX), false, TH->muted_text, false,
                                   12, {62, line, 340, 18}));
      line += 22;
    }
    y += std::max(44.0, line - y) + 10;
  }
  return y;
}

int64_t g_chat_anchor = -1;

double transcript_row_y(int64_t message_id) {
  for (const DrawnRow &r : g_drawn)
    if (jint(r.entry, "id", -1) == message_id) return r.y;
  return -1;
}

static void finish(double W, double H) {
  const double bottom = pending_rows(g_drawn_for.bottom, W);
  ui_set_frame(A.chat_list, {0, 0, W, std::max(bottom + 8, H)});
  const double anchor = g_chat_anchor >= 0 ? transcript_row_y(g_chat_anchor) : -1;
  if (anchor >= 0) ui_scroll_to_y(A.chat_scroll, A.chat_list, anchor - 8);
  else ui_scroll_to_bottom(A.chat_scroll, A.chat_list);
}

void render_chat() {
  g_drawn.clear();
  if (!A.chat_list) return;
  ui_clear(A.chat_list);
  PLRect visible = ui_frame(A.chat_scroll);
  g_drawn_for = {A.chat_list, TH, visible.w, jint(A.me, "id", -1), 14, 0};
  add_rows(0, visible.w);
  finish(visible.w, visible.h);
}

// The number of leading drawn rows whose entries are no longer in A.messages, when the
// rest of the drawn rows are A.messages' first entries, unchanged; -1 otherwise.
static qsizetype trimmed_rows() {
  if (A.messages.isEmpty()) return -1;
  QJsonValue first = A.messages.at(0);
  size_t skip = 0;
  while (skip < g_drawn.size() && !(g_drawn[skip].entry == first)) skip++;
  size_t kept = g_drawn.size() - skip;
  if (skip == g_drawn.size() || (qsizetype)kept > A.messages.size()) return -1;
  for (size_t k = 1; k < kept; k++)
    if (!(g_drawn[skip + k].entry == A.messages.at((qsizetype)k))) return -1;
  return (qsizetype)skip;
}

// The oldest `rows` rows go; the rest move up by their height.
static void drop_leading_rows(size_t rows) {
  size_t elements = 0;
  for (size_t r = 0; r < rows; r++) elements += g_drawn[r].elements;
  double dy = (rows < g_drawn.size() ? g_drawn[rows].y : g_drawn_for.bottom) - 14;
  std::vector<PLView *> gone(A.chat_list->children.begin(),
                             A.chat_list->children.begin() + (ptrdiff_t)elements);
  for (PLView *v : gone) pl_remove(v);
  // Moved in place and repainted once: only the origins change, so nothing is resized.
  for (PLView *v : A.chat_list->children) v->y -= dy;
  pl_invalidate(A.chat_list);
  g_drawn.erase(g_drawn.begin(), g_drawn.begin() + (ptrdiff_t)rows);
  for (DrawnRow &r : g_drawn) r.y -= dy;
  g_drawn_for.bottom -= dy;
}

// Brings the transcript up to date with A.messages: when entries were only appended at the
// end (and perhaps trimmed at the start) since the last build at this width, only their
// rows are added (and the trimmed ones dropped); anything else rebuilds it all.
void render_chat_update() {
  if (!A.chat_list) return;
  PLRect visible = ui_frame(A.chat_scroll);
  qsizetype trimmed = -1;
  if (g_drawn_for.list == A.chat_list && g_drawn_for.theme == TH &&
      g_drawn_for.width == visible.w && g_drawn_for.my_id == jint(A.me, "id", -1) &&
      g_drawn_for.elements == A.chat_list->children.size() && !g_drawn.empty())
    trimmed = trimmed_rows();
  if (trimmed < 0) return render_chat();
  if (trimmed > 0) drop_leading_rows((size_t)trimmed);
  add_rows((qsizetype)g_drawn.size(), visible.w);
  finish(visible.w, visible.h);
}
