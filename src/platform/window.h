// The top-level window: an in-window menu bar above one host widget that paints the
// content tree. Closing asks a hook first, so the program can hide instead of closing.
#pragma once

#include "platform/host.h"

#include <QStringList>
#include <QWidget>

class QMenuBar;

class PLWindow : public QWidget {
 public:
  PLWindow(QMenuBar *menu, double content_w, double content_h);
  PLHost *content() const { return m_host; }
  void set_close_hook(bool (*fn)(void *window)) { m_should_close = fn; }
  // Local files dropped on the window go to fn, in the order the drop lists them.
  void set_drop_hook(void (*fn)(const QStringList &paths));

 protected:
  void closeEvent(QCloseEvent *e) override;
  void dragEnterEvent(QDragEnterEvent *e) override;
  void dropEvent(QDropEvent *e) override;

 private:
  PLHost *m_host;
  bool (*m_should_close)(void *window) = nullptr;
  void (*m_on_drop)(const QStringList &paths) = nullptr;
};
