// The top-level window: an in-window menu bar above one host widget that paints the
// content tree. Closing asks a hook first, so the program can hide instead of closing.
#pragma once

#include "platform/host.h"

#include <QWidget>

class QMenuBar;

class PLWindow : public QWidget {
 public:
  PLWindow(QMenuBar *menu, double content_w, double content_h);
  PLHost *content() const { return m_host; }
  void set_close_hook(bool (*fn)(void *window)) { m_should_close = fn; }

 protected:
  void closeEvent(QCloseEvent *e) override;

 private:
  PLHost *m_host;
  bool (*m_should_close)(void *window) = nullptr;
};
