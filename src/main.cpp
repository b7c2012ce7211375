// Parlane: start-up in order, then the event loop.
#include "core/app.h"
#include "core/state.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlane");
  ui_init_classes();
  app_load_defaults();
  app_build_window();
  app_start();
  if (A.window) {
    A.window->show();
    A.window->raise();
    A.window->activateWindow();
  }
  return app.exec();
}
