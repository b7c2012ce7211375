// Keys a widget sees first (pl_on_key), the push-to-talk key inside the application (an
// application-wide event filter) and the
// button that records a key. The listener for other windows' focus is in x11keys.cpp.
// Main thread only.
#include "platform/keys.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>

// ---------------------------------------------------------------------------------------
// [SECTION] Key names
// ---------------------------------------------------------------------------------------

static bool is_modifier(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
         key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_Super_L ||
         key == Qt::Key_Super_R || key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R;
}

int pl_key_from_text(const QString &portable) {
  // A modifier's key is written "Control", "Shift", ...; its modifier name alone means it too.
  static const struct {
    const char *name;
    int key;
  } MODIFIERS[] = {{"Ctrl", Qt::Key_Control}, {"Shift", Qt::Key_Shift}, {"Alt", Qt::Key_Alt},
                   {"Meta", Qt::Key_Meta}};
  for (const auto &m : MODIFIERS)
    if (portable.trimmed().compare(QLatin1String(m.name), Qt::CaseInsensitive) == 0) return m.key;
  const QKeySequence seq = QKeySequence::fromString(portable.trimmed(), QKeySequence::PortableText);
  if (seq.isEmpty()) return 0;
  const int key = seq[0].key();
  return key == Qt::Key_unknown ? 0 : key;
}

QString pl_key_text(int qt_key) {
  if (qt_key <= 0) return QString();
  return QKeySequence(qt_key).toString(QKeySequence::PortableText);
}

// ---------------------------------------------------------------------------------------
// [SECTION] The watch inside the application
// ---------------------------------------------------------------------------------------

namespace {

class PLKeyWatch : public QObject {
 public:
  int key = 0;
  PLKeyFn fn = nullptr;
  bool held = false;

  void report(bool down) {
    if (down == held) return;  // a key event travels up the widgets: one report per change
    held = down;
    if (fn) fn(down);
  }

 protected:
  bool eventFilter(QObject *obj, QEvent *e) override {
    const QEvent::Type t = e->type();
    if (t == QEvent::KeyPress || t == QEvent::KeyRelease) {
      auto *k = static_cast<QKeyEvent *>(e);
      if (k->key() == key && !k->isAutoRepeat()) report(t == QEvent::KeyPress);
    } else if (t == QEvent::ApplicationStateChange && obj == qApp) {
      auto *s = static_cast<QApplicationStateChangeEvent *>(e);
      // The release may come while another application has the focus, where only the
      // listener on the display sees it.
      if (s->applicationState() != Qt::ApplicationActive && held) {
        held = false;
        if (fn && !pl_global_key_active()) fn(false);
      }
    }
    return false;  // the key still does what it does in the focused widget
  }
};

QPointer<PLKeyWatch> g_watch;  // main thread; installed on qApp while watching, its child

}  // namespace

void pl_key_watch_start(int qt_key, PLKeyFn fn) {
  if (!g_watch) {
    g_watch = new PLKeyWatch;
    g_watch->setParent(qApp);
    qApp->installEventFilter(g_watch);
  }
  if (g_watch->key != qt_key && g_watch->held) g_watch->report(false);
  g_watch->key = qt_key;
  g_watch->fn = fn;
}

void pl_key_watch_stop() {
  if (!g_watch) return;
  if (g_watch->held) g_watch->report(false);
  delete g_watch.data();  // removes the filter
}

bool pl_key_watch_active() { return g_watch != nullptr; }

// ---------------------------------------------------------------------------------------
// [SECTION] The recording button
// ---------------------------------------------------------------------------------------

namespace {

class PLKeyButton : public QPushButton {
 public:
  explicit PLKeyButton(int key) : m_key(key) {
    setFocusPolicy(Qt::StrongFocus);
    show_key();
    connect(this, &QPushButton::clicked, this, [this] {
      if (!m_recording) begin();
    });
  }
  int key() const { return m_key; }
  bool recording() const { return m_recording; }

 protected:
  void keyPressEvent(QKeyEvent *e) override {
    if (!m_recording) {
      QPushButton::keyPressEvent(e);
      return;
    }
    e->accept();
    if (e->isAutoRepeat()) return;
    const int k = e->key();
    if (k == Qt::Key_Escape) {
      end(m_key);
    } else if (is_modifier(k)) {
      m_pending_modifier = k;  // taken on release, unless a key comes first
    } else if (k != 0 && k != Qt::Key_unknown) {
      end(k);
    }
  }
  void keyReleaseEvent(QKeyEvent *e) override {
    if (!m_recording) {
      QPushButton::keyReleaseEvent(e);
      return;
    }
    e->accept();
    if (!e->isAutoRepeat() && e->key() == m_pending_modifier) end(m_pending_modifier);
  }
  void focusOutEvent(QFocusEvent *e) override {
    if (m_recording) end(m_key);
    QPushButton::focusOutEvent(e);
  }

 private:
  void begin() {
    m_recording = true;
    m_pending_modifier = 0;
    setText(QString::fromUtf8("Press a key\u2026"));
    setFocus(Qt::OtherFocusReason);
  }
  void end(int key) {
    m_recording = false;
    m_pending_modifier = 0;
    m_key = key;
    show_key();
  }
  void show_key() {
    setText(m_key > 0 ? QKeySequence(m_key).toString(QKeySequence::NativeText)
                      : QStringLiteral("None"));
  }

  int m_key;
  bool m_recording = false;
  int m_pending_modifier = 0;
};

}  // namespace

QWidget *pl_key_button_new(int qt_key) { return new PLKeyButton(qt_key); }

int pl_key_button_key(QWidget *button) {
  auto *b = dynamic_cast<PLKeyButton *>(button);
  return b ? b->key() : 0;
}

bool pl_key_button_recording(QWidget *button) {
  auto *b = dynamic_cast<PLKeyButton *>(button);
  return b && b->recording();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Keys a widget sees first
// ---------------------------------------------------------------------------------------

namespace {
class PLKeyFilter : public QObject {
 public:
  PLKeyFilter(QWidget *w, std::function<bool(QKeyEvent *)> fn) : QObject(w), m_fn(std::move(fn)) {}
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() != QEvent::KeyPress) return false;
    return m_fn(static_cast<QKeyEvent *>(e));
  }

 private:
  std::function<bool(QKeyEvent *)> m_fn;
};
}  // namespace

void pl_on_key(QWidget *w, std::function<bool(QKeyEvent *)> fn) {
  if (w) w->installEventFilter(new PLKeyFilter(w, std::move(fn)));
}
