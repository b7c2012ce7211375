// Key presses looked at before a native widget handles them (an event filter owned by the
// widget). Main thread.
#include "platform/keys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace {
class PLKeyWatch : public QObject {
 public:
  PLKeyWatch(QWidget *w, std::function<bool(QKeyEvent *)> fn) : QObject(w), m_fn(std::move(fn)) {}
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() != QEvent::KeyPress) return false;
    return m_fn(static_cast<QKeyEvent *>(e));
  }

 private:
  std::function<bool(QKeyEvent *)> m_fn;
};
}  // namespace

void pl_on_key(QWidget *w, std::function<bool(QKeyEvent *)> fn) {
  if (w) w->installEventFilter(new PLKeyWatch(w, std::move(fn)));
}
