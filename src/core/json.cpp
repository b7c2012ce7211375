// JSON accessors and the four lookups over the bootstrap snapshot.
#include "core/json.h"
#include "core/state.h"

#include <QHash>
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

// The member key of obj, read in place by jstr, jint and jbool without making a QJsonValue
// of it (live events read a dozen members each); false when obj is no object or lacks it.
// A null member is found and reads as none: no string, no number, no truth.
static bool find_member(const QJsonValue &obj, const char *key, QJsonObject *holder,
                        QJsonObject::const_iterator *at) {
  if (!obj.isObject()) return false;
  *holder = obj.toObject();
  *at = holder->constFind(QLatin1StringView(key));
  return *at != holder->constEnd();
}

QString jstr(const QJsonValue &obj, const char *key) {
  QJsonObject o;
  QJsonObject::const_iterator at;
  if (!find_member(obj, key, &o, &at) || !at.value().isString()) return QStringLiteral("");
  return at.value().toString();
}

bool json_is_number(const QJsonValue &v) { return v.isDouble() || v.isBool(); }

// Integers travel exactly; a fractional number truncates toward zero. V is a QJsonValue or a
// reference to a member in place.
template <typename V>
static int64_t number_to_int(const V &v) {
  if (v.isBool()) return v.toBool() ? 1 : 0;
  constexpr qint64 kProbe = std::numeric_limits<qint64>::min();
  qint64 i = v.toInteger(kProbe);
  if (i != kProbe) return i;
  double d = v.toDouble();
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return (int64_t)d;
}

int64_t json_to_int(const QJsonValue &v) { return number_to_int(v); }

int64_t jint(const QJsonValue &obj, const char *key, int64_t dflt) {
  QJsonObject o;
  QJsonObject::const_iterator at;
  if (!find_member(obj, key, &o, &at)) return dflt;
  const QJsonValueConstRef v = at.value();
  return v.isDouble() || v.isBool() ? number_to_int(v) : dflt;
}

bool jbool(const QJsonValue &obj, const char *key) {
  QJsonObject o;
  QJsonObject::const_iterator at;
  if (!find_member(obj, key, &o, &at)) return false;
  const QJsonValueConstRef v = at.value();
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) return v.toDouble() != 0.0;
  return false;
}

void dstr(QJsonObject *dict, const char *key, const QString &text) {
  if (!dict) return;
  dict->insert(QLatin1StringView(key), text.isNull() ? QString() : text);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Lookups
//
// The answers are those of a front-to-back scan (the first element with the id wins; an
// element without a numeric id counts as -1), but renders look up hundreds of ids in a
// snapshot of thousands of elements, so the positions are indexed once per snapshot. The
// index remembers the snapshot it was built from: a replaced snapshot shares no data with
// it, which the comparison sees at once.
// ---------------------------------------------------------------------------------------

struct LookupIndex {
  QJsonValue snapshot{QJsonValue::Undefined};
  QJsonArray servers, users;
  QHash<int64_t, qsizetype> server_at, user_at;
  QHash<int64_t, QJsonValue> channel;
};
static LookupIndex g_index;  // main thread

static int64_t id_of(const QJsonValue &v) { return jint(v, "id", -1); }

static const LookupIndex &lookup_index() {
  // Objects that share their data compare equal without looking inside; an equal copy is
  // adopted so the next comparison is the cheap one again.
  if (g_index.snapshot.type() == A.snapshot.type()) {
    if (!A.snapshot.isObject()) return g_index;
    QJsonObject held = g_index.snapshot.toObject(), now = A.snapshot.toObject();
    if (held == now) {
      g_index.snapshot = A.snapshot;
      return g_index;
    }
  }
  g_index = LookupIndex();
  g_index.snapshot = A.snapshot;
  g_index.servers = jarr(A.snapshot, "servers");
  g_index.users = jarr(A.snapshot, "users");
  // Walk backwards so the first element with an id is the one left in the table.
  for (qsizetype i = g_index.servers.size(); i-- > 0;) {
    QJsonValue s = g_index.servers.at(i);
    if (s.isNull()) continue;
    g_index.server_at.insert(id_of(s), i);
    QJsonArray chans = jarr(s, "channels");
    for (qsizetype j = chans.size(); j-- > 0;) {
      QJsonValue c = chans.at(j);
      if (!c.isNull()) g_index.channel.insert(id_of(c), c);
    }
  }
  for (qsizetype i = g_index.users.size(); i-- > 0;) {
    QJsonValue u = g_index.users.at(i);
    if (!u.isNull()) g_index.user_at.insert(id_of(u), i);
  }
  return g_index;
}

QJsonValue find_server(int64_t id) {
  const LookupIndex &ix = lookup_index();
  auto it = ix.server_at.constFind(id);
  return it == ix.server_at.constEnd() ? QJsonValue(QJsonValue::Undefined) : ix.servers.at(*it);
}

QJsonValue find_user(int64_t id) {
  const LookupIndex &ix = lookup_index();
  auto it = ix.user_at.constFind(id);
  return it == ix.user_at.constEnd() ? QJsonValue(QJsonValue::Undefined) : ix.users.at(*it);
}

QJsonValue find_channel(int64_t id) {
  const LookupIndex &ix = lookup_index();
  auto it = ix.channel.constFind(id);
  return it == ix.channel.constEnd() ? QJsonValue(QJsonValue::Undefined) : *it;
}

int64_t conv_of_message(const QJsonValue &m) {
  QJsonValue thread = dict_get(m, "dm_thread_id");
  if (json_is_number(thread) && json_to_int(thread) >= 0) {
    int64_t peer = jint(m, "dm_peer_id", -1);
    return peer >= 0 ? conv_dm(peer) : CONV_NONE;
  }
  int64_t ch = jint(m, "channel_id", -1);
  return ch >= 0 ? conv_channel(ch) : CONV_NONE;
}

bool is_online(int64_t id) {
  if (jbool(find_user(id), "is_bot")) return true;
  for (int i = 0; i < A.online_count; i++)
    if (A.online_ids[i] == id) return true;
  return false;
}
