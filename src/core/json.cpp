// JSON accessors and the four lookups over the bootstrap snapshot.
#include "core/json.h"
#include "core/state.h"

#include <cmath>

// ---------------------------------------------------------------------------------------
// [SECTION] Accessors
// ---------------------------------------------------------------------------------------

QJsonValue dict_get(const QJsonValue &obj, const char *key) {
  if (!obj.isObject()) return QJsonValue(QJsonValue::Undefined);
  QJsonValue v = obj.toObject().value(QLatin1StringView(key));
  if (v.isNull()) return QJsonValue(QJsonValue::Undefined);
  return v;
}

QJsonValue arr_get(const QJsonValue &arr, qsizetype i) {
  if (!arr.isArray()) return QJsonValue(QJsonValue::Undefined);
  QJsonArray a = arr.toArray();
  if (i < 0 || i >= a.size() || a.at(i).isNull()) return QJsonValue(QJsonValue::Undefined);
  return a.at(i);
}

QJsonArray jarr(const QJsonValue &obj, const char *key) {
  return dict_get(obj, key).toArray();  // anything but an array gives an empty array
}

QString jstr(const QJsonValue &obj, const char *key) {
  QJsonValue v = dict_get(obj, key);
  return v.isString() ? v.toString() : QStringLiteral("");
}

bool json_is_number(const QJsonValue &v) { return v.isDouble() || v.isBool(); }

int64_t json_to_int(const QJsonValue &v) {
  if (v.isBool()) return v.toBool() ? 1 : 0;
  // Integers travel exactly; a fractional number truncates toward zero.
  constexpr qint64 kProbe = std::numeric_limits<qint64>::min();
  qint64 i = v.toInteger(kProbe);
  if (i != kProbe) return i;
  double d = v.toDouble();
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return (int64_t)d;
}

int64_t jint(const QJsonValue &obj, const char *key, int64_t dflt) {
  QJsonValue v = dict_get(obj, key);
  return json_is_number(v) ? json_to_int(v) : dflt;
}

bool jbool(const QJsonValue &obj, const char *key) {
  QJsonValue v = dict_get(obj, key);
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) return v.toDouble() != 0.0;
  return false;
}

void dstr(QJsonObject *dict, const char *key, const QString &text) {
  if (!dict) return;
  dict->insert(QLatin1StringView(key), text.isNull() ? QString() : text);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Lookups: linear scans over the snapshot, no index
// ---------------------------------------------------------------------------------------

static int64_t id_of(const QJsonValue &v) { return jint(v, "id", -1); }

static QJsonValue find_in(const QJsonValue &list, int64_t id) {
  if (!list.isArray()) return QJsonValue(QJsonValue::Undefined);
  for (const QJsonValue &e : list.toArray())
    if (!e.isNull() && id_of(e) == id) return e;
  return QJsonValue(QJsonValue::Undefined);
}

QJsonValue find_server(int64_t id) { return find_in(dict_get(A.snapshot, "servers"), id); }

QJsonValue find_user(int64_t id) { return find_in(dict_get(A.snapshot, "users"), id); }

QJsonValue find_channel(int64_t id) {
  QJsonValue servers = dict_get(A.snapshot, "servers");
  if (!servers.isArray()) return QJsonValue(QJsonValue::Undefined);
  for (const QJsonValue &s : servers.toArray()) {
    QJsonValue ch = find_in(dict_get(s, "channels"), id);
    if (!ch.isUndefined()) return ch;
  }
  return QJsonValue(QJsonValue::Undefined);
}

bool is_online(int64_t id) {
  if (jbool(find_user(id), "is_bot")) return true;
  for (int i = 0; i < A.online_count; i++)
    if (A.online_ids[i] == id) return true;
  return false;
}
