// Xvfb on a display it picks itself (-displayfd), a focused window of a second client, and
// xdotool for key presses.
#include "xserver.h"

#include <QProcess>
#include <QStandardPaths>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

// Runs a private X server as a child process, so that keys can be sent while another client holds
// the focus. start must succeed first, since it sets the display name the other two methods use.
// focus_other_window leaves its connection open for the destructor to close, which then ends the
// server.
extern char **environ;

// Returns an empty string on success, otherwise the reason for the failure.
QString TestXServer::start() {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) return "Xvfb is not installed";
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) return "xdotool is not installed";
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const QByteArray fd = QByteArray::number(fds[1]);
  const char *argv[] = {"Xvfb", "-displayfd", fd.constData(), "-nolisten", "tcp",
                        "-screen", "0", "320x240x24", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copy of the write end. With ours still open, the read below would not
  // see the pipe close if Xvfb died.
  close(fds[1]);
  if (rc != 0) {
    pid = -1;
    close(fds[0]);
    return "Xvfb did not start";
  }
  // Xvfb writes its display number once it accepts clients; the pipe closes if it ends.
  QByteArray number;
  char c;
  pollfd in = {fds[0], POLLIN, 0};
  while (poll(&in, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.isEmpty()) return "Xvfb found no display";
  display = ":" + number;
  return QString();
}

bool TestXServer::focus_other_window() {
  Display *d = XOpenDisplay(display.constData());
  if (!d) return false;
  focus_client = d;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
  XMapRaised(d, w);
  // A window must be viewable before it can take the focus, or the server answers BadMatch, so the
  // mapping is synced first.
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  Window focus;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  return focus == w;
}

// Arguments are split at each single space, so none of them can contain a space itself.
bool TestXServer::xdotool(const QString &args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromLatin1(display));
  p.setProcessEnvironment(env);
  p.start("xdotool", args.split(' '));
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TestXServer::~TestXServer() {
  // Closed while the server still runs, because Xlib by default exits the whole process when it
  // finds its connection lost.
  if (focus_client) XCloseDisplay((Display *)focus_client);
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}
