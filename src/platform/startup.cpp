// What start-up puts off until the window is on screen, and the application style.
// See startup.h. Main thread only.
#include "platform/startup.h"
#include "platform/timing.h"

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProxyStyle>
#include <QTimer>
#include <fontconfig/fontconfig.h>
#include <future>
#include <memory>

static const int FIRST_PAINT_PATIENCE_MS = 250;

static bool g_painted;
static QList<std::function<void()>> g_after_paint;

void pl_after_first_paint(std::function<void()> fn, bool first) {
  if (g_painted && first) return fn();
  if (g_painted) {
    QTimer::singleShot(0, qApp, std::move(fn));
    return;
  }
  auto once = std::make_shared<std::function<void()>>(std::move(fn));
  auto run = [once] {
    if (!*once) return;
    std::function<void()> f = std::move(*once);
    *once = nullptr;
    f();
  };
  if (first)
    g_after_paint.prepend(run);
  else
    g_after_paint.append(run);
  QTimer::singleShot(FIRST_PAINT_PATIENCE_MS, qApp, run);
}

void pl_painted() {
  pl_timing_painted();
  if (g_painted) return;
  g_painted = true;
  // Queued, so it runs after the painted frame has been flushed to the screen.
  QTimer::singleShot(0, qApp, [] {
    QList<std::function<void()>> list = std::move(g_after_paint);
    g_after_paint.clear();
    for (const std::function<void()> &run : list) run();
  });
}

// A chevron for the menu bar's overflow button, drawn in the palette's text colour.
static QIcon chevron_icon() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QApplication::palette().color(QPalette::ButtonText), 1.5));
  QPainterPath path;
  for (double x : {4.0, 9.0}) {
    path.moveTo(x, 4);
    path.lineTo(x + 3.5, 8);
    path.lineTo(x, 12);
  }
  p.drawPath(path);
  return QIcon(pm);
}

class PLStyle : public QProxyStyle {
 public:
  QIcon standardIcon(StandardPixmap which, const QStyleOption *opt,
                     const QWidget *w) const override {
    if (which == SP_ToolBarHorizontalExtensionButton) return chevron_icon();
    return QProxyStyle::standardIcon(which, opt, w);
  }
};

void pl_install_style() { QApplication::setStyle(new PLStyle()); }

static bool font_listed(const char *family) {
  FcPattern *pat = FcPatternCreate();
  FcObjectSet *fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet *found = nullptr;
  if (pat && fields && FcPatternAddString(pat, FC_FAMILY, (const FcChar8 *)family))
    found = FcFontList(nullptr, pat, fields);
  const bool listed = found && found->nfont > 0;
  if (found) FcFontSetDestroy(found);
  if (fields) FcObjectSetDestroy(fields);
  if (pat) FcPatternDestroy(pat);
  return listed;
}

// Main thread: the probe under way and what it asks about. An answer never taken is waited
// for when the process ends (a second start that only wakes the first one).
static std::future<bool> g_font_probe;
static QByteArray g_font_family;

void pl_font_probe(const char *family) {
  if (g_font_probe.valid()) return;
  g_font_family = family;
  g_font_probe = std::async(std::launch::async, font_listed, family);
}

bool pl_font_installed(const char *family) {
  if (g_font_probe.valid()) {
    const bool answer = g_font_probe.get();
    if (g_font_family == family) return answer;
  }
  return font_listed(family);
}
