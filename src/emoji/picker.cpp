// The emoji picker: a popup anchored on the composer's "Emoji" button with a category
// pop-up, a search field and a grid of 38-point cells (the server's custom emoji, then the
// Unicode catalogue or its 72 stand-ins). Picking a cell inserts it into the composer at
// the caret and leaves the picker open. Main thread.
//
// [SECTION] Popup
// [SECTION] Grid
// [SECTION] Picking
#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "platform/host.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <cstring>

const char *const EMOJI_CATEGORIES[EMOJI_CATEGORY_COUNT] = {
    "All",         "Custom",          "Smileys & Emotion", "People & Body",
    "Animals & Nature", "Food & Drink", "Travel & Places", "Activities",
    "Objects",     "Symbols",         "Flags",
};

QPointer<QWidget> g_pop;        // main thread: owned; replaced at each opening
PLView *g_pop_sv;               // main thread: borrowed from the popup's tree
PLView *g_pop_search;           // main thread: borrowed
PLView *g_pop_cat;              // main thread: borrowed
static PLView *g_pop_doc;       // main thread: the scroll view's document (borrowed)

static const double POP_W = 328, POP_H = 410;
static const double CELL = 38;
static const int PER_ROW = 8;

// ---------------------------------------------------------------------------------------
// [SECTION] Popup
// ---------------------------------------------------------------------------------------

bool app_emoji_picker_shown() { return g_pop && g_pop->isVisible(); }

// Above the button, centred on it, kept on the screen; below it when there is no room.
static void place_popup(QWidget *pop) {
  if (!A.emoji_button || !A.window) return;
  PLHost *host = pl_host_of(A.emoji_button);
  if (!host) return;
  PLRect r = pl_window_rect(A.emoji_button);
  QPoint top_left = host->mapToGlobal(QPoint(qRound(r.x), qRound(r.y)));
  int x = top_left.x() + qRound(r.w / 2 - POP_W / 2);
  int y = top_left.y() - (int)POP_H - 4;
  QScreen *screen = host->screen() ? host->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    QRect avail = screen->availableGeometry();
    if (y < avail.top()) y = top_left.y() + qRound(r.h) + 4;
    x = std::clamp(x, avail.left(), std::max(avail.left(), avail.right() - (int)POP_W));
  }
  pop->move(x, y);
}

static PLView *add_label(PLView *parent, const char *text, bool bold, uint32_t rgb,
                         double size, PLRect frame) {
  return ui_add(parent, ui_label(text, bold, rgb, false, size, frame));
}

void app_emoji_toggle_picker() {
  if (app_emoji_picker_shown()) {
    g_pop->hide();
    return;
  }
  app_emoji_fetch_catalog();  // sends nothing when it was asked for already

  // A new popup each time: it opens with an empty search and "All".
  delete g_pop;
  g_pop_sv = g_pop_search = g_pop_cat = g_pop_doc = nullptr;
  g_pop = new QWidget(A.window, Qt::Popup);
  g_pop->setAttribute(Qt::WA_NoMouseReplay);  // the click that closes it is not a new click
  g_pop->setFixedSize((int)POP_W, (int)POP_H);
  auto *esc = new QShortcut(QKeySequence(Qt::Key_Escape), g_pop);
  QObject::connect(esc, &QShortcut::activated, g_pop, [] { g_pop->hide(); });
  auto *host = new PLHost(g_pop);
  host->setGeometry(0, 0, (int)POP_W, (int)POP_H);
  PLView *root = host->root();
  ui_set_bg(root, TH->panel_bg, 0);

  // The header: the heading and "Upload Custom" share the row up to the right margin. The
  // button starts at 206 where the heading fits before it; a heading the face draws wider
  // takes what it needs, and the button keeps at least what its own title needs.
  const char *heading = "Emojis (1,923 Unicode + Custom)";
  const char *upload = "Upload Custom";
  const double right = 316;
  const double head_w = std::ceil(QFontMetricsF(pl_font(13, true)).horizontalAdvance(heading)) +
                        2 * PL_TEXT_PAD;
  const double upload_w = std::ceil(QFontMetricsF(pl_font(11, true)).horizontalAdvance(upload)) +
                          2 * PL_TEXT_PAD;
  const double upload_x = std::max(206.0, std::min(12 + head_w, right - upload_w));
  add_label(root, heading, true, TH->text, 13, {12, 378, upload_x - 12, 20});
  ui_add(root, ui_button(upload, A.controller, "onEmojiUpload:", 0, TH->accent_text, TH->accent,
                         11, {upload_x, 376, right - upload_x, 24}, 2));
  g_pop_cat = ui_add(root, ui_popup(A.controller, "onEmojiFilter:", {12, 346, 140, 24}));
  for (int i = 0; i < EMOJI_CATEGORY_COUNT; i++) ui_popup_add(g_pop_cat, EMOJI_CATEGORIES[i], i);
  ui_popup_select_tag(g_pop_cat, 0);
  g_pop_search = ui_add(root, ui_field("Search emojis...", false, {158, 346, 110, 24}));
  ui_set_action(g_pop_search, "onEmojiFilter:", 0);
  ui_add(root, ui_button("Go", A.controller, "onEmojiFilter:", 0, TH->text, TH->raised_bg, 11,
                         {274, 346, 42, 24}, 2));
  g_pop_doc = ui_flip_view({0, 0, POP_W, 0});
  g_pop_sv = ui_add(root, ui_scroll_view(g_pop_doc, true, {0, 0, POP_W, 338}));
  if (!g_pop_sv) g_pop_doc = nullptr;

  app_emoji_filter();
  place_popup(g_pop);
  g_pop->show();
  pl_sync_natives();
  ui_focus(g_pop_search);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Grid
// ---------------------------------------------------------------------------------------

// Byte-wise substring test in which A-Z and a-z compare equal.
static bool contains_nocase(const char *hay, const char *needle, size_t nlen) {
  if (nlen == 0) return true;
  auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; };
  for (const char *h = hay; *h; h++) {
    size_t k = 0;
    while (k < nlen && h[k] && low((unsigned char)h[k]) == low((unsigned char)needle[k])) k++;
    if (k == nlen) return true;
    if (!h[k]) return false;  // the rest of the text is shorter than the needle
  }
  return false;
}

static int category_index() {
  QWidget *w = g_pop_cat ? g_pop_cat->native.data() : nullptr;
  if (!w) return 0;
  int64_t tag = ui_popup_selected_tag(g_pop_cat);  // 0 when nothing is selected
  return tag >= 0 && tag < EMOJI_CATEGORY_COUNT ? (int)tag : 0;
}

static PLScrollArea *grid_scroller() {
  return g_pop_sv ? static_cast<PLScrollArea *>(g_pop_sv->native.data()) : nullptr;
}

// Scrolls the grid to y from the top (kept within the new document).
static void grid_scroll_to(int y) {
  PLScrollArea *sa = grid_scroller();
  if (!sa || !g_pop_doc) return;
  pl_sync_natives();
  const int max = (int)std::max(0.0, g_pop_doc->h - g_pop_sv->h);
  sa->scroll_to(std::clamp(y, 0, max), max);
}

static void fill_grid();

// A new filter shows its matches from the top.
void app_emoji_filter() {
  if (!g_pop_sv || !g_pop_doc) return;
  fill_grid();
  grid_scroll_to(0);
}

// A new list under the same filter (the catalogue arrived, the custom list changed) keeps
// the place the user scrolled to.
void app_emoji_picker_refresh() {
  if (!app_emoji_picker_shown() || !g_pop_sv || !g_pop_doc) return;
  PLScrollArea *sa = grid_scroller();
  const int at = sa ? sa->offset() : 0;
  fill_grid();
  grid_scroll_to(at);
}

static void fill_grid() {
  const double W = g_pop_sv->w;
  const QByteArray search = ui_text(g_pop_search).toUtf8();
  const char *q = search.constData();
  const size_t qlen = (size_t)search.size();
  const int cat = category_index();

  // Custom matches, in list order, at most EMOJI_CUSTOM_MAX.
  int64_t custom[EMOJI_CUSTOM_MAX];
  int nc = 0;
  QJsonArray list;
  if ((cat == 0 || cat == 1) && A.emojis.isArray()) {
    list = A.emojis.toArray();
    for (qsizetype i = 0; i < list.size() && nc < EMOJI_CUSTOM_MAX; i++) {
      if (qlen == 0) {
        custom[nc++] = i;
        continue;
      }
      QByteArray name = jstr(list.at(i), "name").toUtf8();
      if (!name.isEmpty() && contains_nocase(name.constData(), q, qlen)) custom[nc++] = i;
    }
  }

  // Unicode matches: indexes into g_uni, or every STD entry while there is no catalogue.
  int64_t n = g_nuni > 0 ? g_nuni : STD_COUNT;
  int64_t nu = 0;
  int32_t *uni = nullptr;
  if (cat != 1) {
    uni = (int32_t *)malloc(sizeof(int32_t) * (size_t)n);
    if (!uni) n = 0;
    const char *title = cat >= 2 ? EMOJI_CATEGORIES[cat] : nullptr;
    for (int64_t i = 0; i < n; i++) {
      if (g_nuni > 0) {
        const UniEmoji *u = &g_uni[i];
        if (title && strcmp(u->group, title) != 0) continue;
        if (qlen > 0 && !(u->name[0] && contains_nocase(u->name, q, qlen)) &&
            !(u->group[0] && contains_nocase(u->group, q, qlen)))
          continue;
      }
      uni[nu++] = (int32_t)i;
    }
  }

  const int64_t rc = (nc + PER_ROW - 1) / PER_ROW, ru = (nu + PER_ROW - 1) / PER_ROW;
  const double H = CELL * rc + 30 + (nc == 0 ? 24 : 10) + 30 + CELL * ru + 20;
  PLView *doc = g_pop_doc;
  ui_clear(doc);
  ui_set_frame(doc, {0, 0, W, H});

  double y = 8;
  if (cat == 0 || cat == 1) {
    add_label(doc, "CUSTOM", true, TH->muted_text, 11, {14, 8, 200, 16});
    if (nc == 0) {
      add_label(doc, "No matching custom emojis.", false, TH->muted_text, 12, {14, 30, W - 28, 16});
      y = 64;
    } else {
      for (int k = 0; k < nc; k++) {
        double x = 10 + CELL * (k % PER_ROW), cy = 30 + CELL * (k / PER_ROW);
        QJsonValue e = list.at(custom[k]);
        PLView *pic = ui_add(doc, ui_view({x + 3, cy + 3, 32, 32}));
        QString url = jstr(e, "url");
        if (!url.isEmpty()) ui_load_avatar(pic, url, 32);
        PLView *b = ui_add(doc, ui_button(QString(), A.controller, "onEmojiPick:", custom[k],
                                          TH->text, UI_NO_BG, 10, {x, cy, CELL, CELL}, 1));
        char tip[48];
        QByteArray t = ":" + jstr(e, "name").toUtf8() + ":";
        str_copy(tip, sizeof tip, t.constData());
        ui_set_tooltip(b, QString::fromUtf8(tip));
      }
      y = CELL * rc + 10 + 30;
    }
  }
  if (cat != 1) {
    char head[48];
    snprintf(head, sizeof head, "UNICODE EMOJIS (%ld)", (long)nu);
    add_label(doc, head, true, TH->muted_text, 11, {14, y, 240, 16});
    for (int64_t k = 0; k < nu; k++) {
      int32_t i = uni[k];
      double x = 10 + CELL * (double)(k % PER_ROW), cy = y + 22 + CELL * (double)(k / PER_ROW);
      const char *glyph = g_nuni > 0 ? g_uni[i].glyph : STD[i];
      PLView *b = ui_add(doc, ui_button(glyph, A.controller, "onEmojiPick:", EMOJI_UNI_TAG + i,
                                        TH->text, UI_NO_BG, 20, {x, cy, CELL, CELL}, 1));
      if (b) b->flags |= PLF_EMOJI;  // drawn in colour also where the UI face has the glyph
      if (g_nuni > 0 && g_uni[i].name[0]) ui_set_tooltip(b, QString::fromUtf8(g_uni[i].name));
    }
  }
  free(uni);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Picking
// ---------------------------------------------------------------------------------------

void app_emoji_insert_text(const QString &text) {
  if (auto *te = A.composer_field ? qobject_cast<QPlainTextEdit *>(A.composer_field->native.data())
                                  : nullptr) {
    QWidget *win = te->window();
    if (win->focusWidget() != te) {
      te->setFocus(Qt::OtherFocusReason);
      if (win->focusWidget() != te) {
        ui_set_text(A.composer_field, te->toPlainText() + text);
        return;
      }
      te->moveCursor(QTextCursor::End);
    }
    te->insertPlainText(text);
    return;
  }
  auto *le = A.composer_field ? qobject_cast<QLineEdit *>(A.composer_field->native.data())
                              : nullptr;
  if (!le) return;
  QWidget *win = le->window();
  // Being edited: the composer is its window's focus, even while the picker has the keys.
  if (win->focusWidget() == le) {
    le->insert(text);
    return;
  }
  le->setFocus(Qt::OtherFocusReason);
  if (win->focusWidget() == le) {
    le->end(false);
    le->insert(text);
    return;
  }
  le->setText(le->text() + text);
}

void app_emoji_pick(int64_t tag) {
  if (tag < 0) return;
  if (tag >= EMOJI_UNI_TAG) {
    int64_t i = tag - EMOJI_UNI_TAG;
    if (g_nuni > 0 && i < g_nuni)
      app_emoji_insert_text(QString::fromUtf8(g_uni[i].glyph));
    else if (i < STD_COUNT)
      app_emoji_insert_text(QString::fromUtf8(STD[i]));
    return;
  }
  if (!A.emojis.isArray()) return;
  const QJsonArray list = A.emojis.toArray();
  if (tag >= list.size()) return;
  char text[48];
  QByteArray t = ":" + jstr(list.at(tag), "name").toUtf8() + ": ";
  str_copy(text, sizeof text, t.constData());  // a name past 44 bytes is cut
  app_emoji_insert_text(QString::fromUtf8(text));
}
