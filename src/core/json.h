// JSON accessors and the lookups over the bootstrap snapshot.
// "None" is an undefined QJsonValue; nulls are stripped on arrival but still read as none.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>

QJsonValue dict_get(const QJsonValue &obj, const char *key);
QJsonValue arr_get(const QJsonValue &arr, qsizetype i);  // array rule: none when out of range
QJsonArray jarr(const QJsonValue &obj, const char *key);  // not an array reads as empty
QString jstr(const QJsonValue &obj, const char *key);
int64_t jint(const QJsonValue &obj, const char *key, int64_t dflt);
bool jbool(const QJsonValue &obj, const char *key);
void dstr(QJsonObject *dict, const char *key, const QString &text);

// Number reading shared by jint and the lookups: a number (or boolean) gives its value.
bool json_is_number(const QJsonValue &v);
int64_t json_to_int(const QJsonValue &v);

QJsonValue find_server(int64_t id);
QJsonValue find_channel(int64_t id);
QJsonValue find_user(int64_t id);
bool is_online(int64_t id);

// A conversation as one number: a text channel's id (0 or more), or -1 - the partner's user
// id for a direct message. What the unread counts, the drafts and the message store key by.
constexpr int64_t CONV_NONE = INT64_MIN;
inline int64_t conv_channel(int64_t channel_id) { return channel_id; }
inline int64_t conv_dm(int64_t peer_user_id) { return -1 - peer_user_id; }
// The conversation a message of a history reply or an event belongs to, as msg_in_view
// reads it; CONV_NONE when it names none.
int64_t conv_of_message(const QJsonValue &m);
