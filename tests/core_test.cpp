// Client state: JSON accessors, lookups over the snapshot, start-up defaults, settings.
#include "app/app.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/theme.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <gtest/gtest.h>

// Uses the client's own reply parser, so the tests read values in the form the client gets them.
static QJsonValue parse(const char *text) {
  return net_parse_reply(QByteArray(text));
}

TEST(Json, AccessorsReadEveryShapeSafely) {
  QJsonValue o = parse(R"({"s":"txt","n":42,"big":9007199254740993,"neg":-7,"f":2.9,
      "t":true,"z":0,"a":[1],"o":{},"digits":"123","null":null})");
  // The number under "big" is 2^53 + 1, which a double cannot hold; reading it through one would
  // give ...992. Fractions are cut, so 2.9 reads as 2, and true reads as 1. Digits in a text are
  // not converted: "123" gives the default -1 and false.
  struct Case { const char *key; const char *str; int64_t i; bool b; } cases[] = {
      {"s", "txt", -1, false},        {"n", "", 42, true},
      {"big", "", 9007199254740993LL, true}, {"neg", "", -7, true},
      {"f", "", 2, true},             {"t", "", 1, true},
      {"z", "", 0, false},            {"a", "", -1, false},
      {"o", "", -1, false},           {"digits", "123", -1, false},
      {"null", "", -1, false},        {"missing", "", -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(jstr(o, c.key), QString(c.str));
    // Needs its own check, because QString compares a null string equal to an empty one.
    EXPECT_FALSE(jstr(o, c.key).isNull());
    EXPECT_EQ(jint(o, c.key, -1), c.i);
    EXPECT_EQ(jbool(o, c.key), c.b);
  }
  // A none object reads as missing everywhere.
  QJsonValue none(QJsonValue::Undefined);
  EXPECT_EQ(jstr(none, "s"), "");
  // The different default shows that the caller's value comes back, not a fixed -1.
  EXPECT_EQ(jint(none, "n", -2), -2);
  EXPECT_TRUE(dict_get(parse("[1,2]"), "n").isUndefined());
  // Array rule: out of range and null elements are none.
  QJsonValue arr = QJsonArray{1, QJsonValue(), 3};
  // A null element reads like a missing one, so callers have a single case to test for.
  EXPECT_TRUE(arr_get(arr, 1).isUndefined());
  EXPECT_TRUE(arr_get(arr, 5).isUndefined());
  EXPECT_TRUE(arr_get(o, 0).isUndefined());
  EXPECT_TRUE(jarr(o, "s").isEmpty());
  QJsonObject d;
  // A null QString is stored as an empty text, not as JSON null, and a null object pointer is
  // ignored.
  dstr(&d, "k", QString());
  dstr(nullptr, "k", "v");
  EXPECT_TRUE(d.value("k").isString());
}

class Lookups : public ::testing::Test {
protected:
  // The client state is global, so it is reset on both sides: these tests neither inherit nor
  // leave any.
  void SetUp() override { app_state_reset(); }
  void TearDown() override { app_state_reset(); }
};

TEST_F(Lookups, NothingIsFoundBeforeTheFirstSnapshot) {
  EXPECT_TRUE(find_server(1).isUndefined());
  EXPECT_TRUE(find_channel(1).isUndefined());
  EXPECT_TRUE(find_user(1).isUndefined());
  EXPECT_FALSE(is_online(1));
}

TEST_F(Lookups, ScansFollowSnapshotOrder) {
  A.snapshot = parse(R"({
    "servers":[{"name":"no id","channels":[{"id":5,"name":"first"}]},
               {"id":2,"channels":[{"id":5,"name":"second"},{"id":6}]},
               {"id":3}],
    "users":[{"id":10,"is_bot":true},{"id":11},{"id":"12"}]})");
  // An entry without an id counts as -1, so looking up -1 finds it instead of nothing.
  EXPECT_EQ(jstr(find_server(-1), "name"), "no id");
  EXPECT_EQ(jint(find_server(2), "id", 0), 2);
  EXPECT_TRUE(find_server(4).isUndefined());
  // Id 5 occurs under two servers; the first in snapshot order wins, although that server has no
  // id itself.
  EXPECT_EQ(jstr(find_channel(5), "name"), "first");
  EXPECT_EQ(jint(find_channel(6), "id", 0), 6);
  EXPECT_TRUE(find_user(12).isUndefined());
  EXPECT_EQ(jint(find_user(-1), "id", 0), 0);  // the text id counts as -1
  // No online list has been set here, so the bot flag alone makes 10 online.
  EXPECT_TRUE(is_online(10));                   // bots are always online
  EXPECT_FALSE(is_online(11));

  // A replaced snapshot answers at once, also when it differs only deep inside.
  QJsonObject changed = A.snapshot.toObject();
  // Qt's JSON values are copied on write, so each level is changed as a copy and put back into the
  // one above. The number of servers stays the same, so lookups that noticed only a change in
  // outer shape would still give the old channel.
  QJsonArray servers = changed.value("servers").toArray();
  QJsonObject second = servers.at(1).toObject();
  second.insert("channels", QJsonArray{QJsonObject{{"id", 6}, {"name", "moved"}}});
  servers.replace(1, second);
  changed.insert("servers", servers);
  A.snapshot = changed;
  EXPECT_EQ(jstr(find_channel(6), "name"), "moved");
  A.snapshot = QJsonValue(QJsonValue::Undefined);
  EXPECT_TRUE(find_server(2).isUndefined());
}

TEST_F(Lookups, OnlineTableKeepsTheFirst1024Numbers) {
  QJsonArray ids;
  ids.append("not a number");
  for (int i = 1; i <= 1100; i++) ids.append(i);
  set_online(ids);
  // The leading text takes no slot; if it did, 1024 would fall out of the table.
  EXPECT_EQ(A.online_count, 1024);
  EXPECT_TRUE(is_online(1));
  EXPECT_TRUE(is_online(1024));
  EXPECT_FALSE(is_online(1025));
  // A missing list empties the table and does not keep the old one.
  set_online(QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(A.online_count, 0);
}

TEST(StrCopy, CutsOnACharacterBoundary) {
  // There is room for five bytes and the NUL. "abcd" takes four and the last character two, so
  // filling the fifth byte would leave half a character.
  char buf[6];
  str_copy(buf, sizeof buf, "abcd\xC3\xA9");  // "abcdé" needs 7 bytes with the NUL
  EXPECT_STREQ(buf, "abcd");
  str_copy(buf, sizeof buf, nullptr);
  // A null source still writes the terminator, so the earlier "abcd" does not remain.
  EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------------------------------

class Defaults : public ::testing::Test {
protected:
  // Clears what earlier tests stored, so each test sets up its own values.
  void SetUp() override {
    app_state_reset();
    QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane").clear();
    def_set("server_url", "");
    net_set_base(PARLANE_DEFAULT_SERVER_URL);
  }
};

TEST_F(Defaults, StoredServerUrl) {
  // An empty setting is replaced by the default, also in the store. Trailing slashes are dropped
  // from the address in use while the stored text stays as typed. An address on the retired host
  // gives way to the default in both places.
  struct Case { const char *stored; const char *base; const char *stored_after; } cases[] = {
      {"", PARLANE_DEFAULT_SERVER_URL, PARLANE_DEFAULT_SERVER_URL},
      {"http://chat.local:8080///", "http://chat.local:8080", "http://chat.local:8080///"},
      {"https://x." PARLANE_RETIRED_TEST_HOST "/p", PARLANE_DEFAULT_SERVER_URL,
       PARLANE_DEFAULT_SERVER_URL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    net_set_base(PARLANE_DEFAULT_SERVER_URL);
    def_set("server_url", c.stored);
    app_load_defaults();
    EXPECT_EQ(net_base(), c.base);
    EXPECT_EQ(def_get("server_url"), c.stored_after);
  }
}

TEST_F(Defaults, RingPreferenceThemeAndSelection) {
  // Only the exact text "0" turns the preference off; an empty, odd or longer value such as "00"
  // counts as 1.
  struct Case { const char *stored; int pref; } cases[] = {
      {"0", 0}, {"1", 1}, {"", 1}, {"00", 1}, {"no", 1}};
  for (const Case &c : cases) {
    def_set("ring_device", c.stored);
    app_load_defaults();
    EXPECT_EQ(A.ring_pref, c.pref) << c.stored;
  }
  def_set("theme", "nordic-frost");
  app_load_defaults();
  // A stored name need not equal the key of the theme it loads: "nordic-frost" gives "gray".
  EXPECT_STREQ(TH->key, "gray");
  // No selection is -1 for server, channel and DM, but 0 for the thread.
  EXPECT_EQ(A.cur_server_id, -1);
  EXPECT_EQ(A.cur_channel_id, -1);
  EXPECT_EQ(A.cur_dm_peer_id, -1);
  EXPECT_EQ(A.cur_dm_thread_id, 0);
  // The theme is global too, so the first one is put back for later tests.
  theme_set(0);
}

TEST(Settings, MissingAndMistypedValuesReadEmpty) {
  QSettings s(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
  // Written past def_set to get a list into the store; reading it as text must give an empty
  // string, and a later def_set must replace it.
  s.setValue("username", QStringList{"a", "b"});
  s.sync();
  EXPECT_EQ(def_get("username"), "");
  EXPECT_EQ(def_get("never_written"), "");
  def_set("username", "alice");
  EXPECT_EQ(def_get("username"), "alice");
}

// The token is in no plain file, whether a keyring answers or not. The test command runs
// this once inside a session with a keyring and once without any session bus.
static bool any_plain_file_holds(const QByteArray &needle) {
  // Searches the raw bytes of the files below the test home, hidden ones included, so the token is
  // found whatever format a file has. Files that cannot be opened are skipped.
  QDirIterator it(qEnvironmentVariable("PARLANE_TEST_HOME"), QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) return true;
  }
  return false;
}

TEST(Settings, TokenNeverReachesAPlainFile) {
  def_reset_cache();
  // A random token means that a match can only come from this run.
  QByteArray token = "tok-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
  def_set("token", QString::fromLatin1(token));
  EXPECT_EQ(def_get("token"), QString::fromLatin1(token));
  // Storing in the keyring takes time, and the search must not begin before its outcome is known.
  // The sync below then writes pending settings to disk, where the search can see them.
  ASSERT_TRUE(test_wait_keyring());
  QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane").sync();
  EXPECT_FALSE(any_plain_file_holds(token));

  bool expect_keyring = qEnvironmentVariable("PARLANE_EXPECT_KEYRING") == "1";
  EXPECT_EQ(def_token_store(), expect_keyring ? TOKEN_KEYRING : TOKEN_MEMORY);

  // A new run reads it back from the keyring, or starts without one.
  def_reset_cache();
  EXPECT_EQ(def_get("token"), "");  // not known before the keyring answers
  // Unlike def_get above, this waits for the answer. Without a keyring the token lived in memory
  // and is gone after the cache reset.
  EXPECT_EQ(test_token_read(), expect_keyring ? QString::fromLatin1(token) : QString());
  // Signing out stores an empty token, which has to clear the keyring entry as well, or the next
  // run would find the old one.
  def_set("token", "");
  ASSERT_TRUE(test_wait_keyring());
  def_reset_cache();
  EXPECT_EQ(test_token_read(), "");
}

TEST(Settings, PlainTokenFromAnOlderRunIsHonoured) {
  def_reset_cache();
  {
    // Written directly, because def_set would not put a token in this file. The block ends the
    // object's life before the client reads the setting.
    QSettings s(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
    s.setValue("token", "old-plain-token");
    s.sync();
  }
  EXPECT_EQ(test_token_read(), "old-plain-token");
  ASSERT_TRUE(test_wait_keyring());
  bool expect_keyring = qEnvironmentVariable("PARLANE_EXPECT_KEYRING") == "1";
  QSettings s(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
  // Without a keyring the plain entry has to stay, since removing it would lose the session at the
  // next start.
  EXPECT_EQ(s.contains("token"), !expect_keyring);  // moved out once the keyring holds it
  if (expect_keyring) {
    def_reset_cache();
    EXPECT_EQ(test_token_read(), "old-plain-token");  // from the keyring now
  }
  def_set("token", "");
  // Clearing the token removes the plain entry at once, with or without a keyring, so this is
  // checked before the wait.
  EXPECT_FALSE(QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane")
                   .contains("token"));
  // Lets the pending keyring change finish, so it cannot reach into a later test.
  ASSERT_TRUE(test_wait_keyring());
}
