// Shared helpers for tests: a dev server per test process and request plumbing.
#pragma once

#include "core/state.h"
#include "devserver.h"
#include "net/http.h"

#include <QImage>
#include <QJsonValue>
#include <QJsonObject>
#include <QTest>
#include <QWebSocket>

// One in-process dev server for the whole test process, with test routes on.
DevServer *test_server();

// Runs one API call and waits for its completion.
struct Reply {
  int status = -1;
  QJsonValue body;
  bool on_main = false;
};
Reply test_api(const char *method, const QString &path, const QJsonValue &body = QJsonValue(QJsonValue::Undefined));

// Points the client at the test server and clears the state record.
void test_reset_client();

// Builds the real window and shows its main screen as if signed in (no session yet).
void test_main_screen();

// Builds the real window in the first theme, showing the sign-in screen; and takes it down
// again, signing out and closing the link first.
void test_window_signed_out();
void test_window_close();

// Waits until no keyring job is under way or waiting; false after 10 s.
bool test_wait_keyring();
// The token the run holds; when none was read or set yet, asks the keyring and waits.
QString test_token_read();

// The picture as PNG bytes.
QByteArray test_png(const QImage &img);

// Builds the window and signs this client in as user_name (ringing on, voice without
// devices); true once `channel` is open and the user's link is up.
bool test_sign_in(DevServer *ds, const QString &user_name, int64_t user_id, int64_t channel);

// A second client speaking the protocol to the test server over loopback, as user_name,
// recording every event it hears. open() waits for the server's hello.
struct TestPeer {
  QWebSocket ws;
  QList<QJsonValue> got;
  bool open(DevServer *ds, const QString &user_name);
  QJsonValue last(const char *type) const;  // the newest event of this type, or undefined
  void send(const QJsonObject &frame);
};

// A server a test file keeps for the whole process: test_shutdown stops it, so its thread
// never runs on while the application object goes. Answers ds.
DevServer *test_keep_server(DevServer *ds);

// Ends the network thread and the test servers before the application object goes.
void test_shutdown();
