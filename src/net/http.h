// The HTTP API client: one base URL, one bearer token, JSON in and out, one completion per
// request on the main thread.
#pragma once

#include "platform/thread.h"

#include <QByteArray>
#include <QJsonValue>
#include <QPointer>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

class QObject;
class QNetworkReply;
class QThread;

constexpr int BASE_MAX = 256;    // bytes, NUL included
constexpr int TOKEN_MAX = 192;
constexpr int URL_MAX = 1024;

// (status, reply): status 0 and an undefined reply when the server could not be reached.
using Completion = std::function<void(int status, const QJsonValue &reply)>;

// A request its caller may call off (net_cancel): it is aborted and its completion gets
// status 0. reply is the network thread's own.
struct NetCancel {
  std::atomic<bool> asked{false};
  QPointer<QNetworkReply> reply;
};
// Bytes of the request body sent so far and in all, on the main thread, at most once per
// percent.
using NetProgress = std::function<void(qint64 sent, qint64 total)>;

struct NetRequest {
  QNetworkRequest req;
  QByteArray method;
  QByteArray body;
  bool url_ok;  // false when the URL text did not parse: the request ends with status 0
  int deadline_ms;  // the longest the whole exchange may take; 0: no limit beyond timeouts
  QByteArray pool;  // non-empty: runs on that pool's own connections, apart from the rest
  qint64 max_bytes;  // the longest reply body taken; 0: no bound
  std::shared_ptr<NetCancel> cancel;  // set: net_cancel may call it off
  NetProgress progress;               // set: told how much of the body has gone
};
// Any thread: aborts the request that was given this handle (or does so as soon as it starts).
void net_cancel(const std::shared_ptr<NetCancel> &c);

// How long an API request may take in all, however slowly its bytes trickle in (ms). The
// timeout given to new_request is the longest silence; this bounds the whole exchange.
extern int g_net_deadline_ms;
// The longest reply body an API request takes (bytes; tests lower it). A longer reply, or one
// whose head declares more, is cut off there and ends with status 0 and net_too_big_reply.
extern qint64 g_net_reply_max;
// Test seam (the fuzz targets): requests and picture fetches fail at once as if no server
// answered, without a socket. Set before the network thread starts.
extern bool g_net_offline;

int net_set_base(const QString &text);
QString net_base();
void net_set_token(const QString &text);
QString net_token();
// The token's own buffer (TOKEN_MAX bytes, NUL-terminated), wiped whole when it changes.
const char *net_token_storage();
QUrl net_abs_url(const QString &path_or_url);
QJsonValue json_strip_nulls(const QJsonValue &v);
// The long way net_parse_reply takes for text its null pass leaves alone: Qt's parse, then
// json_strip_nulls over the whole tree. Same answer for every input.
QJsonValue json_parse_then_strip(const QByteArray &body);
QByteArray net_json_text(const QJsonValue &tree);  // null QByteArray: cannot serialise
QJsonValue net_parse_reply(const QByteArray &body);  // body -> stripped tree or none
// Whether word occurs in text. QByteArray::contains rolls a hash over every byte (about
// 2 ns a byte); this looks for the first letter with memchr, some ten times faster.
bool net_text_has(const QByteArray &text, std::string_view word);
// net_parse_reply's first step: the text without null members and elements; false when
// the text is left to parse the long way (not well formed, or a key question only the
// parse can settle).
bool json_text_drop_nulls(const QByteArray &text, QByteArray *out);
// A compact text of at least g_json_parts_bytes (tests and fuzzing lower it) is parsed in
// parts on up to g_json_parts_threads threads (0: one per core, at most 4), when the machine
// has more than one; json_parse_in_parts answers undefined for a text it leaves to one parse
// (not an object, a repeated or escaped key, a part Qt refuses).
extern qsizetype g_json_parts_bytes;
extern int g_json_parts_threads;
QJsonValue json_parse_in_parts(const QByteArray &text, int threads);
// A reply body larger than this is parsed on a thread of its own, not the network thread.
constexpr qsizetype NET_PARSE_APART_BYTES = 64 * 1024;

NetRequest new_request(const char *method, const QString &path_or_url, double timeout_s);
void run_request(NetRequest req, Completion done);
void net_api(const char *method, const QString &path_or_url, const QJsonValue &body,
             Completion done);
// net_api on connections of the named pool's own ("history", say): however many of its
// replies stall, the other requests never queue behind them.
void net_api_pooled(const char *pool, const char *method, const QString &path_or_url,
                    const QJsonValue &body, Completion done);
// The status a finished reply stands for (0: no whole answer), and a deadline after which
// a reply still running is aborted. Network thread.
int net_reply_status(QNetworkReply *reply);
void net_set_deadline(QNetworkReply *reply, int ms);
void net_set_reply_max(QNetworkReply *reply, qint64 max);
bool net_reply_too_big(QNetworkReply *reply);
QJsonValue net_too_big_reply();  // {"error": the text the user is shown}

// The network thread and its context object. Main thread only. net_start makes the thread
// (at start-up; a first use makes it too); after net_shutdown it is nullptr for good, and
// whatever would have run there is dropped.
QObject *net_thread_ctx();
void net_start();
// Ends the network thread: links closed, running requests aborted, picture requests'
// containers released. Runs by itself when the application quits; a program that never
// runs the event loop to its end calls it.
void net_shutdown();
// Returns the heap's free pages to the system, on the parsing thread (the main thread never
// waits for it). After a big reply has been applied.
void net_release_memory();
void net_images_shutdown();  // images.cpp: the picture side of net_shutdown
// Runs fn on the main thread, after what is already queued there.
void net_post_main(std::function<void()> fn);
