// The local message store (see store.h). The main thread only posts work and receives
// answers; the SQLite connection, its statements and every file operation on the store's
// files belong to the store's thread.
//
// [SECTION] Names and settings
// [SECTION] The store's thread: opening, moving aside, statements
// [SECTION] The store's thread: writes and reads
// [SECTION] Calls from the main thread
#include "store/store.h"

#include "core/json.h"
#include "core/settings.h"
#include "platform/thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// [SECTION] Names and settings
// ---------------------------------------------------------------------------------------

static const int STORE_SCHEMA = 1;  // PRAGMA user_version of the files this build writes


bool store_keep() { return def_get("keep_messages") != QLatin1StringView("0"); }
void store_set_keep(bool keep) { def_set("keep_messages", keep ? "1" : "0"); }

QString store_path(const QString &server_url, const QString &username) {
  return def_account_file("messages", server_url, username, "sqlite");
}

// ---------------------------------------------------------------------------------------
// [SECTION] The store's thread: opening, moving aside, statements
// ---------------------------------------------------------------------------------------

static sqlite3 *g_db;       // store thread: the open connection, or none
static QString g_db_path;   // store thread: its file (kept while a broken file is rebuilt)
static bool g_purge_due;    // store thread: a deletion since the last purge (st_purge)

enum Stmt {
  S_UPSERT,
  S_UPDATE,
  S_DELETE,
  S_CLEAR,
  S_SPAN_IDS,
  S_SET_META,
  S_GET_META,
  S_LOAD_BEFORE,
  S_LOAD_AFTER,
  S_SEARCH,
  S_BEGIN,
  S_COMMIT,
  S_COUNT
};
static const char *const SQL[S_COUNT] = {
    // A message the store holds already is written again only when it changed, so a
    // history reply that brings nothing new costs the lookups alone.
    "INSERT INTO msg(id, conv, content, body) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(id) DO "
    "UPDATE SET conv = excluded.conv, content = excluded.content, body = excluded.body "
    "WHERE body <> excluded.body",
    "UPDATE msg SET content = ?2, body = ?3 WHERE id = ?1 AND body <> ?3",
    "DELETE FROM msg WHERE id = ?1",
    "DELETE FROM msg WHERE conv = ?1",
    "SELECT id FROM msg WHERE conv = ?1 AND id BETWEEN ?2 AND ?3",
    "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)",
    "SELECT value FROM meta WHERE key = ?1",
    "SELECT body FROM msg WHERE conv = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3",
    "SELECT body FROM msg WHERE conv = ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3",
    "SELECT m.id, m.conv, m.body, highlight(msg_fts, 0, char(1), char(2)) FROM msg_fts "
    "JOIN msg m ON m.id = msg_fts.rowid WHERE msg_fts MATCH ?1 "
    "ORDER BY msg_fts.rowid DESC LIMIT ?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
};
static sqlite3_stmt *g_stmt[S_COUNT];  // store thread: prepared on first use

static const char *const SCHEMA =
    "CREATE TABLE IF NOT EXISTS msg(id INTEGER PRIMARY KEY, conv INTEGER NOT NULL, "
    "  content TEXT NOT NULL DEFAULT '', body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS msg_conv ON msg(conv, id);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE VIRTUAL TABLE IF NOT EXISTS msg_fts USING fts5(content, content='msg', "
    "  content_rowid='id', tokenize='unicode61 remove_diacritics 2', prefix='1 2 3');"
    "CREATE TRIGGER IF NOT EXISTS msg_ai AFTER INSERT ON msg BEGIN "
    "  INSERT INTO msg_fts(rowid, content) VALUES(new.id, new.content); END;"
    "CREATE TRIGGER IF NOT EXISTS msg_ad AFTER DELETE ON msg BEGIN "
    "  INSERT INTO msg_fts(msg_fts, rowid, content) VALUES('delete', old.id, old.content); END;"
    "CREATE TRIGGER IF NOT EXISTS msg_au AFTER UPDATE OF content ON msg BEGIN "
    "  INSERT INTO msg_fts(msg_fts, rowid, content) VALUES('delete', old.id, old.content);"
    "  INSERT INTO msg_fts(rowid, content) VALUES(new.id, new.content); END;"
    "PRAGMA user_version = 1;";

static void st_purge();

static void st_close(bool purge = true) {
  if (purge) st_purge();
  for (sqlite3_stmt *&s : g_stmt) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (g_db) sqlite3_close_v2(g_db);
  g_db = nullptr;
}

static const char *const SIDE_FILES[] = {"-wal", "-shm", "-journal"};

static void st_remove_files(const QString &path) {
  QFile::remove(path);
  for (const char *side : SIDE_FILES) QFile::remove(path + side);
}

static bool st_try_open(const QString &path, QString *why);

// A file that cannot be used goes aside (with its side files, which belong to it) and a
// new one takes its place; one line says so. The moved file is kept once, for whoever
// wants to look at it, and deleted with the account's store.
static void st_move_aside(const QString &why) {
  g_purge_due = false;  // the file goes as it is
  st_close(false);
  const QString path = g_db_path;
  const QString aside = path + ".aside";
  st_remove_files(aside);
  QFile::rename(path, aside);
  QFile::rename(path + "-wal", aside + "-wal");
  QFile::remove(path + "-shm");
  QFile::remove(path + "-journal");
  QString again;
  bool ok = st_try_open(path, &again);
  fprintf(stderr, "parlane: the message store %s %s; moved aside and %s\n",
          qPrintable(QFileInfo(path).fileName()), qPrintable(why),
          ok ? "started anew" : qPrintable("not kept this session (" + again + ")"));
  if (!ok) st_close();
}

// Moves the file aside when an error says it cannot be used; true when it did.
static bool st_failed(int rc) {
  if (!g_db) return false;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: st_move_aside("is damaged"); return true;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: st_move_aside("is locked by another process"); return true;
    default: return false;
  }
}

static sqlite3_stmt *st(Stmt which) {
  if (!g_db) return nullptr;
  if (!g_stmt[which] &&
      sqlite3_prepare_v3(g_db, SQL[which], -1, SQLITE_PREPARE_PERSISTENT, &g_stmt[which],
                         nullptr) != SQLITE_OK) {
    st_failed(sqlite3_errcode(g_db));
    return nullptr;
  }
  return g_stmt[which];
}

// Runs a statement that returns no rows and resets it; its result code.
static int st_done(sqlite3_stmt *s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

static void st_bind_text(sqlite3_stmt *s, int at, const QString &text) {
  QByteArray u = text.toUtf8();
  sqlite3_bind_text(s, at, u.constData(), (int)u.size(), SQLITE_TRANSIENT);
}

static int st_exec(const char *sql) { return sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr); }

// A deleted message is not kept anywhere: its row is overwritten (secure_delete), but its
// words stay in the full-text index's older segments, and old page images in the WAL, until
// the index is merged and the WAL emptied. That is done a little after a burst of
// deletions, and when the file is closed.
int g_store_purge_ms = 2000;

static void st_purge() {
  if (!g_purge_due || !g_db) return;
  g_purge_due = false;
  // A failure here is left to the next statement to find (this runs inside st_close too).
  if (st_exec("INSERT INTO msg_fts(msg_fts) VALUES('optimize')") == SQLITE_OK)
    st_exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

static QObject *g_store_ctx;  // main thread (set before the store's thread runs)

static void st_deleted() {
  if (g_purge_due) return;
  g_purge_due = true;
  QTimer::singleShot(g_store_purge_ms, g_store_ctx, st_purge);
}

// Opens the file, creating it (mode 0600, its folder 0700) when missing, and checks that
// it is an SQLite file of a schema this build knows that no other process holds.
static bool st_try_open(const QString &path, QString *why) {
  st_close();
  g_db_path = path;
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) {
    *why = "its folder cannot be made";
    return false;
  }
  QByteArray dir_c = QFile::encodeName(dir), path_c = QFile::encodeName(path);
  chmod(dir_c.constData(), 0700);
  int fd = open(path_c.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot be written";
    return false;
  }
  fchmod(fd, 0600);
  close(fd);
  if (sqlite3_open_v2(path_c.constData(), &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *why = "cannot be opened";
    return false;
  }
  sqlite3_busy_timeout(g_db, 100);
  sqlite3_stmt *v = nullptr;
  int rc = sqlite3_prepare_v2(g_db, "PRAGMA user_version", -1, &v, nullptr);
  int version = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(v);
    if (rc == SQLITE_ROW) version = sqlite3_column_int(v, 0), rc = SQLITE_OK;
  }
  sqlite3_finalize(v);
  if (rc == SQLITE_OK && version > STORE_SCHEMA) {
    *why = "was written by a newer version";
    return false;
  }
  if (rc == SQLITE_OK) rc = st_exec("PRAGMA journal_mode = WAL");
  if (rc == SQLITE_OK) rc = st_exec("BEGIN IMMEDIATE");  // no one else may hold it
  if (rc == SQLITE_OK && version < STORE_SCHEMA) rc = st_exec(SCHEMA);
  if (rc == SQLITE_OK) rc = st_exec("COMMIT");
  if (rc == SQLITE_OK)
    rc = st_exec("PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON; "
                 "PRAGMA cache_size = -1024; PRAGMA temp_store = MEMORY");
  if (rc != SQLITE_OK) {
    int code = sqlite3_errcode(g_db) & 0xff;
    *why = code == SQLITE_BUSY || code == SQLITE_LOCKED ? "is locked by another process"
           : code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? "is damaged"
                                                              : sqlite3_errmsg(g_db);
    return false;
  }
  return true;
}

static void st_open(const QString &path) {
  QString why;
  if (st_try_open(path, &why)) return;
  st_move_aside(why);
}

// ---------------------------------------------------------------------------------------
// [SECTION] The store's thread: writes and reads
// ---------------------------------------------------------------------------------------

static QString st_compact(const QJsonValue &m) {
  return QString::fromUtf8(QJsonDocument(m.toObject()).toJson(QJsonDocument::Compact));
}

static bool st_begin() {
  sqlite3_stmt *s = st(S_BEGIN);
  if (!s) return false;
  int rc = st_done(s);
  if (rc != SQLITE_DONE) {
    st_failed(rc);
    return false;
  }
  return true;
}

static void st_commit() {
  sqlite3_stmt *s = st(S_COMMIT);
  int rc = s ? st_done(s) : SQLITE_ERROR;
  if (rc != SQLITE_DONE && !st_failed(rc) && g_db) st_exec("ROLLBACK");
}

// One message in: false when the store failed under it (the rest of a batch is dropped).
static bool st_upsert(int64_t conv, const QJsonValue &m) {
  const QJsonValue idv = dict_get(m, "id");
  if (!m.isObject() || !json_is_number(idv) || json_to_int(idv) < 0) return true;  // notices
  sqlite3_stmt *s = st(S_UPSERT);
  if (!s) return false;
  sqlite3_bind_int64(s, 1, json_to_int(idv));
  sqlite3_bind_int64(s, 2, conv);
  st_bind_text(s, 3, jstr(m, "content"));
  st_bind_text(s, 4, st_compact(m));
  int rc = st_done(s);
  return rc == SQLITE_DONE || !st_failed(rc);
}

static void st_put_history(int64_t conv, const QJsonArray &list) {
  if (!g_db || conv == CONV_NONE) return;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  QSet<int64_t> have;
  for (const QJsonValue &m : list) {
    QJsonValue idv = dict_get(m, "id");
    if (!json_is_number(idv) || json_to_int(idv) < 0) continue;
    int64_t id = json_to_int(idv);
    have.insert(id);
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  if (have.isEmpty() || !st_begin()) return;
  QList<int64_t> gone;
  if (sqlite3_stmt *s = st(S_SPAN_IDS)) {
    sqlite3_bind_int64(s, 1, conv);
    sqlite3_bind_int64(s, 2, lo);
    sqlite3_bind_int64(s, 3, hi);
    while (sqlite3_step(s) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s, 0);
      if (!have.contains(id)) gone.append(id);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  for (int64_t id : gone) {
    sqlite3_stmt *s = st(S_DELETE);
    if (!s) return;
    sqlite3_bind_int64(s, 1, id);
    int rc = st_done(s);
    if (rc != SQLITE_DONE && st_failed(rc)) return;
  }
  if (!gone.isEmpty()) st_deleted();
  for (const QJsonValue &m : list)
    if (!st_upsert(conv, m)) return;
  st_commit();
}

// Live messages of one turn of the main loop, in one transaction.
static void st_put_batch(const QJsonArray &batch) {
  if (!g_db || !st_begin()) return;
  for (const QJsonValue &m : batch) {
    int64_t conv = conv_of_message(m);
    if (conv != CONV_NONE && !st_upsert(conv, m)) return;
  }
  st_commit();
}

static void st_update(const QJsonValue &m) {
  const QJsonValue idv = dict_get(m, "id");
  if (!g_db || !json_is_number(idv)) return;
  sqlite3_stmt *s = st(S_UPDATE);
  if (!s) return;
  sqlite3_bind_int64(s, 1, json_to_int(idv));
  st_bind_text(s, 2, jstr(m, "content"));
  st_bind_text(s, 3, st_compact(m));
  int rc = st_done(s);
  if (st_failed(rc)) return;
  if (sqlite3_changes(g_db) > 0) st_deleted();  // the old text is gone too
}

static void st_delete_where(Stmt which, int64_t value) {
  sqlite3_stmt *s = g_db ? st(which) : nullptr;
  if (!s) return;
  sqlite3_bind_int64(s, 1, value);
  int rc = st_done(s);
  if (st_failed(rc)) return;
  if (sqlite3_changes(g_db) > 0) st_deleted();
}

static void st_set_meta(const char *key, int64_t value) {
  sqlite3_stmt *s = g_db ? st(S_SET_META) : nullptr;
  if (!s) return;
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, value);
  st_failed(st_done(s));
}

static bool st_get_meta(const char *key, int64_t *value) {
  sqlite3_stmt *s = g_db ? st(S_GET_META) : nullptr;
  if (!s) return false;
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  bool found = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_INTEGER;
  if (found) *value = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return found;
}

static QJsonValue st_body(sqlite3_stmt *s, int col) {
  const char *text = (const char *)sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text, n));
  return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(QJsonValue::Undefined);
}

// Messages of conv below `before` (newest first in the statement), or above `after`.
static QList<QJsonValue> st_rows(Stmt which, int64_t conv, int64_t edge, int limit) {
  QList<QJsonValue> out;
  sqlite3_stmt *s = g_db ? st(which) : nullptr;
  if (!s || limit <= 0) return out;
  sqlite3_bind_int64(s, 1, conv);
  sqlite3_bind_int64(s, 2, edge);
  sqlite3_bind_int(s, 3, limit);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    QJsonValue m = st_body(s, 0);
    if (m.isObject()) out.append(m);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) st_failed(rc);
  return out;
}

static QJsonArray st_load(int64_t conv, int64_t before, int limit) {
  QList<QJsonValue> rows = st_rows(S_LOAD_BEFORE, conv, before, limit);
  QJsonArray out;
  for (qsizetype i = rows.size() - 1; i >= 0; i--) out.append(rows.at(i));
  return out;
}

static QList<StoreHit> st_search(const QString &query, int limit) {
  QList<StoreHit> out;
  sqlite3_stmt *s = g_db && !query.isEmpty() ? st(S_SEARCH) : nullptr;
  if (!s) return out;
  st_bind_text(s, 1, query);
  sqlite3_bind_int(s, 2, limit);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoreHit h;
    h.id = sqlite3_column_int64(s, 0);
    h.conv = sqlite3_column_int64(s, 1);
    h.message = st_body(s, 2);
    h.marked = QString::fromUtf8((const char *)sqlite3_column_text(s, 3),
                                 sqlite3_column_bytes(s, 3));
    out.append(h);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ERROR) st_failed(rc);
  return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Calls from the main thread
// ---------------------------------------------------------------------------------------

static QThread *g_store_thread;  // main thread
static QString g_open_path;      // main thread: the file open or being opened, or ""

static QJsonArray g_put_batch;  // main thread: live messages not yet handed over
static bool g_put_posted;       // main thread: their hand-over waits for the turn's end

static void post_now(std::function<void()> fn) {
  if (!g_store_thread) {
    pl_begin_thread("parlane-store", &g_store_thread, &g_store_ctx);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, store_shutdown);
  }
  QMetaObject::invokeMethod(g_store_ctx, std::move(fn), Qt::QueuedConnection);
}

static void flush_puts() {
  if (g_put_batch.isEmpty()) return;
  QJsonArray batch = std::exchange(g_put_batch, QJsonArray());
  post_now([batch] { st_put_batch(batch); });
}

// Everything reaches the store's thread in the order it was asked for: live messages
// gathered in this turn go first.
static void post(std::function<void()> fn) {
  flush_puts();
  post_now(std::move(fn));
}

template <class T>
static void answer(std::function<void(const T &)> done, T value) {
  if (!done) return;
  QMetaObject::invokeMethod(
      qApp, [done = std::move(done), value = std::move(value)] { done(value); },
      Qt::QueuedConnection);
}

void store_open(const QString &server_url, const QString &username,
                std::function<void(const StoreLast &)> done) {
  const QString path = store_path(server_url, username);
  g_open_path = path;
  post([path, done = std::move(done)] {
    if (!g_db || g_db_path != path) st_open(path);
    StoreLast last;
    int64_t conv = 0;
    if (st_get_meta("last_conv", &conv)) {
      last.conv = conv;
      st_get_meta("last_server", &last.server_id);
      last.messages = st_load(conv, INT64_MAX, 150);
    }
    answer(done, last);
  });
}

void store_close() {
  if (g_open_path.isEmpty()) return;
  g_open_path.clear();
  post([] { st_close(); });
}

void store_forget(const QString &server_url, const QString &username) {
  const QString path = store_path(server_url, username);
  if (path == g_open_path) g_open_path.clear();
  post([path] {
    if (g_db_path == path) st_close(false);
    st_remove_files(path);
    st_remove_files(path + ".aside");
  });
}

bool store_is_open() { return !g_open_path.isEmpty(); }

void store_put_history(int64_t conv, const QJsonArray &messages) {
  if (g_open_path.isEmpty()) return;
  post([conv, messages] { st_put_history(conv, messages); });
}

// A burst of live messages costs the main thread one append each and the store one
// transaction per turn of the main loop.
void store_put(const QJsonValue &message) {
  if (g_open_path.isEmpty()) return;
  g_put_batch.append(message);
  if (g_put_posted) return;
  g_put_posted = true;
  QMetaObject::invokeMethod(
      qApp,
      [] {
        g_put_posted = false;
        flush_puts();
      },
      Qt::QueuedConnection);
}

void store_update(const QJsonValue &message) {
  if (g_open_path.isEmpty()) return;
  post([message] { st_update(message); });
}

void store_delete(int64_t message_id) {
  if (g_open_path.isEmpty()) return;
  post([message_id] { st_delete_where(S_DELETE, message_id); });
}

void store_clear(int64_t conv) {
  if (g_open_path.isEmpty()) return;
  post([conv] { st_delete_where(S_CLEAR, conv); });
}

void store_set_last(int64_t server_id, int64_t conv) {
  if (g_open_path.isEmpty()) return;
  post([server_id, conv] {
    st_set_meta("last_server", server_id);
    st_set_meta("last_conv", conv);
  });
}

void store_load(int64_t conv, int64_t before_id, int limit,
                std::function<void(const QJsonArray &)> done) {
  if (g_open_path.isEmpty()) return answer(std::move(done), QJsonArray());
  post([conv, before_id, limit, done = std::move(done)] {
    answer(done, st_load(conv, before_id, limit));
  });
}

void store_load_around(int64_t conv, int64_t message_id, int limit,
                       std::function<void(const QJsonArray &)> done) {
  if (g_open_path.isEmpty()) return answer(std::move(done), QJsonArray());
  post([conv, message_id, limit, done = std::move(done)] {
    QJsonArray out = st_load(conv, message_id == INT64_MAX ? message_id : message_id + 1, limit);
    for (const QJsonValue &m : st_rows(S_LOAD_AFTER, conv, message_id, limit)) out.append(m);
    answer(done, out);
  });
}

// A word the tokenizer keeps holds a letter, a digit or a private-use character (what
// unicode61 counts as part of a word); others would make an empty FTS5 string.
static bool has_word_char(const QString &word) {
  for (char32_t c : word.toUcs4()) {
    QChar::Category cat = QChar::category(c);
    if (QChar::isLetterOrNumber(c) || cat == QChar::Other_PrivateUse) return true;
  }
  return false;
}

QString store_fts_query(const QString &text) {
  QStringList parts;
  for (QString word : text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
    if (!has_word_char(word)) continue;
    word.replace('"', "\"\"");
    parts.append('"' + word + "\"*");
  }
  return parts.join(' ');
}

void store_search(const QString &text, int limit,
                  std::function<void(const QList<StoreHit> &)> done) {
  const QString query = store_fts_query(text);
  if (g_open_path.isEmpty() || query.isEmpty())
    return answer(std::move(done), QList<StoreHit>());
  post([query, limit, done = std::move(done)] { answer(done, st_search(query, limit)); });
}

void store_settle() {
  flush_puts();
  if (!g_store_thread) return;
  QMetaObject::invokeMethod(g_store_ctx, [] {}, Qt::BlockingQueuedConnection);
}

int64_t store_thread_cpu_ns() {
  if (!g_store_thread) return 0;
  int64_t ns = 0;
  QMetaObject::invokeMethod(g_store_ctx, [&ns] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    ns = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
  }, Qt::BlockingQueuedConnection);
  return ns;
}

void store_shutdown() {
  flush_puts();
  if (!g_store_thread) return;
  QMetaObject::invokeMethod(g_store_ctx, [] { st_close(); }, Qt::BlockingQueuedConnection);
  pl_end_thread(&g_store_thread, &g_store_ctx);
  g_open_path.clear();
}
