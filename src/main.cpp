// Parlane: start-up in order, then the event loop.
#include "app/app.h"
#include "core/state.h"
#include "net/http.h"
#include "platform/startup.h"
#include "platform/timing.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
  pl_timing_mark("main");
  pl_font_probe(APP_UI_FAMILY);  // while the application object is made
  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlane");
  if (app_activate_running()) return 0;  // the running instance shows its window
  net_start();  // the network thread, before anything can send
  app_install_desktop();
  ui_init_classes();
  app_load_defaults();
  app_build_window();
  app_start();
  A.window->show();
  pl_timing_watch(A.window);
  A.window->raise();
  A.window->activateWindow();
  return app.exec();
}
