// The local message store: its file (place, mode, unusable files), what it follows of the
// live events, history from it before the network answers, sign-out, and search.
#include "app/app.h"
#include "chat/chat.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "net/ws.h"
#include "session/session.h"
#include "store/store.h"
#include "testutil.h"
#include "ui/dialog.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// The store's answer to a load, waited for.
QJsonArray load_now(int64_t conv, int64_t before = INT64_MAX, int limit = 150) {
  // An empty array is a valid answer, so a flag of its own tells "answered with nothing" from "not
  // answered yet". The default `before` of INT64_MAX sets no upper bound on the ids.
  QJsonArray got;
  bool done = false;
  store_load(conv, before, limit, [&](const QJsonArray &a) {
    got = a;
    done = true;
  });
  // The answer comes through a callback, so the helper has to wait for it. On a timeout the test
  // is marked failed, and the caller still gets an empty list.
  EXPECT_TRUE(test_wait([&] { return done; }));
  return got;
}

// Waits for its callback as load_now does. The limit of 50 hits is far above what a test here
// expects.
QList<StoreHit> search_now(const QString &text) {
  QList<StoreHit> got;
  bool done = false;
  store_search(text, 50, [&](const QList<StoreHit> &h) {
    got = h;
    done = true;
  });
  EXPECT_TRUE(test_wait([&] { return done; }));
  return got;
}

// Keeps the order of the list, so comparing the result with a QStringList checks the order of the
// messages as well as their words.
QStringList contents(const QJsonArray &list) {
  QStringList out;
  for (const QJsonValue &m : list) out.append(jstr(m, "content"));
  return out;
}


// Author and creation time are the same for every message built here, so only the id can tell
// which is newer. The casts to qint64 are needed where int64_t is a different integer type, for
// which QJsonValue has no exact constructor.
QJsonObject message(int64_t id, int64_t channel, const QString &content) {
  return QJsonObject{{"id", qint64(id)}, {"channel_id", qint64(channel)}, {"user_id", 1},
                     {"display_name", "Tester"}, {"content", content},
                     {"created_at", "2026-01-02T03:04:05Z"}};
}

// The mask drops the file type bits and leaves the permissions, such as 0600. A path that cannot
// be read gives -1, which equals no mode a test expects.
int file_mode(const QString &path) {
  struct stat st {};
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// The directory the store is expected to use, worked out here independently of store_path so that
// the two can be compared.
QString data_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/parlane";
}

// A fresh account name per call, so each case has a file of its own.
QString fresh_user(const char *stem) {
  // The counter separates calls within one process and the process id separates runs, giving names
  // such as file_4242_1. Files left by an earlier run or used by a parallel one are therefore not
  // picked up.
  static int n;
  return QString("%1_%2_%3").arg(stem).arg(QCoreApplication::applicationPid()).arg(++n);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------------------

TEST(WsStoreFile, OnePrivateFilePerServerAndAccountOutsideTheSettings) {
  // The URL is only part of the file's identity here; the test signs in to nothing.
  const QString url = "http://127.0.0.1:1", user = fresh_user("file");
  const QString path = store_path(url, user);
  EXPECT_EQ(QFileInfo(path).absolutePath(), data_dir());
  EXPECT_TRUE(QFileInfo(path).fileName().startsWith("messages-"));
  EXPECT_FALSE(path.contains(user));  // the names reach the path only through a hash
  EXPECT_NE(path, store_path("http://127.0.0.1:2", user));
  EXPECT_NE(path, store_path(url, user + "x"));
  // Server and account must stay distinct inside the hash. Joined by a plain newline, both pairs
  // would read "a\nb\nc" and two accounts would share one file.
  EXPECT_NE(store_path("a\nb", "c"), store_path("a", "b\nc"));

  store_open(url, user);
  store_put(message(7001, 70, "a secret only the store keeps"));
  // Writes are not finished when store_put returns, so the test settles the store before it looks
  // at the files on disk.
  store_settle();
  EXPECT_EQ(file_mode(path), 0600);
  // New rows sit in the WAL before they are moved to the main file, so it holds the same message
  // text and needs the same mode.
  EXPECT_EQ(file_mode(path + "-wal"), 0600);
  EXPECT_EQ(file_mode(data_dir()), 0700);
  EXPECT_EQ(contents(load_now(70)), QStringList{"a secret only the store keeps"});

  def_set("theme", "dark");  // the settings file exists and holds nothing of the store
  // Opens the settings by organisation and application name to learn the path of the file, which
  // is then read as raw bytes, so a leak under any key would show.
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
  settings.sync();
  QFile f(settings.fileName());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_FALSE(text.contains("secret"));
  EXPECT_FALSE(text.contains("messages-"));
  EXPECT_FALSE(text.contains("last_conv"));
  store_close();
}

// A file that cannot be used is moved aside and a new one works at once.
TEST(WsStoreFile, DamagedLockedAndNewerFilesAreMovedAsideAndRebuilt) {
  // Each kind makes the file unusable in a different way: two are not valid databases, one is
  // valid but held by someone else, and one is valid but carries a schema version above the
  // store's own.
  enum Kind { RANDOM_BYTES, LOCKED, NEWER_SCHEMA, TRUNCATED_HEADER };
  struct Case {
    const char *name;
    Kind kind;
  } cases[] = {{"random bytes", RANDOM_BYTES},
               {"locked by another connection", LOCKED},
               {"newer schema", NEWER_SCHEMA},
               {"an SQLite header and garbage", TRUNCATED_HEADER}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString url = "http://store.invalid", user = fresh_user("bad");
    const QString path = store_path(url, user);
    QDir().mkpath(data_dir());
    sqlite3 *other = nullptr;
    if (c.kind == RANDOM_BYTES || c.kind == TRUNCATED_HEADER) {
      QByteArray bytes(64 * 1024, 0);
      // A fixed seed makes the same garbage on each run, so a failure can be repeated.
      QRandomGenerator gen(42);
      for (char &b : bytes) b = char(gen.bounded(256));
      // The header is 15 characters and a NUL. The explicit length of 16 keeps that NUL; without
      // it the array would end at 15 bytes and the header would not be the one SQLite looks for.
      if (c.kind == TRUNCATED_HEADER) bytes.replace(0, 16, QByteArray("SQLite format 3\0", 16));
      // The QFile lives only in this block, so it is flushed and closed before store_open sees the
      // path.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    } else {
      ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
      // The exclusive transaction is left open on purpose: the lock lasts as long as `other` keeps
      // it, through store_open and the checks after it. The other statement sets user_version to
      // 99 and holds no lock afterwards.
      const char *sql = c.kind == LOCKED
                            ? "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);"
                            : "CREATE TABLE t(x); PRAGMA user_version = 99;";
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    store_open(url, user);
    store_put(message(7100, 71, "written after the rebuild"));
    // The store must be usable in the same session that found the bad file: the message put right
    // after opening has to come back, with nothing else beside it.
    EXPECT_EQ(contents(load_now(71)), QStringList{"written after the rebuild"});
    EXPECT_TRUE(QFile::exists(path + ".aside"));
    EXPECT_EQ(file_mode(path), 0600);
    // Only the two cases made through SQLite have a second connection. ROLLBACK ends the exclusive
    // transaction; in the newer schema case there is none, and the error it returns is ignored.
    if (other) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }
    // Forgetting an account has to remove the file set aside too, since that may still hold old
    // messages.
    store_forget(url, user);
    store_settle();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + ".aside"));
  }
}

// What a history reply covers replaces the stored span; older stored messages stay.
TEST(WsStoreFile, HistoryReplacesItsSpanOnly) {
  store_open("http://store.invalid", fresh_user("span"));
  store_put_history(72, QJsonArray{message(10, 72, "old"), message(20, 72, "twenty"),
                                   message(30, 72, "thirty"), message(40, 72, "forty")});
  // Id 25 falls inside the span 20 to 50 of the next reply but belongs to channel 73, so it shows
  // that replacement is limited to one channel.
  store_put(message(25, 73, "another channel"));
  // This reply covers ids 20 to 50. Message 30 is inside that span but not in the reply, so it
  // goes; 20 takes its new text, 50 is added, and 10 lies below the span and stays.
  store_put_history(72, QJsonArray{message(20, 72, "twenty, edited"), message(40, 72, "forty"),
                                   message(50, 72, "fifty")});
  EXPECT_EQ(contents(load_now(72)), (QStringList{"old", "twenty, edited", "forty", "fifty"}));
  // The upper bound is exclusive: with `before` at 40, message 40 itself is left out and the two
  // below it, 10 and 20, come back oldest first.
  EXPECT_EQ(contents(load_now(72, 40, 2)), (QStringList{"old", "twenty, edited"}));
  EXPECT_EQ(contents(load_now(73)), QStringList{"another channel"});
  store_update(message(10, 72, "old, edited"));
  store_update(message(99, 72, "never stored"));  // an edit does not insert
  store_delete(40);
  EXPECT_EQ(contents(load_now(72)), (QStringList{"old, edited", "twenty, edited", "fifty"}));
  store_clear(72);
  EXPECT_TRUE(load_now(72).isEmpty());
  EXPECT_EQ(contents(load_now(73)), QStringList{"another channel"});
  store_close();
}

// A deleted or edited message leaves no trace of its words in the files: not in the
// rows, the full-text index or the WAL.
TEST(WsStoreFile, DeletedWordsLeaveTheFiles) {
  // With no delay before the purge the test need not sit through the usual wait. The value is
  // global to the process, so the end of the test puts 2000 back for those that follow.
  g_store_purge_ms = 0;
  const QString url = "http://store.invalid", user = fresh_user("purge");
  const QString path = store_path(url, user);
  // Searches the raw bytes of the database and its WAL together, since a word removed from one may
  // linger in the other. A file that is not there simply adds nothing.
  auto on_disk = [&](const QByteArray &word) {
    QByteArray all;
    for (const char *side : {"", "-wal"}) {
      QFile f(path + side);
      if (f.open(QIODevice::ReadOnly)) all += f.readAll();
    }
    return all.contains(word);
  };
  store_open(url, user);
  QJsonArray many;
  for (int i = 0; i < 300; i++) many.append(message(9000 + i, 74, QString("filler words %1").arg(i)));
  store_put_history(74, many);
  store_put(message(9500, 74, "qqzzyyxxdeleted stays nowhere"));
  store_put(message(9501, 74, "qqwwvvuuedited away"));
  store_settle();
  // Both words must first be found on disk; otherwise their absence later would prove nothing
  // about the deletion.
  ASSERT_TRUE(on_disk("qqzzyyxxdeleted"));
  ASSERT_TRUE(on_disk("qqwwvvuuedited"));
  store_delete(9500);
  store_update(message(9501, 74, "said otherwise"));
  // The purge runs some time after the delete, so each poll settles the store and reads the files
  // again until both words are gone.
  EXPECT_TRUE(test_wait([&] {
    store_settle();
    return !on_disk("qqzzyyxxdeleted") && !on_disk("qqwwvvuuedited");
  }));
  // 300 filler messages plus two, less the deleted one, make 301. The limit is raised to 1000
  // because the default of 150 would cut the answer short.
  EXPECT_EQ(load_now(74, INT64_MAX, 1000).size(), 301);
  EXPECT_TRUE(search_now("qqzz").isEmpty());
  EXPECT_EQ(search_now("said").size(), 1);
  store_close();
  g_store_purge_ms = 2000;
}

// ---------------------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------------------

TEST(WsStoreSearch, TextBecomesQuotedPrefixWords) {
  // Each word typed becomes a quoted string followed by a star, so FTS operators such as OR, NEAR
  // or a column prefix are plain text. A quote inside a word is doubled: "hi" with its quotes
  // becomes """hi"""*. Words with no letter or digit are dropped, which can leave an empty query.
  struct Case {
    const char *text, *query;
  } cases[] = {
      {"deplo", "\"deplo\"*"},
      {"  two   words ", "\"two\"* \"words\"*"},
      {"say \"hi\"", "\"say\"* \"\"\"hi\"\"\"*"},
      {"a OR b", "\"a\"* \"OR\"* \"b\"*"},
      {"content:x NEAR(a b) -c ^d", "\"content:x\"* \"NEAR(a\"* \"b)\"* \"-c\"* \"^d\"*"},
      {"* ( ) \" :", ""},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(store_fts_query(c.text), QString(c.query)) << c.text;
}

// All words of a query have to match: "deploy tomorrow" finds only 804, and "deplo OR" finds
// nothing because no message has a word starting with "or". Accents and case are ignored, so
// "cafe" finds "café".
TEST(WsStoreSearch, PrefixAnyCaseAnyScriptNewestFirst) {
  store_open("http://store.invalid", fresh_user("search"));
  store_put_history(80, QJsonArray{message(801, 80, "The deployment finished"),
                                   message(802, 80, "Привет, мир"),
                                   message(803, 80, "Un café au lait"),
                                   message(805, 80, "日本語 テスト")});
  // Id 804 lies between 803 and 805 of the other channel. "deplo" must therefore give 804 before
  // 801, which shows that hits are ordered by age across conversations and not channel by channel.
  store_put_history(81, QJsonArray{message(804, 81, "deploy again tomorrow")});
  struct Case {
    const char *text;
    std::vector<int64_t> ids;  // newest first
  } cases[] = {
      {"deplo", {804, 801}},
      {"DEPLOYMENT", {801}},
      {"прив", {802}},
      {"МИР", {802}},
      {"cafe", {803}},
      {"CAFÉ lait", {803}},
      {"日本", {805}},
      {"テス", {805}},
      {"deploy tomorrow", {804}},
      {"nothing-like-this", {}},
      {"\"", {}},
      {"NEAR(", {}},
      {"content:deploy", {}},
      {"deplo OR", {}},
  };
  // Compares whole id lists, so a missing hit, an extra one and a wrong order all fail. The
  // malformed queries at the end of the table must give an empty list and not an error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    QList<StoreHit> hits = search_now(c.text);
    std::vector<int64_t> ids;
    for (const StoreHit &h : hits) ids.push_back(h.id);
    EXPECT_EQ(ids, c.ids);
  }
  QList<StoreHit> hits = search_now("deplo");
  ASSERT_EQ(hits.size(), 2);
  EXPECT_EQ(hits[1].conv, 80);
  // The marks surround the whole word that matched, "deployment", and not only the typed part
  // "deplo".
  EXPECT_EQ(hits[1].marked, QString("The %1deployment%2 finished").arg(STORE_MARK_ON, STORE_MARK_OFF));
  EXPECT_EQ(jstr(hits[1].message, "display_name"), "Tester");
  store_delete(801);  // gone from the search too
  EXPECT_EQ(search_now("deplo").size(), 1);
  store_close();
  EXPECT_TRUE(search_now("deplo").isEmpty());  // a closed store finds nothing
}

// ---------------------------------------------------------------------------------------
// Against the dev server
// ---------------------------------------------------------------------------------------

namespace {

// Ids and names of one small world on the dev server: the account that signs in, a second one to
// write to it, and a server with one channel both can use.
struct Site {
  int64_t me, peer, server, general;
  QString me_name, peer_name;
};

// Names come from fresh_user, so tests sharing the one dev server do not meet each other's
// accounts or messages. The peer is added as a member, as it has to write in the channel.
Site make_site(const char *stem) {
  DevServer *ds = test_server();
  Site s;
  s.me_name = fresh_user(stem);
  s.peer_name = s.me_name + "_peer";
  s.me = ds_add_user(ds, s.me_name, "pw-store-1", "Me");
  s.peer = ds_add_user(ds, s.peer_name, "pw-store-2", "Peer");
  s.server = ds_add_server(ds, "Store " + s.me_name, s.me);
  ds_add_member(ds, s.server, s.peer);
  s.general = ds_add_channel(ds, s.server, "general");
  return s;
}

// The username setting is written before the sign-in, so that it agrees with the account whose
// store file the tests look for.
bool sign_in(const Site &s) {
  def_set("username", s.me_name);
  return test_sign_in(test_server(), s.me_name, s.me, s.general);
}

// Goes out over the peer's own connection, so the signed-in client learns of it as a live event.
// Nothing has arrived when this returns; callers wait for the effect.
void peer_send(TestPeer *p, int64_t channel, const QString &text) {
  p->send(QJsonObject{{"type", "chat_send"}, {"channel_id", qint64(channel)}, {"content", text}});
}

}  // namespace

TEST(WsStore, FollowsCreatesEditsDeletionsAndClears) {
  DevServer *ds = test_server();
  Site s = make_site("follow");
  int64_t other = ds_add_channel(ds, s.server, "other");
  ASSERT_TRUE(sign_in(s));
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, s.peer_name));
  peer_send(&peer, s.general, "first");
  peer_send(&peer, other, "in a channel not open");
  // Two messages were sent but only one is expected in view, as A.messages holds the open
  // conversation alone. The other one must still reach the store.
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 1; }));
  const QList<int64_t> ids = ds_channel_message_ids(ds, s.general);
  ASSERT_EQ(ids.size(), 1);
  ASSERT_TRUE(test_wait([&] { return load_now(conv_channel(other)).size() == 1; }));
  EXPECT_EQ(contents(load_now(s.general)), QStringList{"first"});

  // The edit is pushed as an event to the client alone, so the store can only have the new text
  // from following that event.
  QJsonObject edited = message(ids[0], s.general, "first, edited");
  ds_push_event(ds, s.me, QJsonObject{{"type", "message_updated"}, {"message", edited}});
  ASSERT_TRUE(test_wait([&] { return contents(load_now(s.general)) == QStringList{"first, edited"}; }));

  peer.send(QJsonObject{{"type", "chat_delete"}, {"message_id", qint64(ids[0])}});
  ASSERT_TRUE(test_wait([&] { return load_now(s.general).isEmpty(); }));
  // A deletion must leave the search index along with the row.
  EXPECT_TRUE(search_now("first").isEmpty());

  ds_push_event(ds, s.me, QJsonObject{{"type", "channel_cleared"}, {"channel_id", qint64(other)}});
  ASSERT_TRUE(test_wait([&] { return load_now(conv_channel(other)).isEmpty(); }));
  test_window_close();
}

// A restart shows the stored conversation before the network answers, then the server's
// truth: what the server deleted meanwhile goes from view and store, what is new comes in,
// and a stored message older than the reply stays.
TEST(WsStore, RestartShowsStoredHistoryFirstThenTheServersTruth) {
  DevServer *ds = test_server();
  Site s = make_site("restart");
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, s.peer_name));
  for (const char *t : {"one", "two", "three"}) ds_add_message(ds, s.general, s.peer, t);
  ASSERT_TRUE(sign_in(s));
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 3; }));
  const QList<int64_t> ids = ds_channel_message_ids(ds, s.general);
  // Id 1 is below those the server gave its own messages, so it lies outside the span of a history
  // reply and must survive one.
  store_put(message(1, s.general, "older than anything the server sends"));
  ASSERT_TRUE(test_wait([&] { return load_now(s.general).size() == 4; }));

  // The session ends as an expired one would (the file stays); meanwhile "two" is
  // deleted and "four" written.
  test_window_close();  // signs out locally, as a 401 does
  peer.send(QJsonObject{{"type", "chat_delete"}, {"message_id", qint64(ids[1])}});
  // The deletion travels over the peer's socket, so the test waits until the server has carried it
  // out before adding "four".
  ASSERT_TRUE(test_wait([&] { return ds_channel_message_ids(ds, s.general).size() == 2; }));
  ds_add_message(ds, s.general, s.peer, "four");

  // Set before the client starts again: while the API replies are held back, whatever appears in
  // the window can only come from the store.
  ds_stall_replies(ds, "/api/");
  // The steps of a start with a token already at hand, in place of a login. The store is opened
  // before app_refresh, so the stored conversation is there to be shown while the requests hang.
  test_reset_client();
  app_build_window();
  net_set_token(ds_token_for(ds, s.me_name));
  A.signed_in = 1;
  app_show_login(false);
  app_store_open();
  app_refresh();
  // Four rows include "two", which the server has already deleted; the client cannot know that
  // yet.
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 4; }));
  EXPECT_EQ(A.cur_channel_id, s.general);
  EXPECT_EQ(A.cur_server_id, s.server);
  EXPECT_EQ(contents(A.messages),
            (QStringList{"older than anything the server sends", "one", "two", "three"}));
  EXPECT_TRUE(A.snapshot.isUndefined());  // nothing has come from the server yet

  // The stall pattern is changed first, to a path that is not requested here, and only then are
  // the held replies released. The other way round, a request made in between would be stalled
  // again.
  ds_stall_replies(ds, "/not-stalled");
  ds_release_stalled(ds);
  // The reply spans "one" to "four", so "two" is dropped for being absent from it, while the
  // message with id 1 lies below the span and stays.
  const QStringList truth{"older than anything the server sends", "one", "three", "four"};
  ASSERT_TRUE(test_wait([&] { return contents(A.messages) == truth; }));
  ASSERT_TRUE(test_wait([&] { return contents(load_now(s.general)) == truth; }));
  EXPECT_EQ(A.cur_channel_id, s.general);  // the snapshot kept the stored conversation
  test_window_close();
}

// Log Out deletes the account's file; an expired session keeps it for the next sign-in.
TEST(WsStore, SignOutDeletesTheFileAnExpiredSessionKeepsIt) {
  DevServer *ds = test_server();
  Site s = make_site("signout");
  ds_add_message(ds, s.general, s.peer, "kept until sign-out");
  ASSERT_TRUE(sign_in(s));
  const QString path = store_path(net_base(), s.me_name);
  ASSERT_TRUE(test_wait([&] { return load_now(s.general).size() == 1; }));
  EXPECT_TRUE(QFile::exists(path));

  local_logout();  // what a 401 does
  // Settling first matters for a check that the file is still there: without it a deletion still
  // under way would go unnoticed.
  store_settle();
  EXPECT_TRUE(QFile::exists(path));

  ASSERT_TRUE(sign_in(s));
  ASSERT_TRUE(test_wait([&] { return load_now(s.general).size() == 1; }));
  app_logout();
  store_settle();
  EXPECT_FALSE(QFile::exists(path));
  // The WAL holds message text as well, so a sign-out that left it behind would not have removed
  // the messages.
  EXPECT_FALSE(QFile::exists(path + "-wal"));
  test_window_close();
}

// Scrolling to the top brings older stored messages in, and they stay while scrolled back.
TEST(WsStore, ScrollingBackShowsOlderStoredMessages) {
  DevServer *ds = test_server();
  Site s = make_site("back");
  // Stored earlier: 600 messages older than the one the server holds now.
  const int64_t start = ds_add_server(ds, "filler", s.peer);  // ids are shared by all things
  // Making servers uses up ids until at least 600 lie between the first one and the message added
  // next. The stored messages can then take ids below it that belong to no other message.
  while (ds_add_server(ds, "filler", s.peer) < start + 600) {}
  const int64_t now = ds_add_message(ds, s.general, s.peer, "from the server");
  def_set("username", s.me_name);
  // Opened under the same URL and name the sign-in will use, so the messages put here are in the
  // file the client opens later.
  store_open(ds_base_url(ds), s.me_name);
  QJsonArray old;
  // Ids run from now - 600 for i = 1 to now - 1 for i = 600, all just below the server's message.
  for (int i = 1; i <= 600; i++)
    old.append(message(now - 601 + i, s.general, QString("stored %1").arg(i)));
  store_put_history(s.general, old);
  store_settle();
  ASSERT_TRUE(sign_in(s));
  // The newest 150 stored messages, 451 to 600, and the one from the server make 151.
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 151; }));
  EXPECT_EQ(jstr(A.messages.at(0), "content"), "stored 451");
  // 450 older messages remain to be brought in. The loop ends when all 601 are there, and the
  // bound of eight rounds keeps a stuck load from looping forever.
  for (int round = 0; round < 8 && A.messages.size() < 601; round++) {
    const qsizetype before = A.messages.size();
    ui_scroll_to_y(A.chat_scroll, A.chat_list, 0);
    // Called directly, as the scroll is made by the test and not by a user's wheel or drag.
    chat_scrolled();
    test_wait([&] { return A.messages.size() > before; }, 5000);
  }
  ASSERT_EQ(A.messages.size(), 601);
  EXPECT_EQ(jstr(A.messages.at(0), "content"), "stored 1");
  EXPECT_EQ(jstr(A.messages.at(600), "content"), "from the server");
  EXPECT_GT(ui_scroll_offset(A.chat_scroll), 0);  // the row that was on top stays in view
  test_window_close();
}

// Ctrl+F: hits grouped by conversation; Return opens the conversation at the message,
// shown from the store when the server's last 150 no longer hold it; Escape closes.
TEST(WsStoreSearch, SearchPanelOpensTheFoundMessage) {
  DevServer *ds = test_server();
  Site s = make_site("panel");
  int64_t other = ds_add_channel(ds, s.server, "other");
  ASSERT_TRUE(sign_in(s));
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, s.peer_name));
  peer_send(&peer, other, "the ancient deployment plan");
  peer_send(&peer, s.general, "deployment today");
  ASSERT_TRUE(test_wait([&] { return search_now("deplo").size() == 2; }));
  // 160 newer messages push the old one out of the last 150, so the server's reply cannot contain
  // it and only the store can show it.
  for (int i = 0; i < 160; i++) ds_add_message(ds, other, s.peer, QString("later %1").arg(i));
  const int64_t ancient = ds_channel_message_ids(ds, other).first();

  A.window->show();
  // Without an active window no widget has keyboard focus, and the focus check and the typing
  // below would fail.
  QApplication::setActiveWindow(A.window);  // keys go where a user's would
  ASSERT_TRUE(QTest::qWaitForWindowActive(A.window));
  QWidget *panel = app_search_open();
  ASSERT_TRUE(panel);
  auto *field = panel->findChild<QLineEdit *>("search_field");
  auto *list = panel->findChild<QListWidget *>("search_results");
  ASSERT_TRUE(field && list);
  EXPECT_EQ(QApplication::focusWidget(), field);
  QTest::keyClicks(field, "DEPLO");
  // Two hits in two conversations, each under its own heading, make four rows.
  ASSERT_TRUE(test_wait([&] { return list->count() == 4; }));
  // Newest first: general's hit and heading come first.
  auto text_of = [&](int row) {
    QLabel *l = qobject_cast<QLabel *>(list->itemWidget(list->item(row)));
    return l ? l->text() : QString();
  };
  EXPECT_TRUE(text_of(0).contains("#general"));
  EXPECT_TRUE(text_of(1).contains("deployment</b></span> today"));
  EXPECT_TRUE(text_of(2).contains("#other"));
  EXPECT_TRUE(text_of(3).contains("Peer"));
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_Down);  // over the heading, to the older hit
  EXPECT_EQ(list->currentRow(), 3);
  // A QPointer turns null when its widget is destroyed, so the wait below can tell a deleted panel
  // from a hidden one without touching freed memory.
  QPointer<QWidget> open_panel = panel;
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(test_wait([&] { return open_panel.isNull() || !open_panel->isVisible(); }));
  EXPECT_EQ(A.cur_channel_id, other);
  // 150 from the server and the old message from the store make 151. Waiting for both ensures that
  // the later reply has not pushed the found message out or moved the view away from it.
  ASSERT_TRUE(test_wait([&] { return A.messages.size() >= 151; }));  // the server's reply too
  EXPECT_GE(msg_index(ancient), 0);
  const double row = transcript_row_y(ancient);
  EXPECT_GE(row, 0);
  // The found row should sit 8 pixels below the top edge, or as near as the start of the list
  // allows; 2 pixels of difference are accepted.
  EXPECT_NEAR(ui_scroll_offset(A.chat_scroll), std::max(0.0, row - 8), 2);

  panel = app_search_open();
  ASSERT_TRUE(panel);
  QPointer<QWidget> gone = panel;
  QTest::keyClick(panel->findChild<QLineEdit *>("search_field"), Qt::Key_Escape);
  ASSERT_TRUE(test_wait([&] { return gone.isNull(); }));
  test_window_close();
}

// The settings dialog: turning "Keep messages on this computer" off deletes the file and
// stops storing (nothing of it goes to the settings file but the switch); on again starts
// a new one. A new server URL deletes the account's file as "Log Out" does.
TEST(WsStore, SettingsSwitchAndServerChangeDeleteTheFile) {
  DevServer *ds = test_server();
  Site s = make_site("prefs");
  ds_add_message(ds, s.general, s.peer, "kept for now");
  ASSERT_TRUE(sign_in(s));
  const QString path = store_path(net_base(), s.me_name);
  ASSERT_TRUE(test_wait([&] { return load_now(s.general).size() == 1; }));
  // The answer has to be set up before app_prefs opens the dialog, as it is used on the next
  // dialog shown. A null url leaves the server field as it is.
  auto prefs = [](bool keep, const char *url) {
    dialog_answer_next_with(DIALOG_FIRST, [keep, url](QWidget *acc) {
      QCheckBox *box = acc->findChild<QCheckBox *>("keep_messages");
      ASSERT_TRUE(box);
      box->setChecked(keep);
      if (url) acc->findChild<QLineEdit *>("server_url")->setText(url);
    });
    app_prefs();
  };

  prefs(false, nullptr);
  store_settle();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(store_keep());
  EXPECT_EQ(def_get("keep_messages"), "0");
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, s.peer_name));
  peer_send(&peer, s.general, "not kept");
  // Seeing the message in the window first proves that the event was handled, so the missing file
  // below means it was not stored, not that it was still on its way.
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 2; }));
  store_settle();
  EXPECT_FALSE(QFile::exists(path));

  prefs(true, nullptr);
  peer_send(&peer, s.general, "kept again");
  // The new file starts empty: the two messages already in the window are not written to it, only
  // what arrives from now on.
  ASSERT_TRUE(test_wait([&] { return contents(load_now(s.general)) == QStringList{"kept again"}; }));
  EXPECT_TRUE(QFile::exists(path));

  // The path was worked out from the old URL, so the checks below concern the file of the server
  // being left.
  prefs(true, "http://127.0.0.1:1");
  store_settle();
  EXPECT_FALSE(A.signed_in);
  EXPECT_FALSE(QFile::exists(path));
  test_window_close();
}

// Direct messages are kept under their partner: live and from history, found by search
// under the partner's name, and opened from there.
TEST(WsStore, DirectMessagesAreKeptUnderTheirPartner) {
  DevServer *ds = test_server();
  Site s = make_site("dm");
  ds_add_dm_message(ds, s.peer, s.me, "an older direct word");
  ASSERT_TRUE(sign_in(s));
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, s.peer_name));
  peer.send(QJsonObject{{"type", "chat_send"}, {"dm_peer_id", qint64(s.me)}, {"content", "a direct word"}});
  // A channel is stored under its own id, but a direct conversation needs a key of its own, made
  // by conv_dm from the partner's id.
  const int64_t conv = conv_dm(s.peer);
  // Only the live message is stored so far; the older one is on the server and comes in when the
  // conversation is opened.
  ASSERT_TRUE(test_wait([&] { return contents(load_now(conv)) == QStringList{"a direct word"}; }));

  app_select_dm(s.peer);  // the history reply brings the older one in
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 2; }));
  ASSERT_TRUE(test_wait([&] {
    return contents(load_now(conv)) == (QStringList{"an older direct word", "a direct word"});
  }));
  // Leaves the direct conversation, so that opening the hit below really has to switch back to it.
  app_select_channel(s.general);
  QList<StoreHit> hits = search_now("direc");
  ASSERT_EQ(hits.size(), 2);
  EXPECT_EQ(hits[0].conv, conv);
  // Hits come newest first, so the second is the older message, the one that reached the store
  // through history.
  app_open_message(conv, hits[1].id);
  EXPECT_EQ(A.cur_dm_peer_id, s.peer);
  ASSERT_TRUE(test_wait([&] { return A.messages.size() == 2; }));
  test_window_close();
}
