// The widgets that carry element trees: PLHost paints one tree and turns mouse and key
// events into hit tests, clicks, tooltips, cursors and text selection; PLScrollArea is the
// scroll view whose document is another PLHost. Main thread only.
#pragma once

#include "platform/view.h"

#include <QScrollArea>
#include <QWidget>

class QPainter;
class QScrollBar;

// access.cpp: the accessibility factory for hosts (installed by the first host), the
// note to a listening screen reader that a host's elements changed, and that Tab put the
// focus on one of its buttons.
void pl_access_install();
void pl_access_changed(PLHost *host);
void pl_access_focused(PLHost *host, PLView *button);

class PLHost : public QWidget {
  Q_OBJECT

 public:
  // A window host makes its own root, a plain element that always has the widget's size.
  // A document host (scroll views) takes the document element as root instead and
  // follows its height.
  explicit PLHost(QWidget *parent = nullptr, PLView *document = nullptr);
  ~PLHost() override;

  PLView *root();  // the content element; for a window host always the widget's size
  void invalidate(const QRectF &r);  // one update per event-loop turn for a burst
  bool is_document() const { return m_document; }
  void set_resize_hook(void (*fn)()) { m_on_resized = fn; }
  // Moves on every invalidation: the accessibility interface (access.cpp) remakes its list
  // of exposed elements when it changed.
  uint64_t a11y_gen() const { return m_a11y_gen; }
  // focus.cpp: the button marked PLF_TAB_STOP that Tab put the focus on, while this host
  // has the focus; kept by action and tag, so a rebuilt panel keeps it.
  PLView *focused_button();

 protected:
  void paintEvent(QPaintEvent *e) override;
  void resizeEvent(QResizeEvent *e) override;
  void mousePressEvent(QMouseEvent *e) override;
  void mouseMoveEvent(QMouseEvent *e) override;
  void mouseReleaseEvent(QMouseEvent *e) override;
  void keyPressEvent(QKeyEvent *e) override;
  void contextMenuEvent(QContextMenuEvent *e) override;
  bool event(QEvent *e) override;
  bool focusNextPrevChild(bool next) override;  // focus.cpp
  void focusOutEvent(QFocusEvent *e) override;   // focus.cpp

 private:
  bool key_on_focused(QKeyEvent *e);  // focus.cpp: Return, Enter or Space press it
  void paint_focus(QPainter *p);      // focus.cpp: the ring around the focused button
  PLView *hit(QPointF pos) const;
  int char_at(PLView *label, QPointF pos) const;

  PLView *m_root = nullptr;
  bool m_document = false;
  void (*m_on_resized)() = nullptr;
  // Press state as a stable key: survives the pressed button being rebuilt.
  bool m_pressed = false;
  const char *m_press_action = nullptr;
  int64_t m_press_tag = 0;
  bool m_selecting = false;
  int m_sel_anchor = 0;
  uint8_t m_cursor = PL_CURSOR_ARROW;
  QRectF m_dirty;
  bool m_flush_posted = false;
  uint64_t m_a11y_gen = 0;
  const char *m_focus_action = nullptr;  // the focused button's key
  int64_t m_focus_tag = 0;
};

// The scroll view: no frame, no horizontal bar, and a thin vertical bar laid over the
// content so the document keeps the full width.
class PLScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  PLScrollArea(QWidget *parent, PLView *document, bool vertical_scroller);
  PLHost *doc_host() const { return m_host; }
  int offset() const;
  void scroll_to(int y, int max);            // the range is set here too: it may be hidden
  void fit_document(int width, int height);  // the document widget's size
  void set_scroll_hook(void (*fn)()) { m_on_scrolled = fn; }  // the offset moved

 protected:
  void resizeEvent(QResizeEvent *e) override;

 private:
  void place_bar();
  PLHost *m_host;
  QScrollBar *m_bar;
  bool m_show_bar;
  void (*m_on_scrolled)() = nullptr;
};
