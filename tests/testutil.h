// Shared helpers for tests: a dev server per test process and request plumbing.
#pragma once

#include "core/state.h"
#include "devserver.h"
#include "net/http.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonValue>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>

// Runs the event loop until cond holds; false once ms have passed without it. The default is
// generous: it only matters when the condition never comes, and tests must hold on a loaded
// machine.
bool test_wait(const std::function<bool()> &cond, int ms = 20000);
// For long runs whose length follows the machine's speed (a flood of messages): waits for
// cond as long as progress() keeps changing; false once it stood still for quiet_ms.
bool test_wait_moving(const std::function<bool()> &cond, const std::function<qint64()> &progress,
                      int quiet_ms = 20000);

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

// The picture as PNG bytes; or a w x h picture filled with `background`, its middle half in
// `middle` when that is not 0.
QByteArray test_png(const QImage &img);
QByteArray test_png(int w, int h, QRgb background, QRgb middle = 0);
// The bytes as a data: URL.
QString test_data_url(const QByteArray &bytes, const char *type = "image/png");
// The picture a data: URL holds (ARGB32), or a null one.
QImage test_data_url_image(const QString &url);

// Plain HTTP to a dev server, without the client's code: status (0 when there was no
// response), content type and body as they came.
struct TestHttp {
  int status = -1;
  QByteArray type, body;
  QJsonObject json() const;  // the body as a JSON object
};
TestHttp test_http_raw(DevServer *srv, const char *method, const QString &path,
                       const QString &token = QString(), const QByteArray &content_type = QByteArray(),
                       const QByteArray &body = QByteArray());
// A JSON request (the body is sent with POST only).
TestHttp test_http(DevServer *srv, const char *method, const QString &path,
                   const QString &token = QString(), const QJsonObject &body = QJsonObject());

// A plain WebSocket to a dev server with every event it received, as the server wrote it
// (nulls kept), and whether the server closed it.
struct TestLink {
  DevServer *srv = nullptr;
  int64_t user_id = -1;  // for the caller's bookkeeping
  QWebSocket ws;
  QList<QJsonObject> events;
  bool closed = false;
};
// Opens a link with this token; does not wait for it.
std::unique_ptr<TestLink> test_link(DevServer *srv, const QString &token);
// The first event of one of `types` at position `from` or later; an empty object after ms.
QJsonObject test_link_wait(TestLink *l, const QStringList &types, qsizetype from = 0,
                           int ms = 10000);
int test_link_count(const TestLink *l, const QString &type);
void test_link_send(TestLink *l, const QJsonObject &frame);

// The longest the main thread's event loop was kept from answering while the meter lives: a
// 5 ms timer records the largest gap between its ticks (wall clock, `worst`) and the most
// processor time the thread spent between two ticks (`worst_cpu`). The second is what the
// client's own work costs; the first adds the time the thread waited for a core, which on a
// loaded machine says more about the machine.
qint64 test_thread_cpu_ms();
struct TestStallMeter {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0, worst = 0, last_cpu = test_thread_cpu_ms(), worst_cpu = 0;
  TestStallMeter();
};

// Builds the window and signs this client in as user_name (ringing on, voice without
// devices); true once `channel` is open and the user's link is up.
bool test_sign_in(DevServer *ds, const QString &user_name, int64_t user_id, int64_t channel);

// The "content" of every chat_send frame the test server received, from the mark-th frame
// on (a mark taken with ds_received_frames(test_server()).size()).
QStringList test_sent_chat(qsizetype mark);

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
