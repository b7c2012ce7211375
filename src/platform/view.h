// The element tree: plain rectangles with a frame in their parent, an autoresizing mask,
// a flags bitfield, a kind and what that kind draws. One host widget (host.h) paints a
// whole tree; real Qt widgets appear only inside native-host elements (text fields,
// pop-ups, scroll areas). Main thread only.
//
// Coordinates follow the AppKit model the rest of the program is written against: a
// plain element places its children from its bottom-left corner with y growing upwards,
// a flipped element from its top-left corner with y growing downwards. Painting, hit
// testing and native widgets work in window coordinates: top-left of the host widget.
//
// Ownership: a parent owns its children. pl_remove detaches an element and destroys it at
// the next event-loop turn unless something retained it (pl_retain), so the sender of an
// action stays valid while the action runs even when the handler rebuilds its panel.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <vector>

class PLHost;
class QFont;
class QPainter;
class QWidget;
struct PLExtra;

struct PLRect {
  double x, y, w, h;
};

enum PLKind : uint8_t {
  PL_PLAIN,
  PL_LABEL,
  PL_BUTTON,
  PL_IMAGE,
  PL_NATIVE,  // hosts a QLineEdit or a QComboBox
  PL_SCROLL,  // hosts a scroll area whose document is another element tree
};

enum PLFlag : uint32_t {
  PLF_HIDDEN = 1u << 0,
  PLF_FLIPPED = 1u << 1,
  PLF_MASKS = 1u << 2,          // clips its content and children to its rounded bounds
  PLF_CLICK_THROUGH = 1u << 3,  // not hit itself; its children still are
  PLF_MULTILINE = 1u << 4,
  PLF_SELECTABLE = 1u << 5,
  PLF_BOLD = 1u << 6,
  PLF_HAS_BG = 1u << 7,
  PLF_HAS_BORDER = 1u << 8,
  PLF_DOOMED = 1u << 9,  // detached and waiting for pl_collect
  PLF_EMOJI = 1u << 10,  // single-line text that is an emoji: the colour emoji face first
  PLF_TAB_STOP = 1u << 11,  // a button that Tab stops at, among its window's fields
  PLF_ROW_START = 1u << 12,  // first of a run of siblings that screen readers hear as one row
};

// Autoresizing mask bits (AppKit's values).
enum PLMask : uint8_t {
  PLM_MIN_X = 1,   // left margin flexible
  PLM_WIDTH = 2,
  PLM_MAX_X = 4,   // right margin flexible
  PLM_MIN_Y = 8,   // bottom margin flexible (top margin in a flipped parent)
  PLM_HEIGHT = 16,
  PLM_MAX_Y = 32,  // top margin flexible (bottom margin in a flipped parent)
};

enum PLCursor : uint8_t { PL_CURSOR_ARROW, PL_CURSOR_HAND, PL_CURSOR_IBEAM };

struct PLView {
  double x = 0, y = 0, w = 0, h = 0;  // frame in the parent's coordinates
  PLView *parent = nullptr;
  std::vector<PLView *> children;  // z-order: later on top
  uint32_t flags = 0;
  uint8_t kind = PL_PLAIN;
  uint8_t align = 0;  // text alignment: 0 left, 1 right, 2 centre
  uint8_t mask = 0;   // PLMask bits
  uint8_t cursor = PL_CURSOR_ARROW;
  int32_t refs = 0;   // retains besides the parent's
  uint32_t bg_rgb = 0, border_rgb = 0, text_rgb = 0;
  double radius = 0, border_w = 0, font_size = 13;
  QString text, tooltip;
  const char *action = nullptr;  // static text, e.g. "onSend:"
  int64_t tag = 0;
  // Static text: the action a right-click on the element (or a screen reader's "show menu")
  // dispatches, with the element's tag and the element as sender; null for none.
  const char *menu_action = nullptr;
  QImage image;                  // image elements: drawn scaled to fit, centred
  PLHost *host = nullptr;        // set on the root of a hosted tree only
  QPointer<QWidget> native;      // native-host and scroll elements
  PLView *doc = nullptr;         // scroll elements: the document element
  PLExtra *extra = nullptr;      // caches made while painting (text layout, scaled image)
};

// ---- Tree ------------------------------------------------------------------------------
PLView *pl_new(uint8_t kind, PLRect frame);
PLView *pl_add(PLView *parent, PLView *child);  // on top; moves it from an old parent
void pl_remove(PLView *v);                      // detach; destroyed later unless retained
void pl_clear(PLView *v);                       // pl_remove every child
void pl_retain(PLView *v);
void pl_release(PLView *v);  // the last release of a detached element queues it
void pl_destroy(PLView *v);  // detach and free now (with children nobody retained)
void pl_collect();           // free what is queued; runs by itself each event-loop turn
size_t pl_live_count();      // elements alive (tests, leak checks)

// ---- Geometry --------------------------------------------------------------------------
void pl_set_frame(PLView *v, PLRect r);  // autoresizes the children when the size changed
PLRect pl_frame(const PLView *v);
PLRect pl_window_rect(const PLView *v);  // top-left coordinates of the host widget
void pl_set_hidden(PLView *v, bool hidden);
bool pl_shown(const PLView *v);   // neither it nor an ancestor hidden
PLHost *pl_host_of(const PLView *v);
void pl_invalidate(PLView *v);    // ask the host to repaint the element's rectangle

// Topmost element at the point (x, y), given in v's top-left coordinates; hidden elements
// and their children are skipped, click-through elements are skipped themselves.
PLView *pl_hit_test(PLView *v, double x, double y);
// Topmost button in the tree whose action and tag are these (press state after a rebuild).
PLView *pl_find_button(PLView *root, const char *action, int64_t tag);

// ---- Text ------------------------------------------------------------------------------
QFont pl_font(double size, bool bold);
double pl_wrap_height(const QString &text, double size, bool bold, double width);
constexpr double PL_TEXT_PAD = 2;  // text inset on the left and right of labels

// ---- Painting --------------------------------------------------------------------------
// Paints v and its children at their window positions, skipping what lies outside dirty.
void pl_paint(QPainter *p, PLView *v, const QRectF &dirty);

// ---- Actions ---------------------------------------------------------------------------
typedef void (*PLDispatchFn)(const char *action, int64_t tag, PLView *sender);
void pl_set_dispatch(PLDispatchFn fn);
void pl_dispatch(const char *action, int64_t tag, PLView *sender);

// ---- Native widgets --------------------------------------------------------------------
// Makes v (kind PL_NATIVE or PL_SCROLL) the host of w; the widget is deleted with v.
void pl_attach_native(PLView *v, QWidget *w);
// Moves every native widget to its element's window rectangle and shows it exactly when
// the element is shown in a host. Runs by itself once per event-loop turn after a change.
void pl_sync_natives();

// ---- Text selection (one multiline selectable label at a time) -------------------------
PLView *pl_selection_view();
QString pl_selected_text();
void pl_select(PLView *label, int start, int end);  // character range; null clears
