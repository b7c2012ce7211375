// The view layer: window coordinates, autoresizing, hit testing, clicks through a real
// host widget, element lifetime, native widget placement, painting and text selection.
#include "platform/host.h"
#include "platform/startup.h"
#include "platform/view.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QContextMenuEvent>
#include <gtest/gtest.h>
#include <memory>

// Exercises the view tree without a server: geometry, hit testing, lifetime, painting and text are
// checked on bare elements, while clicks, selection and native fields go through a shown host
// widget. A bare test builds its own root and destroys it at the end, whereas a host test borrows
// the root of the host its fixture creates. Frames are relative to the parent and count up from
// its bottom edge unless the parent is flipped, but expected window rectangles count down from the
// top. Removal and native placement are deferred, so tests drain that work before they look at the
// outcome. Clicks report through one global record, which the fixture resets.
static void expect_rect(PLRect r, PLRect want, const char *what) {
  EXPECT_NEAR(r.x, want.x, 1e-9) << what;
  EXPECT_NEAR(r.y, want.y, 1e-9) << what;
  EXPECT_NEAR(r.w, want.w, 1e-9) << what;
  EXPECT_NEAR(r.h, want.h, 1e-9) << what;
}

// Flushes queued work: deferred frees, native placement, repaints, deleteLater.
static void settle() {
  QCoreApplication::processEvents();
  // Qt holds back deleteLater requests when processEvents is called outside a running event loop,
  // as it is from a test body, so they are delivered explicitly here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  pl_collect();
}

// With a null parent the result is a root that the caller must pass to pl_destroy; otherwise it
// belongs to the parent's tree and goes with it.
static PLView *plain(PLView *parent, PLRect r, bool flipped = false) {
  PLView *v = pl_new(PL_PLAIN, r);
  if (flipped) v->flags |= PLF_FLIPPED;
  return parent ? pl_add(parent, v) : v;
}

TEST(ViewGeometry, WindowRectsThroughPlainAndFlippedParents) {
  PLView *root = plain(nullptr, {0, 0, 400, 300});
  PLView *a = plain(root, {10, 20, 200, 100});            // bottom-left origin
  PLView *a1 = plain(a, {5, 5, 50, 10});
  PLView *list = plain(root, {220, 0, 180, 300}, true);  // top-left origin inside
  PLView *row = plain(list, {0, 40, 180, 30});
  PLView *dot = plain(row, {4, 2, 8, 8});                 // row is plain again
  struct {
    PLView *v;
    PLRect want;
    const char *what;
  } cases[] = {
      {a, {10, 180, 200, 100}, "plain child"},
      {a1, {15, 265, 50, 10}, "grandchild of plain views"},
      {list, {220, 0, 180, 300}, "flipped list"},
      {row, {220, 40, 180, 30}, "row placed from the top"},
      {dot, {224, 60, 8, 8}, "plain row inside flipped list"},
  };
  // A plain parent turns y over: `a` starts 300 - 20 - 100 = 180 from the top, and `a1` adds 100 -
  // 5 - 10 = 85 to reach 265. A flipped parent adds y as it is, so `row` lies at 40. `dot` turns
  // over again inside the 30-high row: 40 + (30 - 2 - 8) = 60.
  for (auto &c : cases) expect_rect(pl_window_rect(c.v), c.want, c.what);
  pl_destroy(root);
}

// The mask bits name what may stretch: 1 left margin, 2 width, 4 right margin, 8 bottom margin, 16
// height, 32 top margin. Flexible parts on an axis share the change in proportion to their old
// lengths: with 100 extra, a left margin of 100 and a width of 300 take 25 and 75. If those
// lengths are all zero the change is split equally, which gives 50 to each margin in the last
// case.
TEST(ViewGeometry, AutoresizingFollowsAppKitRules) {
  struct Case {
    const char *what;
    PLRect parent_from, parent_to, child;
    int mask;
    PLRect want;
  } cases[] = {
      {"card mask 45 stays centred", {0, 0, 1180, 760}, {0, 0, 1280, 860},
       {390, 120, 400, 520}, 45, {440, 170, 400, 520}},
      {"card mask 45 on shrinking", {0, 0, 1180, 760}, {0, 0, 900, 560},
       {390, 120, 400, 520}, 45, {250, 20, 400, 520}},
      {"mask 18 fills", {0, 0, 1180, 760}, {0, 0, 1280, 860}, {0, 0, 1180, 760}, 18,
       {0, 0, 1280, 860}},
      {"mask 1 keeps the right margin", {0, 0, 648, 52}, {0, 0, 748, 52},
       {544, 11, 88, 30}, 1, {644, 11, 88, 30}},
      {"mask 2 grows", {0, 0, 648, 52}, {0, 0, 748, 52}, {18, 14, 508, 24}, 2,
       {18, 14, 608, 24}},
      {"mask 0 keeps origin and size", {0, 0, 648, 52}, {0, 0, 748, 80}, {18, 14, 508, 24},
       0, {18, 14, 508, 24}},
      {"mask 8 keeps the top margin", {0, 0, 231, 760}, {0, 0, 231, 860},
       {0, 708, 231, 52}, 8, {0, 808, 231, 52}},
      {"mask 17 moves right, grows tall", {0, 0, 1180, 760}, {0, 0, 1280, 860},
       {948, 0, 232, 760}, 17, {1048, 0, 232, 860}},
      {"left margin and width share by length", {0, 0, 1000, 100}, {0, 0, 1100, 100},
       {100, 0, 300, 100}, 1 | 2, {125, 0, 375, 100}},
      {"all three parts share by length", {0, 0, 1000, 100}, {0, 0, 1100, 100},
       {100, 0, 300, 100}, 1 | 2 | 4, {110, 0, 330, 100}},
      {"no flexible length: equal shares", {0, 0, 1000, 100}, {0, 0, 1100, 100},
       {0, 0, 1000, 100}, 1 | 4, {50, 0, 1000, 100}},
  };
  for (const Case &c : cases) {
    PLView *parent = plain(nullptr, c.parent_from);
    PLView *child = plain(parent, c.child);
    // The mask has to be in place before the parent's frame changes, because that change is what
    // moves the child.
    child->mask = (uint8_t)c.mask;
    pl_set_frame(parent, c.parent_to);
    expect_rect(pl_frame(child), c.want, c.what);
    pl_destroy(parent);
  }
}

TEST(ViewGeometry, ResizeReachesGrandchildrenOnlyWhenTheSizeChanged) {
  // The chat column: panel mask 18, title bar mask 10, its label mask 2, button mask 1.
  PLView *main_view = plain(nullptr, {0, 0, 1180, 760});
  PLView *chat = plain(main_view, {300, 0, 648, 760});
  chat->mask = 18;
  PLView *bar = plain(chat, {0, 708, 648, 52});
  bar->mask = 10;
  PLView *label = plain(bar, {18, 14, 508, 24});
  label->mask = 2;
  PLView *ring = plain(bar, {544, 11, 88, 30});
  ring->mask = 1;
  // Its width is its only flexible horizontal part, so it takes the whole change, 10 + 100 = 110,
  // instead of being stretched to fill the column.
  PLView *odd = plain(chat, {5, 5, 10, 10});  // mask 18 but far from filling: must stay
  odd->mask = 18;

  pl_set_frame(main_view, {0, 0, 1180, 760});  // same frame: nothing happens
  pl_set_frame(main_view, {7, 9, 1180, 760});  // moved, same size: nothing happens
  expect_rect(pl_frame(odd), {5, 5, 10, 10}, "unchanged size leaves children alone");

  // Only the width grows, by 100, and it must pass down two levels: the column hands it to the
  // bar, and the bar to its label and button. The height bits in the masks have nothing to share
  // out.
  pl_set_frame(main_view, {0, 0, 1280, 760});
  expect_rect(pl_frame(chat), {300, 0, 748, 760}, "chat column");
  expect_rect(pl_frame(bar), {0, 708, 748, 52}, "title bar");
  expect_rect(pl_frame(label), {18, 14, 608, 24}, "title label");
  expect_rect(pl_frame(ring), {644, 11, 88, 30}, "ring button");
  expect_rect(pl_frame(odd), {5, 5, 110, 10}, "width follows once it changes");
  pl_destroy(main_view);
}

// Later siblings lie on top, so the search must run from the front and skip hidden and
// click-through elements without stopping at them.
TEST(ViewHitTest, TopmostShownElementWins) {
  PLView *root = plain(nullptr, {0, 0, 300, 200}, true);
  PLView *row = plain(root, {0, 0, 300, 40});  // plain row: children from its bottom
  PLView *name = pl_add(row, pl_new(PL_LABEL, {40, 10, 100, 20}));
  PLView *button = pl_add(row, pl_new(PL_BUTTON, {0, 0, 300, 40}));  // laid over the row
  PLView *badge = pl_add(root, pl_new(PL_PLAIN, {250, 5, 30, 30}));
  badge->flags |= PLF_CLICK_THROUGH;
  PLView *hidden = pl_add(root, pl_new(PL_BUTTON, {0, 100, 300, 40}));
  hidden->flags |= PLF_HIDDEN;
  PLView *under = pl_add(root, pl_new(PL_LABEL, {0, 100, 300, 40}));
  // Adding an element that already has this parent moves it to the end of the child list. Without
  // this step `under` would be on top anyway and the hidden case would prove nothing.
  pl_add(root, hidden);  // back on top of `under`, still hidden
  struct {
    double x, y;
    PLView *want;
    const char *what;
  } cases[] = {
      {50, 20, button, "row button covers the label"},
      {260, 10, button, "click-through badge passes to the button"},
      {10, 110, under, "hidden button skipped"},
      {10, 60, root, "empty area hits the container"},
      {310, 10, nullptr, "outside"},
  };
  // The point (50, 20) lies inside both the label, which spans 10 to 30 from the top, and the
  // button added after it, so the first case depends on the stacking order.
  for (auto &c : cases) EXPECT_EQ(pl_hit_test(root, c.x, c.y), c.want) << c.what;
  (void)name;
  EXPECT_EQ(pl_find_button(root, nullptr, 0), button);  // the hidden one is not found
  pl_destroy(root);
}

// ---- Clicks through a real host --------------------------------------------------------

struct Dispatched {
  // Held as a string of its own, so the checks don't depend on the callback's pointer staying
  // valid after the call.
  std::string action;
  int64_t tag = 0;
  PLView *sender = nullptr;
  int count = 0;
};
static Dispatched g_seen;
static void record(const char *action, int64_t tag, PLView *sender) {
  g_seen.action = action;
  g_seen.tag = tag;
  g_seen.sender = sender;
  g_seen.count++;
}

// Gives each test a fresh 400x300 host and an empty record. The dispatch callback is global, so it
// is installed before the host exists and removed only after the host and its queued work are
// gone.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Dispatched();
    pl_set_dispatch(record);
    host = std::make_unique<PLHost>();
    host->resize(400, 300);
    host->show();
    // A fatal failure here ends the set-up and keeps the test body from running, so no test works
    // with a null root.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    root = host->root();
  }
  void TearDown() override {
    host.reset();
    settle();
    pl_set_dispatch(nullptr);
  }
  // A 100x30 button at window (20, 20).
  PLView *add_button(int64_t tag) {
    return pl_add(root, pl_new_button_at(tag));
  }
  static PLView *pl_new_button_at(int64_t tag) {
    // The root is 300 high and counts from the bottom, so y is 300 - 20 - 30 = 250 for a button 20
    // below the top edge.
    PLView *b = pl_new(PL_BUTTON, {20, 250, 100, 30});
    b->action = "onChannel:";
    b->tag = tag;
    b->cursor = PL_CURSOR_HAND;
    return b;
  }
  std::unique_ptr<PLHost> host;
  PLView *root = nullptr;
};

TEST_F(HostTest, ClickDispatchesActionAndTagOnlyWhenReleasedOnTheSameButton) {
  PLView *b = add_button(7);
  QTest::mouseClick(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(g_seen.count, 1);
  EXPECT_EQ(g_seen.action, "onChannel:");
  EXPECT_EQ(g_seen.tag, 7);
  EXPECT_EQ(g_seen.sender, b);

  QTest::mousePress(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  // The button covers x 20 to 120 and y 20 to 50, so this release falls well outside it.
  QTest::mouseRelease(host.get(), Qt::LeftButton, {}, QPoint(300, 200));
  EXPECT_EQ(g_seen.count, 1) << "released elsewhere";

  QTest::mouseClick(host.get(), Qt::RightButton, {}, QPoint(50, 30));
  EXPECT_EQ(g_seen.count, 1) << "right button";

  QTest::mouseMove(host.get(), QPoint(60, 30));
  EXPECT_EQ(host->cursor().shape(), Qt::PointingHandCursor);
}

// The pressed element may be replaced before the release, so a press has to be matched by what the
// button stands for, not by its pointer. The same action and tag still dispatch, with the new
// element as sender; tag 8 in place of 7 must not.
TEST_F(HostTest, PressSurvivesARebuildOfTheSameButton) {
  add_button(7);
  QTest::mousePress(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  ui_clear(root);  // a live event redraws the panel between press and release
  PLView *again = add_button(7);
  QTest::mouseRelease(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(g_seen.count, 1);
  EXPECT_EQ(g_seen.sender, again);

  QTest::mousePress(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  ui_clear(root);
  add_button(8);  // another row now lies there
  QTest::mouseRelease(host.get(), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(g_seen.count, 1);
}

TEST_F(HostTest, SelectableLabelCopiesTheDraggedText) {
  PLView *label = pl_add(root, pl_new(PL_LABEL, {10, 100, 380, 60}));
  label->text = "hello wrapped world";
  label->flags |= PLF_MULTILINE | PLF_SELECTABLE;
  PLRect r = pl_window_rect(label);
  // The label's top is at 300 - 100 - 60 = 140, so the drag runs along the first line, from just
  // inside its left edge to far past the end of the text, and takes in all of it.
  QTest::mousePress(host.get(), Qt::LeftButton, {}, QPoint((int)r.x + 1, (int)r.y + 5));
  QTest::mouseMove(host.get(), QPoint((int)r.x + 370, (int)r.y + 5));
  QTest::mouseRelease(host.get(), Qt::LeftButton, {}, QPoint((int)r.x + 370, (int)r.y + 5));
  EXPECT_EQ(pl_selection_view(), label);
  EXPECT_EQ(pl_selected_text(), "hello wrapped world");

  // The range is given as start and end offsets with the end excluded: "hello " fills 0 to 5, so 6
  // to 13 is "wrapped".
  pl_select(label, 6, 13);
  QTest::keyClick(host.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "wrapped");

  pl_remove(label);
  settle();
  EXPECT_EQ(pl_selection_view(), nullptr) << "a freed label drops the selection";
}

TEST_F(HostTest, MenuCopyKeepsTheSelectionMadeWhenItOpened) {
  PLView *label = pl_add(root, pl_new(PL_LABEL, {10, 100, 380, 60}));
  label->text = "copy me please";
  label->flags |= PLF_MULTILINE | PLF_SELECTABLE;
  pl_select(label, 5, 7);
  // A known old value, so that text left on the clipboard by an earlier test can't make the check
  // pass.
  QGuiApplication::clipboard()->setText("before");
  // While the menu is open a live event rebuilds the panel, then the user picks Copy.
  QTimer::singleShot(50, [&] {
    // Once settle has run, the original label is freed and its replacement has no selection. The
    // copied text must therefore come from what was captured when the menu opened, and `label`
    // must not be read again.
    ui_clear(root);
    PLView *again = pl_add(root, pl_new(PL_LABEL, {10, 100, 380, 60}));
    again->text = "copy me please";
    settle();
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu) return ADD_FAILURE() << "no menu";
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
  });
  const PLRect r = pl_window_rect(label);
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint((int)r.x + 5, (int)r.y + 5),
                       host->mapToGlobal(QPoint((int)r.x + 5, (int)r.y + 5)));
  // The call returns only after the menu closes; the timer set above fires while the menu is open,
  // which is why it has to be started first.
  QApplication::sendEvent(host.get(), &ev);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "me");
}

TEST_F(HostTest, NativeFieldFollowsFrameAndHiddenAncestors) {
  PLView *card = pl_add(root, pl_new(PL_PLAIN, {0, 0, 400, 300}));
  PLView *field = pl_add(card, ui_field("name", false, {10, 10, 100, 26}));
  settle();
  // A QPointer turns null when its widget is deleted, which lets the last check see the deletion
  // without touching freed memory.
  QPointer<QWidget> w = field->native;
  ASSERT_TRUE(w);
  // The widget is a child of the host, not of anything standing for the card, so Qt won't hide it
  // along with the card; the placement step has to carry the hidden state over.
  EXPECT_EQ(w->parentWidget(), host.get());
  EXPECT_EQ(w->geometry(), QRect(10, 264, 100, 26));
  EXPECT_TRUE(w->isVisible());

  ui_set_frame(field, {20, 40, 150, 26});
  ui_set_hidden(card, true);
  settle();
  // The new frame is applied even though the card is hidden: 300 - 40 - 26 = 234 from the top.
  EXPECT_EQ(w->geometry(), QRect(20, 234, 150, 26));
  EXPECT_FALSE(w->isVisible());

  ui_set_hidden(card, false);
  settle();
  EXPECT_TRUE(w->isVisible());

  ui_clear(card);
  settle();
  EXPECT_FALSE(w) << "the widget goes with its element";
}

// ---- Lifetime --------------------------------------------------------------------------

TEST(ViewLifetime, RemovedElementsLiveUntilCollectedUnlessRetainedOrReadded) {
  // Counts are compared with this starting value, since the live count is global and may include
  // elements made elsewhere.
  size_t base = pl_live_count();
  PLView *parent = plain(nullptr, {0, 0, 100, 100});
  PLView *a = plain(parent, {0, 0, 10, 10});
  plain(a, {0, 0, 5, 5});
  PLView *kept = plain(parent, {0, 0, 10, 10});
  PLView *moved = plain(parent, {0, 0, 10, 10});
  pl_retain(kept);
  ui_clear(parent);
  EXPECT_EQ(a->w, 10) << "still valid during the current event";
  // Adding a removed element again before the collection takes it off the list of those to be
  // freed.
  pl_add(parent, moved);
  pl_collect();
  EXPECT_EQ(pl_live_count(), base + 3) << "parent, retained and re-added remain";
  EXPECT_EQ(moved->parent, parent);
  // Giving up the last hold doesn't free the element on the spot in this test's terms; the count
  // is read after the next collection, when only the parent and `moved` remain.
  pl_release(kept);
  pl_collect();
  EXPECT_EQ(pl_live_count(), base + 2);
  // Destroying a root takes its children with it at once, with no collection needed before the
  // count is back at its start.
  pl_destroy(parent);
  EXPECT_EQ(pl_live_count(), base);
}

// ---- Painting and text -----------------------------------------------------------------

TEST(ViewPaint, PaintsBackgroundsWhereTheWindowRectsSay) {
  PLView *root = plain(nullptr, {0, 0, 200, 100});
  PLView *box = plain(root, {10, 20, 50, 40});
  box->flags |= PLF_HAS_BG;
  box->bg_rgb = 0xff0000;
  PLView *list = plain(root, {100, 0, 100, 100}, true);
  PLView *row = plain(list, {0, 10, 100, 20});
  row->flags |= PLF_HAS_BG;
  row->bg_rgb = 0x0000ff;
  PLView *gone = plain(root, {20, 0, 40, 15});
  gone->flags |= PLF_HAS_BG | PLF_HIDDEN;
  gone->bg_rgb = 0x00ff00;
  // This format keeps the alpha byte at full, so pixels compare equal to qRgb values.
  QImage img(200, 100, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  pl_paint(&p, root, QRectF(0, 0, 200, 100));
  // Painting has to be finished before the pixels are read back.
  p.end();
  EXPECT_EQ(img.pixel(35, 60), qRgb(255, 0, 0));    // window rect (10, 40, 50, 40)
  // If y were not turned over, the box would span 20 to 60 and this point would be red.
  EXPECT_EQ(img.pixel(35, 30), qRgb(255, 255, 255));
  EXPECT_EQ(img.pixel(150, 20), qRgb(0, 0, 255));   // flipped: 10 from the top
  EXPECT_EQ(img.pixel(150, 35), qRgb(255, 255, 255));
  // The hidden box would cover x 20 to 60 and y 85 to 100, so its green would show at this point
  // if it were painted.
  EXPECT_EQ(img.pixel(30, 92), qRgb(255, 255, 255)) << "hidden";
  pl_destroy(root);
}

TEST(ViewText, WrapHeightGrowsAsTheWidthShrinks) {
  QString text = "The quick brown fox jumps over the lazy dog again and again and again";
  // The height of a single line serves as the unit for the other checks, so they hold whatever
  // font the machine supplies.
  double one = pl_wrap_height("x", 14, false, 1000);
  double wide = pl_wrap_height(text, 14, false, 2000);
  double narrow = pl_wrap_height(text, 14, false, 120);
  EXPECT_GT(one, 10);
  EXPECT_DOUBLE_EQ(wide, one);
  EXPECT_GE(narrow, 3 * one);
  // The same question must give the same answer after other widths have been asked about.
  EXPECT_DOUBLE_EQ(pl_wrap_height(text, 14, false, 120), narrow);
  EXPECT_GT(pl_wrap_height("x\ny", 14, false, 1000), one) << "newline breaks the line";
  EXPECT_DOUBLE_EQ(pl_wrap_height("", 14, false, 1000), one) << "empty text: one line";
}

// The UI face is looked up on a thread while start-up goes on; its answer is for the family
// it was asked about only. fonts-inter comes with the build's packages.
TEST(StartFonts, ProbeAnswersForItsOwnFamilyOnly) {
  const char *none = "No Face Is Called This";
  pl_font_probe("Inter");
  EXPECT_FALSE(pl_font_installed(none));  // the probe's answer was for another family
  pl_font_probe(none);
  EXPECT_FALSE(pl_font_installed(none));
  // The probe is started again because the one before it asked about the missing family.
  pl_font_probe("Inter");
  EXPECT_TRUE(pl_font_installed("Inter"));
  EXPECT_TRUE(pl_font_installed("Inter"));  // no probe left: asked on this thread
}
