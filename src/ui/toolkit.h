// The view toolkit: every screen element is made and changed through these calls. An
// element comes back ready and styled; the caller adds it to a parent, which owns it from
// then on. Frames are (x, y, width, height) in the parent: from the bottom-left corner in
// plain views, from the top-left in flipped views (list documents). Colours are 0xRRGGBB.
// Every function takes a null element and then does nothing (getters return empty values).
// Main thread only.
#pragma once

#include "platform/view.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>

constexpr uint32_t UI_NO_BG = 0xFFFFFFFF;  // ui_button: transparent, no background
extern const uint32_t AV_PALETTE[8];       // avatar circle colours, by name hash
extern const char *g_flip_class;           // "PLFlipView" once ui_init_classes has run

// ---- Making elements -------------------------------------------------------------------
void ui_init_classes();
QColor ui_color(uint32_t rgb, double alpha);
void ui_set_bg(PLView *v, uint32_t rgb, double radius);
void ui_set_border(PLView *v, uint32_t rgb, double width);
PLView *ui_view(PLRect frame);
PLView *ui_flip_view(PLRect frame);  // null before ui_init_classes
PLView *ui_divider(PLRect frame);    // filled with the theme's raised_bg
void ui_clear(PLView *v);            // the children are gone after the current event
PLView *ui_label(const char *text, bool bold, uint32_t rgb, bool multiline, double size,
                 PLRect frame);
PLView *ui_label(const QString &text, bool bold, uint32_t rgb, bool multiline, double size,
                 PLRect frame);
double ui_wrap_height(PLView *label, double width);  // cached per text, font and width
void ui_set_title(PLView *button, const char *title, uint32_t rgb, int alignment, double size);
void ui_set_title(PLView *button, const QString &title, uint32_t rgb, int alignment,
                  double size);
// alignment 0 left (regular title), 1 right (regular), 2 centre (bold title).
PLView *ui_button(const char *title, void *target, const char *action, int64_t tag,
                  uint32_t title_rgb, uint32_t bg_rgb, double size, PLRect frame, int alignment);
PLView *ui_button(const QString &title, void *target, const char *action, int64_t tag,
                  uint32_t title_rgb, uint32_t bg_rgb, double size, PLRect frame, int alignment);
PLView *ui_field(const char *placeholder, bool secure, PLRect frame);
// A text field of several lines: Return fires its action, Shift+Return starts a new line.
PLView *ui_text_area(const char *placeholder, PLRect frame);
int ui_text_lines(PLView *v);      // the lines its text takes at its width (wrapped ones too)
double ui_line_height(PLView *v);  // one line of its font
PLView *ui_avatar(const char *name, const char *avatar_path, double x, double y, double size);
PLView *ui_avatar(const QString &name, const QString &avatar_path, double x, double y,
                  double size);
PLView *ui_popup(void *target, const char *action, PLRect frame);
void ui_popup_add(PLView *popup, const char *title, int64_t tag);
void ui_popup_add(PLView *popup, const QString &title, int64_t tag);
int64_t ui_popup_selected_tag(PLView *popup);  // 0 without a selected item
void ui_popup_select_tag(PLView *popup, int64_t tag);
// A scroll view showing the (flipped) document, which keeps the scroll view's width; the
// document's height sets the scroll range. The scroll bar floats over the content.
PLView *ui_scroll_view(PLView *document, bool vertical_scroller, PLRect frame);
PLView *ui_scroll_doc(PLView *scroll);
void ui_scroll_to_bottom(PLView *scroll, PLView *document);
// Scrolls so that the document's y is at the top of the visible part (as far as it goes).
void ui_scroll_to_y(PLView *scroll, PLView *document, double y);
int ui_scroll_offset(PLView *scroll);  // distance scrolled from the document's top
void ui_scroll_on_move(PLView *scroll, void (*fn)());  // called when the offset moves

// Long lists build only the rows near what can be seen: the band of the document a screenful
// either side of the scroll view's visible part. A list keeps the band it built (building is
// set while it builds, since the rebuild's own resizing moves the view too) and rebuilds when
// a scroll leaves it.
struct UiBand {
  double lo = 0, hi = 0;
  bool building = false;
};
UiBand ui_scroll_band(PLView *scroll);  // the band to build now, building set
bool ui_band_holds(const UiBand &band, double y, double h);  // a row at y, h tall, is in it
bool ui_scroll_left_band(PLView *scroll, const UiBand &built);
// Adds an image element at (0, 0, w, h) to the container, scaled to fit and centred.
void attach_image_rect(PLView *container, const QImage &img, double w, double h);

// Shows the picture at url as a size-by-size image in the container once it is loaded
// (net_load_avatar, placed with attach_image_rect).
void ui_load_avatar(PLView *container, const QString &url, double size);
// The same for a picture of a message, w x h; done as net_load_chat_image says.
void ui_load_chat_image(PLView *container, const QString &url, std::function<void()> done,
                        double w, double h);

// ---- Tree and properties ---------------------------------------------------------------
// Returns child. Without a parent the child is freed after the current event.
PLView *ui_add(PLView *parent, PLView *child);
QString ui_text(PLView *v);  // label text, button title, field text, pop-up item title
void ui_set_text(PLView *v, const QString &text);
void ui_set_text_color(PLView *v, uint32_t rgb);
void ui_set_font(PLView *v, double size, bool bold);
void ui_clear_bg(PLView *v);  // no background and no border
void ui_set_hidden(PLView *v, bool hidden);
bool ui_hidden(PLView *v);
void ui_set_frame(PLView *v, PLRect frame);
PLRect ui_frame(PLView *v);
void ui_set_mask(PLView *v, int mask);
void ui_set_tooltip(PLView *v, const QString &text);
void ui_set_tab_stop(PLView *button);  // Tab stops at it, in the window's tree order
// The first element of a row made of the siblings up to the next row's first: a screen
// reader hears the row's labels as one list item (a message in the transcript).
void ui_set_row_start(PLView *v);
void ui_set_action(PLView *v, const char *action, int64_t tag);  // fields: on Return
// A right-click on the element (or a screen reader's "show menu") dispatches the action with
// the tag; the tag is the element's own (not for buttons, whose tag is their click's).
void ui_set_menu(PLView *v, const char *action, int64_t tag);
void ui_focus(PLView *v);
// Calls fn after every change of a field's text, by the user or by ui_set_text.
void ui_on_edit(PLView *v, void (*fn)());
