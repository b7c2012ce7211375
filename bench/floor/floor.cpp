// The floor for start-up measurements: a bare Qt widgets window of the client's size that
// paints a background and one line of text, with the client's timing marks ("main",
// "mapped", "first_paint"; see src/platform/timing.h). Built with the client's flags.
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <ctime>

static void mark(const char *name) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  fprintf(stderr, "parlane-timing %s %lld\n", name, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  fflush(stderr);
}

class FloorWindow : public QWidget {
 public:
  bool eventFilter(QObject *o, QEvent *e) override {
    if (e->type() == QEvent::Expose && static_cast<QWindow *>(o)->isExposed() && !m_mapped) {
      m_mapped = true;
      mark("mapped");
    }
    return false;
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x31, 0x33, 0x38));
    p.setPen(Qt::white);
    p.drawText(QPointF(24, 40), "Parlane");
    if (!m_painted) {
      m_painted = true;
      mark("first_paint");
    }
  }

 private:
  bool m_mapped = false, m_painted = false;
};

int main(int argc, char **argv) {
  mark("main");
  QApplication app(argc, argv);
  FloorWindow w;
  w.resize(1180, 760);
  w.show();
  w.windowHandle()->installEventFilter(&w);
  return app.exec();
}
