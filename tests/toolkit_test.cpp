// The toolkit's constructors (avatars, buttons, fields, pop-ups, scroll views) and the
// theme table.
#include "platform/host.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

static void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  pl_collect();
}

static std::string initial_of(PLView *avatar) {
  return avatar->children.empty() ? "" : ui_text(avatar->children[0]).toStdString();
}

TEST(Avatar, ColourHashesEveryByteAndInitialTakesTheFirstCharacter) {
  struct Case {
    const char *name;
    uint32_t colour;  // 0 where only the initial is checked
    const char *initial;
  } cases[] = {
      {nullptr, 0x2f9e44, "?"}, {"", 0x2f9e44, "?"},   {"alice", 0x2f9e44, "A"},
      {"Alice", 0x2f9e44, "A"}, {"a", 0x1c7ed6, "A"},  {"bob", 0x0c8599, "B"},
      {"\xC3\xA9milie", 0, "\xC3\xA9"},  // é stays as it is
      {"\xC3\x89mile", 0, "\xC3\x89"},   // É: no case mapping beyond a-z
      {"7up", 0, "7"},                   {"zed", 0, "Z"},
      {"\xF0\x9F\x98\x80x", 0, "\xF0\x9F\x98\x80"},  // a four-byte character
  };
  for (const Case &c : cases) {
    PLView *v = ui_avatar(c.name, nullptr, 3, 4, 32);
    const char *what = c.name ? c.name : "(null)";
    if (c.colour) {
      EXPECT_EQ(v->bg_rgb, c.colour) << what;
    }
    EXPECT_EQ(initial_of(v), c.initial) << what;
    EXPECT_TRUE(v->flags & PLF_MASKS) << what;
    EXPECT_DOUBLE_EQ(v->radius, 16) << what;
    pl_destroy(v);
  }
  // The QString form agrees, null included.
  PLView *q = ui_avatar(QString(), QString(), 0, 0, 32);
  EXPECT_EQ(q->bg_rgb, 0x2f9e44u);
  EXPECT_EQ(initial_of(q), "?");
  pl_destroy(q);
}

TEST(Avatar, InitialLabelGeometryForSize32) {
  PLView *v = ui_avatar("bob", nullptr, 10, 20, 32);
  PLRect f = ui_frame(v);
  EXPECT_EQ(f.x, 10);
  EXPECT_EQ(f.y, 20);
  EXPECT_EQ(f.w, 32);
  PLView *label = v->children.at(0);
  EXPECT_NEAR(label->font_size, 13.44, 1e-12);
  PLRect l = ui_frame(label);
  EXPECT_NEAR(l.x, 0, 1e-12);
  EXPECT_NEAR(l.y, 6.928, 1e-12);
  EXPECT_NEAR(l.w, 32, 1e-12);
  EXPECT_NEAR(l.h, 18.816, 1e-12);
  EXPECT_EQ(label->align, 2);
  EXPECT_TRUE(label->flags & PLF_BOLD);
  EXPECT_EQ(label->text_rgb, 0xffffffu);
  pl_destroy(v);
}

static void attach_red(PLView *container, int w, int h, double shown_w, double shown_h) {
  QImage pic(w, h, QImage::Format_RGB32);
  pic.fill(Qt::red);
  attach_image_rect(container, pic, shown_w, shown_h);
}

// root (its own size) painted at scale 1 onto white.
static QImage paint_on_white(PLView *root) {
  QImage img((int)root->w, (int)root->h, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  pl_paint(&p, root, QRectF(0, 0, root->w, root->h));
  p.end();
  return img;
}

// An avatar's picture is cut to its circle, with soft edges: square pictures and pictures
// narrower than the circle (fitted, centred) alike; and a big picture to its box's rounded
// corners. Painted at scale 1 onto white.
TEST(Avatar, PictureIsCutToTheCircle) {
  struct Case { int w, h; } cases[] = {{40, 40}, {80, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.w);
    PLView *root = pl_new(PL_PLAIN, {0, 0, 60, 60});
    PLView *avatar = ui_avatar("bob", nullptr, 10, 10, 40);
    avatar->flags &= ~PLF_HAS_BG;  // the picture's own edge, over white
    pl_add(root, avatar);
    attach_red(avatar, c.w, c.h, 40, 40);
    const QImage img = paint_on_white(root);
    EXPECT_EQ(img.pixel(30, 30), qRgb(255, 0, 0));  // the centre
    EXPECT_EQ(img.pixel(11, 30), qRgb(255, 0, 0));  // just inside the left edge
    // Inside the avatar's square, outside its circle: untouched.
    for (QPoint corner : {QPoint(11, 11), QPoint(48, 11), QPoint(11, 48), QPoint(48, 48)})
      EXPECT_EQ(img.pixel(corner), qRgb(255, 255, 255)) << corner.x() << "," << corner.y();
    // On the curve the edge is blended with what lies under it, not cut in steps.
    bool blended = false;
    for (int x = 10; x < 30 && !blended; x++) {
      QRgb px = img.pixel(x, c.w > c.h ? 24 : 16);
      blended = qRed(px) == 255 && qGreen(px) > 0 && qGreen(px) < 255;
    }
    EXPECT_TRUE(blended);
    if (c.w > c.h) {  // fitted 40 x 20: the band's own corners are cut by the circle too
      EXPECT_EQ(img.pixel(10, 20), qRgb(255, 255, 255));
      EXPECT_EQ(img.pixel(30, 21), qRgb(255, 0, 0));
    }
    pl_destroy(root);
  }
  // A big picture (a transcript's picture box) takes another way to the same cut.
  PLView *root = pl_new(PL_PLAIN, {0, 0, 240, 180});
  PLView *box = pl_new(PL_PLAIN, {20, 15, 200, 150});
  box->flags |= PLF_MASKS;
  box->radius = 20;
  pl_add(root, box);
  attach_red(box, 200, 150, 200, 150);
  const QImage img = paint_on_white(root);
  for (QPoint corner : {QPoint(21, 16), QPoint(218, 16), QPoint(21, 163), QPoint(218, 163)})
    EXPECT_EQ(img.pixel(corner), qRgb(255, 255, 255)) << corner.x() << "," << corner.y();
  for (QPoint inside : {QPoint(40, 16), QPoint(21, 90), QPoint(120, 90), QPoint(200, 163)})
    EXPECT_EQ(img.pixel(inside), qRgb(255, 0, 0)) << inside.x() << "," << inside.y();
  pl_destroy(root);
}

TEST(Toolkit, ButtonBackgroundAndTitleWeight) {
  PLView *row = ui_button("general", nullptr, "onChannel:", 5, 0xeeeeee, UI_NO_BG, 13,
                          {8, 0, 215, 28}, 0);
  PLView *send = ui_button("Send", nullptr, "onSend:", 0, 0x000000, 0x84cc16, 12.5,
                           {0, 0, 64, 34}, 2);
  EXPECT_FALSE(row->flags & PLF_HAS_BG) << "no background at all";
  EXPECT_FALSE(row->flags & PLF_BOLD) << "left-aligned titles are regular";
  EXPECT_TRUE(send->flags & PLF_HAS_BG);
  EXPECT_EQ(send->bg_rgb, 0x84cc16u);
  EXPECT_DOUBLE_EQ(send->radius, 6);
  EXPECT_TRUE(send->flags & PLF_BOLD) << "centred titles are bold";
  EXPECT_EQ(row->tag, 5);
  pl_destroy(row);
  pl_destroy(send);
}

TEST(Toolkit, FlipViewNeedsTheClassAndNullIsIgnored) {
  g_flip_class = nullptr;  // as before start-up
  EXPECT_EQ(ui_flip_view({0, 0, 10, 10}), nullptr);
  ui_init_classes();
  PLView *f = ui_flip_view({0, 0, 10, 10});
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->flags & PLF_FLIPPED);
  pl_destroy(f);

  // Every call takes a null element.
  ui_set_bg(nullptr, 0, 0);
  ui_set_text(nullptr, "x");
  ui_set_frame(nullptr, {0, 0, 1, 1});
  ui_clear(nullptr);
  ui_popup_add(nullptr, "x", 1);
  ui_scroll_to_bottom(nullptr, nullptr);
  attach_image_rect(nullptr, QImage(), 1, 1);
  EXPECT_EQ(ui_wrap_height(nullptr, 100), 0);
  EXPECT_EQ(ui_text(nullptr), QString());
  EXPECT_EQ(ui_popup_selected_tag(nullptr), 0);
}

// ---- Controls in a host ----------------------------------------------------------------

struct Seen {
  std::string action;
  int64_t tag = -1;
  PLView *sender = nullptr;
};
static Seen g_seen;
static void record(const char *action, int64_t tag, PLView *sender) {
  g_seen = {action, tag, sender};
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_init_classes();
    g_seen = Seen();
    pl_set_dispatch(record);
    host = std::make_unique<PLHost>();
    host->resize(600, 400);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }
  void TearDown() override {
    host.reset();
    settle();
    pl_set_dispatch(nullptr);
  }
  std::unique_ptr<PLHost> host;
};

TEST_F(ControlsTest, FieldReturnSendsItsActionAndTag) {
  PLView *f = ui_add(host->root(), ui_field("password", true, {30, 266, 340, 26}));
  auto *le = qobject_cast<QLineEdit *>(f->native.data());
  ASSERT_TRUE(le);
  EXPECT_EQ(le->echoMode(), QLineEdit::Password);
  EXPECT_EQ(le->placeholderText(), "password");
  QTest::keyClick(le, Qt::Key_Return);
  EXPECT_EQ(g_seen.sender, nullptr) << "no action set yet";
  ui_set_action(f, "onLogin:", 3);
  ui_set_text(f, "secret");
  EXPECT_EQ(ui_text(f), "secret");
  QTest::keyClick(le, Qt::Key_Return);
  EXPECT_EQ(g_seen.action, "onLogin:");
  EXPECT_EQ(g_seen.tag, 3);
  EXPECT_EQ(g_seen.sender, f);
}

TEST_F(ControlsTest, PopupItemsTagsAndChoice) {
  PLView *p = ui_add(host->root(), ui_popup(nullptr, "onTheme:", {10, 10, 200, 26}));
  for (int i = 0; i < 5; i++) ui_popup_add(p, THEMES[i].name, i);
  ui_popup_add(p, "Nordic Frost", 9);  // same title: the old item gives way
  auto *cb = qobject_cast<QComboBox *>(p->native.data());
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->count(), 5);
  EXPECT_EQ(cb->itemText(4), "Nordic Frost");
  EXPECT_EQ(ui_popup_selected_tag(p), 0) << "first item selected";
  ui_popup_select_tag(p, 4);
  EXPECT_EQ(ui_text(p), "Warm Paper");
  emit cb->activated(4);
  EXPECT_EQ(g_seen.action, "onTheme:");
  EXPECT_EQ(g_seen.tag, 9) << "the chosen item's tag";
  EXPECT_EQ(g_seen.sender, p);
}

TEST_F(ControlsTest, ScrollToBottomAndDocumentWidth) {
  PLView *doc = ui_flip_view({0, 0, 100, 150});
  PLView *scroll = ui_add(host->root(), ui_scroll_view(doc, true, {0, 58, 300, 200}));
  EXPECT_EQ(ui_scroll_doc(scroll), doc);
  EXPECT_EQ(doc->w, 300) << "the document spans the scroll view";
  ui_scroll_to_bottom(scroll, doc);
  EXPECT_EQ(ui_scroll_offset(scroll), 0) << "shorter than the visible area";

  ui_set_frame(doc, {0, 0, 300, 1000});
  ui_scroll_to_bottom(scroll, doc);
  EXPECT_EQ(ui_scroll_offset(scroll), 800);

  // The wheel scrolls although the built-in bar is switched off. (The document host lets
  // real wheel events pass to the viewport; a synthesized one would not propagate.)
  auto *area = static_cast<PLScrollArea *>(scroll->native.data());
  QPoint at(50, 50);
  QWheelEvent wheel(at, area->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(area->viewport(), &wheel);
  EXPECT_LT(ui_scroll_offset(scroll), 800);

  ui_set_frame(scroll, {0, 58, 420, 200});
  settle();
  EXPECT_EQ(doc->w, 420);
  EXPECT_EQ(static_cast<PLScrollArea *>(scroll->native.data())->doc_host()->width(), 420);
}

// ---- Themes ----------------------------------------------------------------------------

// Panels drawn without their container (no window yet) must not pile up elements.
TEST(Toolkit, ElementsNobodyAdoptsGoAfterTheEvent) {
  ui_init_classes();
  QCoreApplication::processEvents();
  size_t before = pl_live_count();
  PLView *row = ui_add(nullptr, ui_view({0, 0, 10, 10}));
  ui_add(row, ui_label("still usable in this event", false, 0, false, 12, {0, 0, 10, 10}));
  EXPECT_EQ(ui_text(row->children[0]), "still usable in this event");
  QCoreApplication::processEvents();
  EXPECT_EQ(pl_live_count(), before);
}

TEST(Theme, KeysMapToRows) {
  struct {
    const char *key;
    int row;
  } cases[] = {
      {nullptr, 0},       {"green", 0},        {"obsidian-lime", 0}, {"blue", 1},
      {"midnight-slate", 1}, {"gray", 2},      {"nordic-frost", 2},  {"black", 3},
      {"oled-pitch", 3},  {"light", 4},        {"warm-paper", 4},    {"Blue", 0},
      {"", 0},            {"custom", 0},       {"grey", 0},
  };
  for (auto &c : cases) EXPECT_EQ(theme_index_for_key(c.key), c.row) << (c.key ? c.key : "null");
}

TEST(Theme, SetSelectsRowZeroOutsideTheTable) {
  struct {
    int index;
    const char *name;
    bool light;
  } cases[] = {{1, "Midnight Slate", false}, {4, "Warm Paper", true},
               {5, "Obsidian Lime", false},  {-1, "Obsidian Lime", false}};
  for (auto &c : cases) {
    theme_set(c.index);
    EXPECT_STREQ(TH->name, c.name) << c.index;
    EXPECT_EQ(theme_palette_is_light(), c.light) << c.index;
  }
  theme_set(0);
}
