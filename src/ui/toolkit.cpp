// The view toolkit: constructors of styled elements and the small setters the panels use.
// Theme colours are read from TH when an element is made. Main thread only.
//
// [SECTION] Colours and plain views
// [SECTION] Labels and buttons
// [SECTION] Fields and pop-ups
// [SECTION] Avatars and images
// [SECTION] Scroll views
// [SECTION] Properties
#include "ui/toolkit.h"
#include "net/media.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "ui/theme.h"

#include <QComboBox>
#include <algorithm>
#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPalette>

const uint32_t AV_PALETTE[8] = {0x2f9e44, 0x1c7ed6, 0xd6336c, 0xf08c00,
                                0x7048e8, 0x0c8599, 0xe03131, 0x5c940d};

const char *g_flip_class = nullptr;  // main thread; set once at start

// ---------------------------------------------------------------------------------------
// [SECTION] Colours and plain views
// ---------------------------------------------------------------------------------------

void ui_init_classes() { g_flip_class = "PLFlipView"; }

QColor ui_color(uint32_t rgb, double alpha) {
  QColor c((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  c.setAlphaF(alpha);
  return c;
}

void ui_set_bg(PLView *v, uint32_t rgb, double radius) {
  if (!v) return;
  v->flags |= PLF_HAS_BG;
  v->bg_rgb = rgb & 0xFFFFFF;
  v->radius = radius;
  pl_invalidate(v);
}

void ui_set_border(PLView *v, uint32_t rgb, double width) {
  if (!v) return;
  v->flags |= PLF_HAS_BORDER;
  v->border_rgb = rgb & 0xFFFFFF;
  v->border_w = width;
  pl_invalidate(v);
}

PLView *ui_view(PLRect frame) { return pl_new(PL_PLAIN, frame); }

PLView *ui_flip_view(PLRect frame) {
  if (!g_flip_class) return nullptr;
  PLView *v = pl_new(PL_PLAIN, frame);
  v->flags |= PLF_FLIPPED;
  return v;
}

PLView *ui_divider(PLRect frame) {
  PLView *v = ui_view(frame);
  ui_set_bg(v, TH->raised_bg, 0);
  return v;
}

void ui_clear(PLView *v) { pl_clear(v); }

// ---------------------------------------------------------------------------------------
// [SECTION] Labels and buttons
// ---------------------------------------------------------------------------------------

PLView *ui_label(const QString &text, bool bold, uint32_t rgb, bool multiline, double size,
                 PLRect frame) {
  PLView *v = pl_new(PL_LABEL, frame);
  v->text = text;
  v->text_rgb = rgb & 0xFFFFFF;
  v->font_size = size;
  if (bold) v->flags |= PLF_BOLD;
  if (multiline) {
    v->flags |= PLF_MULTILINE | PLF_SELECTABLE;
    v->cursor = PL_CURSOR_IBEAM;
  }
  return v;
}

PLView *ui_label(const char *text, bool bold, uint32_t rgb, bool multiline, double size,
                 PLRect frame) {
  return ui_label(QString::fromUtf8(text ? text : ""), bold, rgb, multiline, size, frame);
}

double ui_wrap_height(PLView *label, double width) {
  if (!label) return 0;
  return pl_wrap_height(label->text, label->font_size, label->flags & PLF_BOLD, width);
}

void ui_set_title(PLView *button, const QString &title, uint32_t rgb, int alignment,
                  double size) {
  if (!button) return;
  button->text = title;
  button->text_rgb = rgb & 0xFFFFFF;
  button->align = (uint8_t)alignment;
  button->font_size = size;
  if (alignment == 2)
    button->flags |= PLF_BOLD;
  else
    button->flags &= ~PLF_BOLD;
  pl_invalidate(button);
}

void ui_set_title(PLView *button, const char *title, uint32_t rgb, int alignment, double size) {
  ui_set_title(button, QString::fromUtf8(title ? title : ""), rgb, alignment, size);
}

PLView *ui_button(const QString &title, void *, const char *action, int64_t tag,
                  uint32_t title_rgb, uint32_t bg_rgb, double size, PLRect frame,
                  int alignment) {
  PLView *b = pl_new(PL_BUTTON, frame);
  b->action = action;
  b->tag = tag;
  b->cursor = PL_CURSOR_HAND;
  ui_set_title(b, title, title_rgb, alignment, size);
  if (bg_rgb != UI_NO_BG) ui_set_bg(b, bg_rgb, 6);
  return b;
}

PLView *ui_button(const char *title, void *target, const char *action, int64_t tag,
                  uint32_t title_rgb, uint32_t bg_rgb, double size, PLRect frame, int alignment) {
  return ui_button(QString::fromUtf8(title ? title : ""), target, action, tag, title_rgb, bg_rgb,
                   size, frame, alignment);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Fields and pop-ups
// ---------------------------------------------------------------------------------------

static void field_colours(QLineEdit *le, uint32_t text_rgb) {
  QPalette p = le->palette();
  p.setColor(QPalette::Base, Qt::transparent);  // the element paints the box underneath
  p.setColor(QPalette::Text, ui_color(text_rgb, 1));
  p.setColor(QPalette::PlaceholderText, ui_color(TH->muted_text, 1));
  le->setPalette(p);
}

PLView *ui_field(const char *placeholder, bool secure, PLRect frame) {
  PLView *v = pl_new(PL_NATIVE, frame);
  auto *le = new QLineEdit;
  le->setPlaceholderText(QString::fromUtf8(placeholder ? placeholder : ""));
  if (secure) le->setEchoMode(QLineEdit::Password);
  le->setFrame(false);
  le->setAttribute(Qt::WA_MacShowFocusRect, false);
  le->setTextMargins(PL_TEXT_PAD, 0, PL_TEXT_PAD, 0);
  le->setFont(pl_font(13, false));
  v->font_size = 13;
  v->text_rgb = TH->text;
  field_colours(le, TH->text);
  // Return fires the field's action, if one was set, with the field's tag.
  QObject::connect(le, &QLineEdit::returnPressed, le,
                   [v] { pl_dispatch(v->action, v->tag, v); });
  pl_attach_native(v, le);
  ui_set_bg(v, TH->raised_bg, 6);
  ui_set_border(v, TH->muted_text, 0.5);
  return v;
}

static QPlainTextEdit *plain_edit(PLView *v) {
  return v ? qobject_cast<QPlainTextEdit *>(v->native.data()) : nullptr;
}

static void area_colours(QPlainTextEdit *te, uint32_t text_rgb) {
  QPalette p = te->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, ui_color(text_rgb, 1));
  p.setColor(QPalette::PlaceholderText, ui_color(TH->muted_text, 1));
  te->setPalette(p);
  te->viewport()->setAutoFillBackground(false);
}

PLView *ui_text_area(const char *placeholder, PLRect frame) {
  PLView *v = pl_new(PL_NATIVE, frame);
  auto *te = new QPlainTextEdit;
  te->setPlaceholderText(QString::fromUtf8(placeholder ? placeholder : ""));
  te->setFrameShape(QFrame::NoFrame);
  te->setAttribute(Qt::WA_MacShowFocusRect, false);
  te->setTabChangesFocus(true);
  te->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  te->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  te->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  te->document()->setDocumentMargin(0);
  te->setContentsMargins(PL_TEXT_PAD, 0, PL_TEXT_PAD, 0);
  te->setFont(pl_font(13, false));
  v->font_size = 13;
  v->text_rgb = TH->text;
  area_colours(te, TH->text);
  // Return fires the action (as in a one-line field); Shift+Return starts a new line.
  pl_on_key(te, [v, te](QKeyEvent *e) {
    if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter) return false;
    if (e->modifiers() & Qt::ShiftModifier) {
      te->insertPlainText(QStringLiteral("\n"));
      te->ensureCursorVisible();
      return true;
    }
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return true;
    pl_dispatch(v->action, v->tag, v);
    return true;
  });
  pl_attach_native(v, te);
  ui_set_bg(v, TH->raised_bg, 6);
  ui_set_border(v, TH->muted_text, 0.5);
  return v;
}

int ui_text_lines(PLView *v) {
  QPlainTextEdit *te = plain_edit(v);
  if (!te) return 1;
  // The plain-text layout measures its document in lines, wrapped ones included.
  return std::max(1, (int)te->document()->documentLayout()->documentSize().height());
}

double ui_line_height(PLView *v) {
  return v ? QFontMetricsF(pl_font(v->font_size, v->flags & PLF_BOLD)).lineSpacing() : 0;
}

static QComboBox *combo(PLView *v) {
  return v ? qobject_cast<QComboBox *>(v->native.data()) : nullptr;
}

static QLineEdit *line_edit(PLView *v) {
  return v ? qobject_cast<QLineEdit *>(v->native.data()) : nullptr;
}

PLView *ui_popup(void *, const char *action, PLRect frame) {
  PLView *v = pl_new(PL_NATIVE, frame);
  auto *cb = new QComboBox;
  cb->setFont(pl_font(13, false));
  v->action = action;
  v->font_size = 13;
  // A choice by the user sends the action with the chosen item's tag.
  QObject::connect(cb, &QComboBox::activated, cb, [v, cb](int i) {
    pl_dispatch(v->action, cb->itemData(i).toLongLong(), v);
  });
  pl_attach_native(v, cb);
  return v;
}

void ui_popup_add(PLView *popup, const QString &title, int64_t tag) {
  QComboBox *cb = combo(popup);
  if (!cb) return;
  // As in a menu, an item with the same title is replaced by the new last one.
  int old = cb->findText(title, Qt::MatchExactly);
  if (old >= 0) cb->removeItem(old);
  cb->addItem(title, QVariant((qlonglong)tag));
}

void ui_popup_add(PLView *popup, const char *title, int64_t tag) {
  ui_popup_add(popup, QString::fromUtf8(title ? title : ""), tag);
}

int64_t ui_popup_selected_tag(PLView *popup) {
  QComboBox *cb = combo(popup);
  if (!cb || cb->currentIndex() < 0) return 0;
  return cb->currentData().toLongLong();
}

void ui_popup_select_tag(PLView *popup, int64_t tag) {
  QComboBox *cb = combo(popup);
  if (!cb) return;
  int i = cb->findData(QVariant((qlonglong)tag));
  if (i >= 0) cb->setCurrentIndex(i);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Avatars and images
// ---------------------------------------------------------------------------------------

PLView *ui_avatar(const char *name, const char *avatar_path, double x, double y, double size) {
  PLView *v = ui_view({x, y, size, size});
  const char *n = name ? name : "";
  uint32_t h = 0;
  for (const unsigned char *c = (const unsigned char *)n; *c; c++) h = h * 31 + *c;
  ui_set_bg(v, AV_PALETTE[h & 7], size * 0.5);
  v->flags |= PLF_MASKS;

  // The first character: its length read from the lead byte; only a-z change case.
  char initial[5] = "?";
  unsigned char b = (unsigned char)n[0];
  if (b) {
    int len = b > 0xEF ? 4 : b > 0xDF ? 3 : b < 0xC0 ? 1 : 2;
    int i = 0;
    for (; i < len && n[i]; i++) initial[i] = n[i];
    initial[i] = 0;
    if (len == 1 && b >= 'a' && b <= 'z') initial[0] = (char)(b - 'a' + 'A');
  }
  double fs = 0.42 * size;
  PLView *label = ui_label(initial, true, 0xffffff, false, fs,
                           {0, (size - 1.35 * fs) * 0.5, size, 1.4 * fs});
  label->align = 2;
  pl_add(v, label);

  if (avatar_path && avatar_path[0]) ui_load_avatar(v, QString::fromUtf8(avatar_path), size);
  return v;
}

PLView *ui_avatar(const QString &name, const QString &avatar_path, double x, double y,
                  double size) {
  QByteArray n = name.toUtf8(), p = avatar_path.toUtf8();
  return ui_avatar(name.isNull() ? nullptr : n.constData(),
                   avatar_path.isNull() ? nullptr : p.constData(), x, y, size);
}

void attach_image_rect(PLView *container, const QImage &img, double w, double h) {
  if (!container) return;
  PLView *v = pl_new(PL_IMAGE, {0, 0, w, h});
  v->image = img;
  pl_add(container, v);
}

void ui_load_avatar(PLView *container, const QString &url, double size) {
  net_load_avatar(container, url, size, attach_image_rect);
}

void ui_load_chat_image(PLView *container, const QString &url, std::function<void()> done,
                        double w, double h) {
  net_load_chat_image(container, url, attach_image_rect, std::move(done), w, h);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Scroll views
// ---------------------------------------------------------------------------------------

PLView *ui_scroll_view(PLView *document, bool vertical_scroller, PLRect frame) {
  if (!document) return nullptr;
  PLView *v = pl_new(PL_SCROLL, frame);
  pl_set_frame(document, {0, 0, frame.w, document->h});
  v->doc = document;
  pl_attach_native(v, new PLScrollArea(nullptr, document, vertical_scroller));
  return v;
}

PLView *ui_scroll_doc(PLView *scroll) { return scroll ? scroll->doc : nullptr; }

static PLScrollArea *scroll_area(PLView *scroll) {
  return (scroll && scroll->kind == PL_SCROLL) ? static_cast<PLScrollArea *>(scroll->native.data())
                                               : nullptr;
}

void ui_scroll_to_bottom(PLView *scroll, PLView *document) {
  double visible = scroll ? scroll->h : 0;
  if (!document) return;
  double y = std::max(0.0, document->h - visible);
  PLScrollArea *sa = scroll_area(scroll);
  if (!sa || scroll->doc != document) return;
  pl_sync_natives();  // the document widget must have its new height first
  sa->scroll_to((int)std::ceil(y), (int)std::ceil(std::max(0.0, document->h - scroll->h)));
}

void ui_scroll_to_y(PLView *scroll, PLView *document, double y) {
  PLScrollArea *sa = scroll_area(scroll);
  if (!sa || !document || scroll->doc != document) return;
  pl_sync_natives();
  const int max = (int)std::ceil(std::max(0.0, document->h - scroll->h));
  sa->scroll_to(std::clamp((int)std::floor(y), 0, max), max);
}

void ui_scroll_on_move(PLView *scroll, void (*fn)()) {
  if (PLScrollArea *sa = scroll_area(scroll)) sa->set_scroll_hook(fn);
}

UiBand ui_scroll_band(PLView *scroll) {
  const double shown = scroll ? ui_frame(scroll).h : 0;
  const double off = ui_scroll_offset(scroll);
  const double screen = std::max(shown, 800.0);
  return {off - screen, off + shown + screen, true};
}

bool ui_band_holds(const UiBand &band, double y, double h) {
  return y + h >= band.lo && y <= band.hi;
}

bool ui_scroll_left_band(PLView *scroll, const UiBand &built) {
  if (!scroll || built.building) return false;
  const double off = ui_scroll_offset(scroll);
  return off < built.lo || off + ui_frame(scroll).h > built.hi;
}

int ui_scroll_offset(PLView *scroll) {
  PLScrollArea *sa = scroll_area(scroll);
  return sa ? sa->offset() : 0;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Properties
// ---------------------------------------------------------------------------------------

PLView *ui_add(PLView *parent, PLView *child) {
  if (!parent) {
    // Nobody adopts it: it goes at the end of the current event (or when the last
    // retainer, such as a picture fetch, lets go), and stays usable until then.
    pl_retain(child);
    pl_release(child);
    return child;
  }
  return pl_add(parent, child);
}

QString ui_text(PLView *v) {
  if (QLineEdit *le = line_edit(v)) return le->text();
  if (QPlainTextEdit *te = plain_edit(v)) return te->toPlainText();
  if (QComboBox *cb = combo(v)) return cb->currentText();
  return v ? v->text : QString();
}

void ui_set_text(PLView *v, const QString &text) {
  if (!v) return;
  if (QLineEdit *le = line_edit(v)) {
    le->setText(text);
    return;
  }
  if (QPlainTextEdit *te = plain_edit(v)) {
    if (te->toPlainText() == text) return;
    te->setPlainText(text);
    te->moveCursor(QTextCursor::End);
    return;
  }
  if (v->text == text) return;
  v->text = text;
  if (pl_selection_view() == v) pl_select(nullptr, 0, 0);
  pl_invalidate(v);
}

void ui_set_text_color(PLView *v, uint32_t rgb) {
  if (!v) return;
  v->text_rgb = rgb & 0xFFFFFF;
  if (QLineEdit *le = line_edit(v)) field_colours(le, v->text_rgb);
  if (QPlainTextEdit *te = plain_edit(v)) area_colours(te, v->text_rgb);
  pl_invalidate(v);
}

void ui_set_font(PLView *v, double size, bool bold) {
  if (!v) return;
  v->font_size = size;
  if (bold)
    v->flags |= PLF_BOLD;
  else
    v->flags &= ~PLF_BOLD;
  if (v->native) v->native->setFont(pl_font(size, bold));
  pl_invalidate(v);
}

void ui_clear_bg(PLView *v) {
  if (!v) return;
  pl_invalidate(v);
  v->flags &= ~(PLF_HAS_BG | PLF_HAS_BORDER);
}

void ui_set_hidden(PLView *v, bool hidden) { pl_set_hidden(v, hidden); }

bool ui_hidden(PLView *v) { return v && (v->flags & PLF_HIDDEN); }

void ui_set_frame(PLView *v, PLRect frame) { pl_set_frame(v, frame); }

PLRect ui_frame(PLView *v) { return pl_frame(v); }

void ui_set_mask(PLView *v, int mask) {
  if (v) v->mask = (uint8_t)mask;
}

void ui_set_tab_stop(PLView *button) { button->flags |= PLF_TAB_STOP; }
void ui_set_row_start(PLView *v) { v->flags |= PLF_ROW_START; }

void ui_set_tooltip(PLView *v, const QString &text) {
  if (v) v->tooltip = text;
}

void ui_set_menu(PLView *v, const char *action, int64_t tag) {
  if (!v) return;
  v->menu_action = action;
  v->tag = tag;
}

void ui_set_action(PLView *v, const char *action, int64_t tag) {
  if (!v) return;
  v->action = action;
  v->tag = tag;
}

void ui_on_edit(PLView *v, void (*fn)()) {
  if (QLineEdit *le = line_edit(v)) QObject::connect(le, &QLineEdit::textChanged, le, [fn] { fn(); });
  if (QPlainTextEdit *te = plain_edit(v))
    QObject::connect(te, &QPlainTextEdit::textChanged, te, [fn] { fn(); });
}

void ui_focus(PLView *v) {
  if (!v || !v->native) return;
  pl_sync_natives();
  v->native->setFocus(Qt::OtherFocusReason);
}
