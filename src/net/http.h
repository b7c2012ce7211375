// The HTTP API client: one base URL, one bearer token, JSON in and out, one completion per
// request on the main thread.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <functional>

class QObject;

constexpr int BASE_MAX = 256;    // bytes, NUL included
constexpr int TOKEN_MAX = 192;
constexpr int URL_MAX = 1024;

// (status, reply): status 0 and an undefined reply when the server could not be reached.
using Completion = std::function<void(int status, const QJsonValue &reply)>;

struct NetRequest {
  QNetworkRequest req;
  QByteArray method;
  QByteArray body;
  bool url_ok;  // false when the URL text did not parse: the request ends with status 0
};

int net_set_base(const QString &text);
QString net_base();
void net_set_token(const QString &text);
QString net_token();
QUrl net_abs_url(const QString &path_or_url);
QJsonValue json_strip_nulls(const QJsonValue &v);
QByteArray net_json_text(const QJsonValue &tree);  // null QByteArray: cannot serialise
QJsonValue net_parse_reply(const QByteArray &body);  // body -> stripped tree or none

NetRequest new_request(const char *method, const QString &path_or_url, double timeout_s);
void run_request(NetRequest req, Completion done);
void net_api(const char *method, const QString &path_or_url, const QJsonValue &body,
             Completion done);

// The network thread and its context object. Started on first use.
QObject *net_thread_ctx();
// Ends the network thread: links closed, running requests aborted. Runs by itself when the
// application quits; a program that never runs the event loop to its end calls it.
void net_shutdown();
// Runs fn on the main thread, after what is already queued there.
void net_post_main(std::function<void()> fn);
