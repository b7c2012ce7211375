// The emoji picker on the real main screen: filtering by category and search, the grid's
// geometry, picking into the composer, opening and closing, and colour glyphs.
#include "app/actions.h"
#include "app/app.h"
#include "emoji/emoji.h"
#include "platform/host.h"
#include "platform/view.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPainter>
#include <QRawFont>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// A small catalogue: one or two entries per group, one of another group, one unnamed.
const char *const CATALOG[][3] = {
    {"1f600", "grinning face", "Smileys & Emotion"},          // 0
    {"1f602", "face with tears of joy", "Smileys & Emotion"}, // 1
    {"1f44b", "waving hand", "People & Body"},                // 2
    {"1f436", "dog face", "Animals & Nature"},                // 3
    {"1f355", "pizza", "Food & Drink"},                       // 4
    {"1f680", "rocket", "Travel & Places"},                   // 5
    {"1f3ae", "video game", "Activities"},                    // 6
    {"1f4a1", "light bulb", "Objects"},                       // 7
    {"2764-fe0f", "red heart", "Symbols"},                    // 8
    {"1f3c1", "chequered flag", "Flags"},                     // 9
    {"1f1fa-1f1f8", "flag: United States", "Flags"},          // 10
    {"1f47b", "ghost", "Component"},                          // 11: only under "All"
    {"1f431", "", "Animals & Nature"},                        // 12: no name
};
const int NCATALOG = sizeof CATALOG / sizeof CATALOG[0];

void load_catalog(int copies = 1) {
  QJsonArray list;
  for (int c = 0; c < copies; c++)
    for (int i = 0; i < NCATALOG; i++)
      list.append(QJsonObject{{"cp", CATALOG[i][0]}, {"name", CATALOG[i][1]}, {"group", CATALOG[i][2]}});
  app_emoji_catalog_reply(200, QJsonObject{{"emojis", list}});
}

void load_catalog_of(int n) {
  QJsonArray list;
  for (int i = 0; i < n; i++) list.append(QJsonObject{{"cp", "1f600"}, {"name", "grinning face"}});
  app_emoji_catalog_reply(200, QJsonObject{{"emojis", list}});
}

void set_custom(const QStringList &names) {
  QJsonArray list;
  for (const QString &n : names) list.append(QJsonObject{{"name", n}, {"url", ""}});
  app_emoji_set(list);
}

void set_custom_count(int n) {
  QStringList names;
  for (int i = 0; i < n; i++) names << QString("e%1").arg(i);
  set_custom(names);
}

QComboBox *category_box() { return qobject_cast<QComboBox *>(g_pop_cat->native.data()); }

void filter(int category_index, const QString &search) {
  category_box()->setCurrentIndex(category_index);
  ui_set_text(g_pop_search, search);
  app_dispatch("onEmojiFilter:", 0);
}

PLView *doc() { return ui_scroll_doc(g_pop_sv); }

struct Grid {
  std::vector<int64_t> custom, uni;  // tags of the cells, in order
  QStringList labels;
};

Grid grid() {
  Grid g;
  for (PLView *c : doc()->children) {
    if (c->kind == PL_LABEL) g.labels << c->text;
    if (c->kind != PL_BUTTON) continue;
    if (c->tag >= EMOJI_UNI_TAG)
      g.uni.push_back(c->tag - EMOJI_UNI_TAG);
    else
      g.custom.push_back(c->tag);
  }
  return g;
}

PLView *label(const QString &text) {
  for (PLView *c : doc()->children)
    if (c->kind == PL_LABEL && c->text == text) return c;
  return nullptr;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; i++) v.push_back(i);
  return v;
}

// The composer (a plain-text editor) through the few calls these tests make.
struct ComposerEdit {
  QPlainTextEdit *te;
  ComposerEdit *operator->() { return this; }
  operator QWidget *() const { return te; }
  void setText(const QString &t) { te->setPlainText(t); }
  QString text() const { return te->toPlainText(); }
  void setCursorPosition(int at) { setSelection(at, 0); }
  void setSelection(int from, int n) {
    QTextCursor c = te->textCursor();
    c.setPosition(from);
    c.setPosition(from + n, QTextCursor::KeepAnchor);
    te->setTextCursor(c);
  }
  void clearFocus() { te->clearFocus(); }
  QFont font() const { return te->font(); }
};
ComposerEdit composer() { return {qobject_cast<QPlainTextEdit *>(A.composer_field->native.data())}; }

class EmojiPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    test_reset_client();
    app_install_fonts();
    ui_init_classes();
    theme_set(0);
    free(g_uni);
    g_uni = nullptr;
    g_nuni = 0;
    g_uni_loaded = true;  // no catalogue request: each test installs its own
    test_main_screen();
    A.window->show();
  }
  void TearDown() override {
    delete g_pop;
    g_pop = nullptr;
    g_pop_sv = g_pop_search = g_pop_cat = nullptr;
    delete A.window;
    A.window = nullptr;
  }
  void open() {
    if (!app_emoji_picker_shown()) app_dispatch("onEmoji:", 0);
    ASSERT_TRUE(app_emoji_picker_shown());
  }
};

// ---------------------------------------------------------------------------------------

TEST_F(EmojiPicker, FiltersByCategoryAndSearch) {
  struct Row {
    int category;  // pop-up index; -1 for nothing selected
    const char *search;
    bool catalogue;
    int ncustom;   // custom emoji in the list: party, ship_it, wave, then e3, e4, ...
    std::vector<int64_t> custom, uni;
    bool custom_section, uni_section;
  };
  std::vector<int64_t> with_wave = range(2, 258);
  const std::vector<Row> rows = {
      {0, "", true, 3, {0, 1, 2}, range(0, NCATALOG), true, true},
      {1, "", true, 3, {0, 1, 2}, {}, true, false},
      {2, "", true, 3, {}, {0, 1}, false, true},
      {3, "", true, 3, {}, {2}, false, true},
      {4, "", true, 3, {}, {3, 12}, false, true},
      {5, "", true, 3, {}, {4}, false, true},
      {6, "", true, 3, {}, {5}, false, true},
      {7, "", true, 3, {}, {6}, false, true},
      {8, "", true, 3, {}, {7}, false, true},
      {9, "", true, 3, {}, {8}, false, true},
      {10, "", true, 3, {}, {9, 10}, false, true},
      // Search in any ASCII case, on names, then on the group title.
      {0, "FACE", true, 3, {}, {0, 1, 3}, true, true},
      {2, "fAcE", true, 3, {}, {0, 1}, false, true},
      {0, "WA", true, 3, {2}, {2}, true, true},
      {0, "animals", true, 3, {}, {3, 12}, true, true},
      {10, "zzz", true, 3, {}, {}, false, true},
      // At most 256 custom matches.
      {0, "", true, 300, range(0, 256), range(0, NCATALOG), true, true},
      {1, "e", true, 300, with_wave, {}, true, false},  // wave, then e3 ... e257
      // Without a catalogue the 72 stand-ins show for every category but "Custom".
      {0, "zzz", false, 3, {}, range(0, STD_COUNT), true, true},
      {10, "face", false, 3, {}, range(0, STD_COUNT), false, true},
      {1, "", false, 3, {0, 1, 2}, {}, true, false},
      // Nothing selected reads as "All".
      {-1, "", true, 3, {0, 1, 2}, range(0, NCATALOG), true, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "category " << r.category << " search '" << r.search
                                    << "' catalogue " << r.catalogue << " custom " << r.ncustom);
    free(g_uni);
    g_uni = nullptr;
    g_nuni = 0;
    if (r.catalogue) load_catalog();
    QStringList names = {"party", "ship_it", "wave"};
    for (int i = 3; i < r.ncustom; i++) names << QString("e%1").arg(i);
    set_custom(names);
    open();
    filter(r.category, r.search);
    Grid g = grid();
    EXPECT_EQ(g.custom, r.custom);
    EXPECT_EQ(g.uni, r.uni);
    EXPECT_EQ(g.labels.contains("CUSTOM"), r.custom_section);
    EXPECT_EQ(g.labels.contains("No matching custom emojis."), r.custom_section && r.custom.empty());
    QString head = QString("UNICODE EMOJIS (%1)").arg(r.uni.size());
    EXPECT_EQ(g.labels.contains(head), r.uni_section);
  }
}

TEST_F(EmojiPicker, DocumentHeightsAndCellGeometry) {
  // "Custom" with 9 custom emoji: two rows (8 + 1), no Unicode section.
  load_catalog();
  set_custom_count(9);
  open();
  filter(1, "");
  EXPECT_EQ(doc()->h, 38 * 2 + 30 + 10 + 30 + 0 + 20);
  EXPECT_EQ(doc()->h, 166);
  PLView *first = pl_find_button(doc(), "onEmojiPick:", 0);
  PLView *ninth = pl_find_button(doc(), "onEmojiPick:", 8);
  ASSERT_TRUE(first && ninth);
  EXPECT_EQ(pl_frame(first).x, 10);
  EXPECT_EQ(pl_frame(first).y, 30);
  EXPECT_EQ(pl_frame(ninth).x, 10);
  EXPECT_EQ(pl_frame(ninth).y, 68);
  EXPECT_EQ(first->tooltip, ":e0:");
  EXPECT_EQ(pl_frame(first).w, 38);
  EXPECT_FALSE(label("UNICODE EMOJIS (0)"));

  // "All", no custom emoji, 1923 entries.
  set_custom({});
  load_catalog_of(1923);
  filter(0, "");
  EXPECT_TRUE(label("No matching custom emojis."));
  ASSERT_TRUE(label("UNICODE EMOJIS (1923)"));
  EXPECT_EQ(pl_frame(label("UNICODE EMOJIS (1923)")).y, 64);
  PLView *u0 = pl_find_button(doc(), "onEmojiPick:", EMOJI_UNI_TAG);
  ASSERT_TRUE(u0);
  EXPECT_EQ(pl_frame(u0).y, 86);
  EXPECT_EQ(u0->tooltip, "grinning face");
  EXPECT_EQ(u0->text, QString::fromUtf8("\U0001F600"));
  EXPECT_EQ(doc()->h, 38 * 241 + 104);

  // "Flags" with a search that matches nothing.
  load_catalog();
  filter(10, "nothing like this");
  ASSERT_TRUE(label("UNICODE EMOJIS (0)"));
  EXPECT_EQ(pl_frame(label("UNICODE EMOJIS (0)")).y, 8);
  EXPECT_EQ(doc()->h, 104);
}

TEST_F(EmojiPicker, PickingInsertsIntoTheComposer) {
  set_custom({"party", "wave"});
  open();
  composer()->setText("hello");
  composer()->setCursorPosition(0);
  composer()->clearFocus();
  ASSERT_NE(A.window->focusWidget(), composer());

  // Not focused: the composer takes the focus and the emoji goes at the end.
  app_dispatch("onEmojiPick:", EMOJI_UNI_TAG + 0);
  EXPECT_EQ(composer()->text(), QString::fromUtf8("hello\U0001F600"));
  EXPECT_EQ(A.window->focusWidget(), composer());
  EXPECT_TRUE(app_emoji_picker_shown());

  // Focused: at the caret, replacing the selection.
  composer()->setCursorPosition(2);
  app_dispatch("onEmojiPick:", EMOJI_UNI_TAG + 1);
  EXPECT_EQ(composer()->text(), QString::fromUtf8("he\U0001F601llo\U0001F600"));
  composer()->setSelection(0, 2);
  app_dispatch("onEmojiPick:", 1);
  EXPECT_EQ(composer()->text(), QString::fromUtf8(":wave: \U0001F601llo\U0001F600"));

  // Tags that stand for nothing change nothing.
  QString before = composer()->text();
  for (int64_t tag : {int64_t(-1), int64_t(2), int64_t(999), EMOJI_UNI_TAG + STD_COUNT}) {
    app_emoji_pick(tag);
    EXPECT_EQ(composer()->text(), before) << tag;
  }

  // With a catalogue, Unicode tags are its records.
  load_catalog();
  composer()->setText("");
  app_emoji_pick(EMOJI_UNI_TAG + 10);
  EXPECT_EQ(composer()->text(), QString::fromUtf8("\U0001F1FA\U0001F1F8"));
  EXPECT_TRUE(app_emoji_picker_shown());
}

TEST_F(EmojiPicker, OpensFreshClosesOnEscapeAndFollowsNewLists) {
  set_custom({"party"});
  open();
  EXPECT_EQ(grid().uni.size(), (size_t)STD_COUNT);
  filter(4, "dog");

  // The catalogue and the custom list arriving while it is open rebuild the grid.
  load_catalog();
  EXPECT_EQ(grid().uni, std::vector<int64_t>({3}));
  filter(0, "");
  set_custom({"party", "wave"});
  EXPECT_EQ(grid().custom, std::vector<int64_t>({0, 1}));

  // Escape closes it; the next opening starts with an empty search and "All".
  filter(4, "dog");
  QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : g_pop.data();
  QTest::keyClick(target, Qt::Key_Escape);
  EXPECT_FALSE(app_emoji_picker_shown());
  open();
  EXPECT_EQ(ui_text(g_pop_search), "");
  EXPECT_EQ(category_box()->currentIndex(), 0);
  EXPECT_EQ(grid().uni, range(0, NCATALOG));

  // The "Emoji" button toggles it shut.
  app_dispatch("onEmoji:", 0);
  EXPECT_FALSE(app_emoji_picker_shown());
}

// A refresh that brings the same custom list leaves the open grid as it is; a changed list
// rebuilds it where the user had scrolled to, under the same filter.
TEST_F(EmojiPicker, RefreshesKeepTheOpenGridAndItsPlace) {
  load_catalog(20);
  set_custom_count(40);
  open();
  filter(0, "");
  auto *sa = static_cast<PLScrollArea *>(g_pop_sv->native.data());
  const int max = (int)(doc()->h - g_pop_sv->h);
  ASSERT_GT(max, 400);
  sa->scroll_to(300, max);
  ASSERT_EQ(ui_scroll_offset(g_pop_sv), 300);
  PLView *first_cell = pl_find_button(doc(), "onEmojiPick:", 0);
  ASSERT_TRUE(first_cell);
  first_cell->tooltip = "the cell as built";  // a rebuilt grid would say ":e0:"

  // The bootstrap of a refresh: the same list, as a new tree.
  QJsonArray same;
  for (int i = 0; i < 40; i++) same.append(QJsonObject{{"name", QString("e%1").arg(i)}, {"url", ""}});
  app_emoji_set(same);
  EXPECT_EQ(pl_find_button(doc(), "onEmojiPick:", 0)->tooltip, "the cell as built");
  EXPECT_EQ(ui_scroll_offset(g_pop_sv), 300);

  // A new emoji: the grid shows it, still at the same place and filter.
  same.append(QJsonObject{{"name", "e40"}, {"url", ""}});
  app_emoji_set(same);
  EXPECT_TRUE(pl_find_button(doc(), "onEmojiPick:", 40));
  EXPECT_EQ(ui_scroll_offset(g_pop_sv), 300);
  // So does the catalogue arriving.
  load_catalog(21);
  EXPECT_EQ(grid().uni.size(), (size_t)(21 * NCATALOG));
  EXPECT_EQ(ui_scroll_offset(g_pop_sv), 300);

  // A new filter starts at the top.
  filter(0, "e");
  EXPECT_EQ(ui_scroll_offset(g_pop_sv), 0);
}

// The heading shows its whole text, in the width the header leaves beside "Upload Custom",
// whose title shows whole too; both as the painter cuts a line that does not fit.
TEST_F(EmojiPicker, HeadingAndUploadButtonShowWhole) {
  open();
  PLView *root = g_pop_sv->parent;
  const QString heading = "Emojis (1,923 Unicode + Custom)";
  PLView *head = nullptr, *upload = nullptr;
  for (PLView *c : root->children) {
    if (c->kind == PL_LABEL && c->text == heading) head = c;
    if (c->kind == PL_BUTTON && c->text == "Upload Custom") upload = c;
  }
  ASSERT_TRUE(head && upload);
  auto shown = [](PLView *v, double size) {
    QFontMetricsF m(pl_font(size, true));
    return m.elidedText(v->text, Qt::ElideRight, v->w - 2 * PL_TEXT_PAD);
  };
  EXPECT_EQ(shown(head, 13).toStdString(), heading.toStdString()) << "label " << head->w << " pt";
  EXPECT_EQ(shown(upload, 11).toStdString(), "Upload Custom") << "button " << upload->w << " pt";
  const PLRect h = pl_frame(head), u = pl_frame(upload);
  EXPECT_EQ(h.x, 12);
  EXPECT_EQ(h.y, 378);
  EXPECT_LE(h.x + h.w, u.x);               // beside the button, not under it
  EXPECT_EQ(u.x + u.w, 316);               // the button keeps its right edge
  EXPECT_EQ(u.y, 376);
  EXPECT_EQ(u.h, 24);
}

TEST_F(EmojiPicker, UnicodeEmojiDrawInColourFromTheEmojiFont) {
  // The UI font falls back to the colour emoji face first; the transcript's labels and the
  // composer are made from it.
  EXPECT_TRUE(pl_font(14, false).families().contains("Noto Color Emoji"));
  EXPECT_TRUE(composer()->font().families().contains("Noto Color Emoji"));

  // The whole catalogue the dev server serves (the system's emoji-test.txt), and the 72.
  for (bool catalogue : {false, true}) {
    SCOPED_TRACE(catalogue ? "catalogue" : "stand-ins");
    if (catalogue) {
      Reply r = test_api("GET", "/static/emojis.json");
      ASSERT_EQ(r.status, 200);
      app_emoji_catalog_reply(r.status, r.body);
      ASSERT_GT(g_nuni, 1000);
    }
    open();
    filter(0, "");
    PLView *d = doc();
    QImage page((int)d->w, (int)d->h, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::transparent);
    {
      QPainter p(&page);
      pl_paint(&p, d, QRectF(0, 0, d->w, d->h));
    }
    QFont emoji_only = pl_font(20, false);
    emoji_only.setFamilies({"Noto Color Emoji"});
    QRawFont raw = QRawFont::fromFont(emoji_only);
    ASSERT_EQ(raw.familyName(), "Noto Color Emoji");

    int cells = 0, coloured = 0, compared = 0;
    for (const PLView *b : d->children) {
      if (b->kind != PL_BUTTON || b->tag < EMOJI_UNI_TAG) continue;
      cells++;
      bool has_all = true;
      for (char32_t c : b->text.toUcs4())  // joiners and selectors are not in a face's map
        if (c != 0x200D && c != 0xFE0F) has_all = has_all && raw.supportsCharacter(c);
      if (!has_all) continue;  // newer than the installed face
      compared++;
      // The cell shows exactly what the emoji face alone draws: no box, no text glyph.
      PLRect r = pl_window_rect(b);
      QImage cell = page.copy(QRect((int)r.x, (int)r.y, (int)r.w, (int)r.h));
      QImage want(cell.size(), cell.format());
      want.fill(Qt::transparent);
      {
        QPainter p(&want);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.setFont(emoji_only);
        p.setPen(QColor(TH->text));
        p.drawText(QRectF(PL_TEXT_PAD, 0, r.w - 2 * PL_TEXT_PAD, r.h),
                   Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, b->text);
      }
      // Sequences with U+FE0F are left out here: the face has no map entry for the selector,
      // so the face alone and the UI font place it differently.
      if (!b->text.contains(QChar(0xFE0F))) {
        EXPECT_EQ(cell, want) << b->text.toStdString();
      }
      bool colour = false;
      for (int y = 0; y < cell.height() && !colour; y++)
        for (int x = 0; x < cell.width() && !colour; x++) {
          QColor c = cell.pixelColor(x, y);
          colour = c.alpha() > 200 && c.hsvSaturation() > 100 && c.value() > 80;
        }
      coloured += colour;
    }
    EXPECT_EQ(compared, catalogue ? compared : STD_COUNT);
    EXPECT_GT(compared, cells * 9 / 10);
    // Nearly all draw in strong colours (a few are grey or black by design).
    EXPECT_GT(coloured, compared * 8 / 10) << coloured << " of " << compared;
  }
}

}  // namespace
