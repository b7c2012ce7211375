// Unread counts and mentions. A conversation counts the messages from others that arrive
// while it is not open in a focused window; opening it in a focused window (or the window
// gaining the focus while it is open) clears the count and marks where the unread ones
// began, for the transcript's "New messages" line. A message that names the user counts
// also as a mention. A deleted message that was unread is taken off again, so each
// conversation keeps the ids of its unread messages (up to UNREAD_IDS_MAX; more are only
// counted). The counts are kept per account in a file of their own, written whole and
// atomically soon after each change. Main thread.
//
// [SECTION] Conversations and mentions
// [SECTION] Counting
// [SECTION] Account files
#include "chat/unread.h"
#include "core/desktop.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

// Defined in drafts.cpp.
void drafts_load();
void drafts_write_now();
void drafts_forget();
bool drafts_pending();

static const int UNREAD_IDS_MAX = 1000;  // ids kept per conversation; more are only counted
static const int UNREAD_CONVS_MAX = 4096;  // conversations with unread messages; more are not
static const int UNREAD_WRITE_MS = 300;
static const int UNREAD_FILE_MAX = 8 << 20;

// ---------------------------------------------------------------------------------------
// [SECTION] Conversations and mentions
// ---------------------------------------------------------------------------------------

int64_t conv_open() {
  if (A.cur_dm_peer_id >= 0) return conv_dm(A.cur_dm_peer_id);
  if (A.cur_channel_id >= 0) return conv_channel(A.cur_channel_id);
  return CONV_NONE;
}


static bool word_char(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

bool text_mentions(const QString &text, const QString &username) {
  if (username.isEmpty()) return false;
  const qsizetype n = username.size();
  for (qsizetype at = text.indexOf(QLatin1Char('@')); at >= 0;
       at = text.indexOf(QLatin1Char('@'), at + 1)) {
    if (at > 0 && word_char(text.at(at - 1))) continue;  // an e-mail address
    if (text.size() - at - 1 < n) return false;
    if (QStringView(text).mid(at + 1, n).compare(username, Qt::CaseInsensitive) != 0) continue;
    if (at + 1 + n < text.size() && word_char(text.at(at + 1 + n))) continue;
    return true;
  }
  return false;
}

bool msg_mentions_me(const QJsonValue &m) {
  if (jbool(m, "is_system")) return false;
  const QString content = jstr(m, "content");
  if (!content.contains(QLatin1Char('@'))) return false;
  return text_mentions(content, jstr(A.me, "username"));
}

// ---------------------------------------------------------------------------------------
// [SECTION] Counting
// ---------------------------------------------------------------------------------------

namespace {
struct Unread {
  QList<int64_t> ids;  // unread messages, oldest first
  QList<int64_t> mention_ids;
  int more = 0, more_mentions = 0;  // counted beyond the ids kept
};
}  // namespace

static QHash<int64_t, Unread> g_unread;  // main thread: conversation -> its unread messages
static QHash<int64_t, int64_t> g_where;  // main thread: unread message id -> conversation
static int64_t g_divider = -1;           // main thread: "New messages" above this message
static QTimer *g_unread_timer;           // main thread: the pending write
static bool g_focus_hooked;

static bool window_focused() {
  return A.window && A.window->isVisible() && !A.window->isMinimized() &&
         A.window->isActiveWindow();
}
bool (*g_unread_focused)() = window_focused;

UnreadCount unread_of(int64_t conv) {
  auto it = g_unread.constFind(conv);
  if (it == g_unread.cend()) return {};
  return {int(it->ids.size()) + it->more, int(it->mention_ids.size()) + it->more_mentions};
}

UnreadCount unread_total() {
  UnreadCount t;
  for (auto it = g_unread.cbegin(); it != g_unread.cend(); ++it) {
    t.count += int(it->ids.size()) + it->more;
    t.mentions += int(it->mention_ids.size()) + it->more_mentions;
  }
  return t;
}

bool unread_server_has(int64_t server_id) {
  if (g_unread.isEmpty()) return false;
  const QJsonArray channels = jarr(find_server(server_id), "channels");
  for (const QJsonValue &c : channels)
    if (g_unread.contains(conv_channel(jint(c, "id", -1)))) return true;
  return false;
}

int64_t unread_divider_id() { return g_divider; }

static void write_soon();

// Counts changed: the panels and the tray show them again, and the file follows.
static void changed() {
  render_soon(RENDER_LEFT);
  desktop_unread_changed();
  write_soon();
}

static void hook_focus() {
  g_server_has_unread = unread_server_has;
  if (g_focus_hooked || !qApp) return;
  g_focus_hooked = true;
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [] { unread_focus_changed(); });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, chat_account_flush);
}

void unread_on_message(const QJsonValue &m) {
  hook_focus();
  if (!m.isObject() || jbool(m, "is_system")) return;
  const int64_t author = jint(m, "user_id", -1);
  if (author >= 0 && author == jint(A.me, "id", -2)) return;
  const int64_t conv = conv_of_message(m);
  if (conv == CONV_NONE) return;
  if (conv == conv_open() && g_unread_focused()) return;
  const QJsonValue idv = dict_get(m, "id");
  const int64_t id = json_is_number(idv) ? json_to_int(idv) : -1;
  if (id >= 0 && g_where.contains(id)) return;  // the same message again
  const bool mention = msg_mentions_me(m);
  if (!g_unread.contains(conv) && g_unread.size() >= UNREAD_CONVS_MAX) return;  // a flood of made-up ones
  Unread &u = g_unread[conv];
  if (id >= 0 && u.ids.size() < UNREAD_IDS_MAX) {
    u.ids.append(id);
    if (mention) u.mention_ids.append(id);
    g_where.insert(id, conv);
  } else {
    u.more++;
    if (mention) u.more_mentions++;
  }
  changed();
}

void unread_on_deleted(int64_t message_id) {
  if (g_divider == message_id) g_divider = -1;
  auto w = g_where.constFind(message_id);
  if (w == g_where.cend()) return;
  const int64_t conv = *w;
  g_where.erase(w);
  auto it = g_unread.find(conv);
  if (it == g_unread.end()) return;
  it->ids.removeOne(message_id);
  it->mention_ids.removeOne(message_id);
  if (it->ids.isEmpty() && it->more == 0) g_unread.erase(it);
  changed();
}

// The open conversation is in front of the user: its count goes, and the transcript marks
// where its unread messages began (unless a mark stands already).
static bool clear_open() {
  auto it = g_unread.find(conv_open());
  if (it == g_unread.end() || !g_unread_focused()) return false;
  if (g_divider < 0 && !it->ids.isEmpty()) g_divider = it->ids.first();
  for (int64_t id : std::as_const(it->ids)) g_where.remove(id);
  g_unread.erase(it);
  changed();
  return true;
}

void unread_opened() {
  hook_focus();
  g_divider = -1;
  clear_open();
}

void unread_focus_changed() {
  if (clear_open()) render_chat();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Account files
// ---------------------------------------------------------------------------------------

// Main thread: the open account, its server's URL and the user's id; empty when none.
static QString g_account_url, g_account;

QString chat_account_file(const char *what) {
  if (g_account.isEmpty()) return QString();
  return def_account_file(what, g_account_url, g_account, "json");
}

// The signed-in account's user id as text; "" before the snapshot names it.
static QString account_key() {
  const int64_t id = jint(A.me, "id", -1);
  return id < 0 ? QString() : QString::number(id);
}

bool chat_file_write(const QString &path, const QByteArray &bytes) {
  if (path.isEmpty()) return false;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile::setPermissions(QFileInfo(path).absolutePath(),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  f.write(bytes);
  return f.commit();
}

// The file's JSON object; an empty one when there is none; a file that is not one (or too
// big) is reported in one line and left alone.
QJsonObject chat_file_read(const QString &path) {
  QFile f(path);
  if (path.isEmpty() || !f.exists()) return {};
  if (!f.open(QIODevice::ReadOnly) || f.size() > UNREAD_FILE_MAX) {
    fprintf(stderr, "parlane: %s could not be read; ignored\n", qPrintable(path));
    return {};
  }
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    fprintf(stderr, "parlane: %s is damaged; ignored\n", qPrintable(path));
    return {};
  }
  return doc.object();
}

static QJsonArray ids_json(const QList<int64_t> &ids) {
  QJsonArray a;
  for (int64_t id : ids) a.append((qint64)id);
  return a;
}

static QByteArray unread_json() {
  QJsonObject convs;
  for (auto it = g_unread.cbegin(); it != g_unread.cend(); ++it) {
    QJsonObject o{{"ids", ids_json(it->ids)}, {"mentions", ids_json(it->mention_ids)}};
    if (it->more) o.insert("more", it->more);
    if (it->more_mentions) o.insert("more_mentions", it->more_mentions);
    convs.insert(QString::number((qlonglong)it.key()), o);
  }
  return QJsonDocument(QJsonObject{{"version", 1}, {"conversations", convs}})
      .toJson(QJsonDocument::Compact);
}

static bool read_ids(const QJsonValue &v, QList<int64_t> *out) {
  if (!v.isArray()) return false;
  for (const QJsonValue &id : v.toArray()) {
    if (!json_is_number(id) || json_to_int(id) < 0) return false;
    if (out->size() < UNREAD_IDS_MAX) out->append(json_to_int(id));
  }
  return true;
}

// Counts read from the account's file; false (and nothing taken) when any part is wrong.
static bool unread_from_json(const QJsonObject &root) {
  if (root.isEmpty()) return true;
  const QJsonValue convs = root.value("conversations");
  if (root.value("version").toInt() != 1 || !convs.isObject()) return false;
  QHash<int64_t, Unread> got;
  const QJsonObject o = convs.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    bool ok = false;
    const int64_t conv = it.key().toLongLong(&ok);
    const QJsonObject c = it.value().toObject();
    Unread u;
    if (!ok || !it.value().isObject() || !read_ids(c.value("ids"), &u.ids) ||
        !read_ids(c.value("mentions"), &u.mention_ids))
      return false;
    u.more = qMax(0, c.value("more").toInt());
    u.more_mentions = qMax(0, c.value("more_mentions").toInt());
    if ((!u.ids.isEmpty() || u.more) && got.size() < UNREAD_CONVS_MAX) got.insert(conv, u);
  }
  for (auto it = got.cbegin(); it != got.cend(); ++it) {
    Unread &mine = g_unread[it.key()];
    for (int64_t id : it->ids) {
      if (g_where.contains(id) || mine.ids.size() >= UNREAD_IDS_MAX) continue;
      mine.ids.append(id);
      if (it->mention_ids.contains(id)) mine.mention_ids.append(id);
      g_where.insert(id, it.key());
    }
    mine.more += it->more;
    mine.more_mentions += it->more_mentions;
  }
  return true;
}

static void write_now() {
  if (g_unread_timer) g_unread_timer->stop();
  chat_file_write(chat_account_file("unread"), unread_json());
}

static void write_soon() {
  if (g_account.isEmpty()) return;
  if (!g_unread_timer) {
    g_unread_timer = new QTimer(qApp);
    g_unread_timer->setSingleShot(true);
    QObject::connect(g_unread_timer, &QTimer::timeout, g_unread_timer, write_now);
  }
  if (!g_unread_timer->isActive()) g_unread_timer->start(UNREAD_WRITE_MS);
}

// Counts made before the bootstrap said who the user is are added to the account's.
void chat_account_open() {
  hook_focus();
  const QString key = account_key();
  if (key.isEmpty() || (key == g_account && net_base() == g_account_url)) return;
  if (!g_account.isEmpty()) chat_account_close();
  g_account = key;
  g_account_url = net_base();
  const QString path = chat_account_file("unread");
  if (!unread_from_json(chat_file_read(path)))
    fprintf(stderr, "parlane: %s is damaged; ignored\n", qPrintable(path));
  drafts_load();
  clear_open();
  render_soon(RENDER_LEFT);
  desktop_unread_changed();
  if (!g_unread.isEmpty()) write_soon();
}

void chat_account_flush() {
  if (g_account.isEmpty()) return;
  if (g_unread_timer && g_unread_timer->isActive()) write_now();
  if (drafts_pending()) drafts_write_now();
}

void chat_account_drop() {
  if (g_unread_timer) g_unread_timer->stop();
  g_unread.clear();
  g_where.clear();
  g_divider = -1;
  g_account.clear();
  g_account_url.clear();
  drafts_forget();
  desktop_unread_changed();
}

void chat_account_close() {
  draft_leave();
  chat_account_flush();
  chat_account_drop();
  if (A.composer_field) ui_set_text(A.composer_field, QString());
}
