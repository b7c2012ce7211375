// A private X server for tests that need one (Xvfb, started on a free display) and a plain
// X client window that holds its keyboard focus, with keys typed through xdotool.
#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

struct TestXServer {
  pid_t pid = -1;
  QByteArray display;  // ":N" once started
  void *focus_client = nullptr;  // the Display of the window that has the focus

  ~TestXServer();
  // Empty when it runs; otherwise why not (Xvfb or xdotool missing, or no start).
  QString start();
  // A window of another client, mapped and given the keyboard focus.
  bool focus_other_window();
  // xdotool with these arguments ("keydown F9 keyup F9"); true when it succeeded.
  bool xdotool(const QString &args);
};
