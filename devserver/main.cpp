// parlane-devserver: runs the development server on the loopback interface
// and prints how to sign in to it.
//   --port N              listening port (default 7480)
//   --demo-password TEXT  one password for every demo user (default: random ones)
//   --test-routes         also serve the /test/... routes
//   --no-tone             no test tone member in the "Lounge" voice room
//   --big-site            seed 2,000 users and 50 servers of 30 channels and 200 members
//   --timing              print when bootstrap replies go out and history requests come in
//   --bootstrap-delay MS  hold every bootstrap reply back MS milliseconds
#include "devserver.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

static void ds_usage() {
  std::fprintf(stderr,
               "usage: parlane-devserver [--port N] [--demo-password TEXT] [--test-routes]"
               " [--no-tone] [--big-site] [--timing] [--bootstrap-delay MS]\n"
               "The demo \"Lounge\" voice room plays a 440 Hz test tone unless --no-tone.\n");
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  DsOptions opt;
  opt.port = 7480;
  opt.demo_tone = true;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--port" && has_value) {
      bool ok = false;
      const uint p = args[++i].toUInt(&ok);
      if (!ok || p > 65535) {
        ds_usage();
        return 2;
      }
      opt.port = quint16(p);
    } else if (a == "--demo-password" && has_value) {
      opt.demo_password = args[++i];
    } else if (a == "--test-routes") {
      opt.test_routes = true;
    } else if (a == "--no-tone") {
      opt.demo_tone = false;
    } else if (a == "--big-site") {
      opt.big_site = true;
      opt.demo_tone = false;
    } else if (a == "--timing") {
      opt.timing = true;
    } else if (a == "--bootstrap-delay" && has_value) {
      opt.bootstrap_delay_ms = args[++i].toInt();
    } else {
      ds_usage();
      return 2;
    }
  }
  DevServer *ds = ds_start(opt);
  if (!ds) {
    std::fprintf(stderr, "parlane-devserver: cannot listen on 127.0.0.1:%u\n", unsigned(opt.port));
    return 1;
  }
  std::fputs(ds_sign_in_help(ds).toUtf8().constData(), stdout);
  std::fflush(stdout);
  const int rc = app.exec();
  ds_stop(ds);
  return rc;
}
