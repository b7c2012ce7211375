// The token store never waits for the keyring: start-up shows the window at once and resumes
// the session whenever the keyring answers, a sign-in while it is silent wins, and writes
// land in the order they were made. The keyring's answers are held back through the
// settings seam, as a slow keyring (an unlock prompt) would hold them. The test command runs
// these once with a real keyring and once without any session bus.
#include "app/app.h"
#include "core/json.h"
#include "core/settings.h"
#include "session/session.h"
#include "store/store.h"
#include "testutil.h"
#include "ui/toolkit.h"

#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

bool expect_keyring() { return qEnvironmentVariable("PARLANE_EXPECT_KEYRING") == "1"; }


QSettings plain() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
}

// Where the previous run left its token.
enum Source { SRC_NONE, SRC_KEYRING, SRC_PLAIN };

// Leaves the token where a previous run would have, then forgets it as a new run starts.
void leave_token(Source src, const QString &token) {
  def_reset_cache();
  def_set("token", src == SRC_KEYRING ? token : QString());
  ASSERT_TRUE(test_wait_keyring());
  if (src == SRC_PLAIN) {
    QSettings s = plain();
    s.setValue("token", token);
    s.sync();
  }
  def_reset_cache();
}

// Counts turns of the event loop: a zero timer fires only when the loop runs.
struct LoopProbe {
  bool turned = false;
  LoopProbe() { QTimer::singleShot(0, qApp, [this] { turned = true; }); }
};

int64_t new_user(const QString &name) {
  return ds_add_user(test_server(), name, "pw-" + name, name);
}

void sign_in(const QString &name) {
  ui_set_text(A.username_field, name);
  ui_set_text(A.password_field, "pw-" + name);
  app_do_auth(false);
}

bool card_hidden() { return ui_hidden(A.login_card); }

// Ends the test with the window gone, the keyring idle and no token stored.
void finish() {
  def_keyring_hold(false);
  test_window_close();
  EXPECT_TRUE(test_wait_keyring());
  def_reset_cache();
}

TEST(Settings, StartShowsTheWindowAtOnceAndResumesWhenTheKeyringAnswers) {
  new_user("kr_resume");
  struct Case {
    Source src;
    bool slow;  // the keyring stays silent past the moment the card comes back
  } cases[] = {{SRC_KEYRING, false}, {SRC_KEYRING, true}, {SRC_PLAIN, false}, {SRC_NONE, true}};
  for (const Case &c : cases) {
    if (c.src == SRC_KEYRING && !expect_keyring()) continue;
    SCOPED_TRACE(testing::Message() << "source " << c.src << (c.slow ? " slow" : ""));
    test_reset_client();
    const QString token = c.src == SRC_NONE ? QString() : ds_token_for(test_server(), "kr_resume");
    leave_token(c.src, token);
    test_window_signed_out();
    A.window->show();

    def_keyring_hold(true);
    LoopProbe probe;
    app_start();
    EXPECT_FALSE(probe.turned) << "app_start ran the event loop";
    ASSERT_TRUE(test_wait([&] { return probe.turned; }));
    // The window is up, neither signed in nor showing a card that may vanish a moment later.
    EXPECT_TRUE(A.window->isVisible());
    EXPECT_FALSE(def_keyring_idle());
    EXPECT_EQ(A.signed_in, 0);
    EXPECT_FALSE(ui_hidden(A.login_view));
    EXPECT_TRUE(card_hidden());
    if (c.slow) {
      // A keyring that stays silent (an unlock prompt) gives the card back with a note.
      ASSERT_TRUE(test_wait([] { return !card_hidden(); }));
      EXPECT_EQ(ui_text(A.login_message), "Waiting for the keyring...");
      EXPECT_EQ(A.signed_in, 0);
    }

    def_keyring_hold(false);
    if (c.src == SRC_NONE) {
      ASSERT_TRUE(test_wait_keyring());
      EXPECT_EQ(A.signed_in, 0);
    } else {
      ASSERT_TRUE(test_wait([] { return A.signed_in == 1 && !A.me.isUndefined(); }));
      EXPECT_EQ(net_token(), token);
      EXPECT_EQ(jstr(A.me, "username"), "kr_resume");
      EXPECT_TRUE(ui_hidden(A.login_view));
      EXPECT_FALSE(ui_hidden(A.main_view));
      ASSERT_TRUE(test_wait_keyring());
      // The older build's plain token now lives in the keyring, when there is one.
      if (c.src == SRC_PLAIN) {
        EXPECT_EQ(plain().contains("token"), !expect_keyring());
      }
    }
    EXPECT_FALSE(card_hidden());
    EXPECT_EQ(ui_text(A.login_message), "");
    finish();
  }
}

TEST(Settings, SignInWhileTheKeyringIsSilentWins) {
  new_user("kr_old");
  new_user("kr_new");
  // With a sign-out after the sign-in, the late answer must not bring the old session back.
  for (bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "signed in and out" : "signed in");
    test_reset_client();
    const QString old_token = ds_token_for(test_server(), "kr_old");
    leave_token(expect_keyring() ? SRC_KEYRING : SRC_PLAIN, old_token);
    test_window_signed_out();
    A.window->show();
    def_keyring_hold(true);
    app_start();
    ASSERT_TRUE(test_wait([] { return !card_hidden(); }));  // the user can sign in meanwhile

    sign_in("kr_new");
    ASSERT_TRUE(test_wait([] { return A.signed_in == 1 && !A.me.isUndefined(); }));
    const QString new_token = net_token();
    ASSERT_FALSE(new_token.isEmpty());
    ASSERT_NE(new_token, old_token);
    if (sign_out) app_logout();
    EXPECT_FALSE(def_keyring_idle());  // the read has still not answered

    def_keyring_hold(false);
    ASSERT_TRUE(test_wait_keyring());
    const QString now = sign_out ? QString() : new_token;
    EXPECT_EQ(A.signed_in, sign_out ? 0 : 1);
    EXPECT_EQ(net_token(), now);
    EXPECT_EQ(def_get("token"), now);
    if (!sign_out) {
      EXPECT_EQ(jstr(A.me, "username"), "kr_new");
    }
    EXPECT_FALSE(plain().contains("token"));

    // The next run finds what this one stored last.
    def_reset_cache();
    EXPECT_EQ(test_token_read(), expect_keyring() ? now : QString());
    finish();
  }
}

TEST(Settings, TokenWritesNeverWaitAndTheLastOneStays) {
  // Sign-out while the sign-in's write is under way, a quick sign-in after a sign-out, and
  // a password change right after a sign-in.
  struct Case { std::vector<const char *> writes; } cases[] = {
      {{"tok-a", ""}}, {{"tok-a", "", "tok-b"}}, {{"", "tok-c"}}, {{"tok-d", "tok-e"}}};
  for (const Case &c : cases) {
    const QString last = c.writes.back();
    SCOPED_TRACE(last.toStdString());
    def_reset_cache();
    def_keyring_hold(true);  // the first write stays under way while the others are made
    LoopProbe probe;
    for (const char *w : c.writes) {
      def_set("token", w);
      EXPECT_EQ(def_get("token"), w);
    }
    EXPECT_FALSE(probe.turned) << "def_set ran the event loop";
    EXPECT_FALSE(def_keyring_idle());
    def_keyring_hold(false);
    ASSERT_TRUE(test_wait_keyring());
    EXPECT_EQ(def_get("token"), last);
    EXPECT_EQ(def_token_store(), expect_keyring() ? TOKEN_KEYRING : TOKEN_MEMORY);
    def_reset_cache();
    EXPECT_EQ(test_token_read(), expect_keyring() ? last : QString());
  }
  def_set("token", "");
  EXPECT_TRUE(test_wait_keyring());
  def_reset_cache();
}

// Right after a write (a sign-out just before quitting), settling lets the job run and free
// itself on the keyring's thread, so ending that thread next leaves nothing queued there (a
// leak the leak checker reports at exit). The answer is then only waiting for the main
// thread, which the settling did not run.
TEST(Settings, SettlingFinishesEveryJobWithoutRunningTheMainLoop) {
  for (const char *token : {"tok-at-exit", ""}) {
    SCOPED_TRACE(token);
    def_reset_cache();
    LoopProbe probe;
    def_set("token", token);
    def_keyring_settle();
    EXPECT_FALSE(probe.turned);
    EXPECT_FALSE(def_keyring_idle());
    QCoreApplication::sendPostedEvents(qApp, 0);  // the answer alone
    EXPECT_TRUE(def_keyring_idle());
    EXPECT_EQ(def_token_store(), expect_keyring() ? TOKEN_KEYRING : TOKEN_MEMORY);
    def_reset_cache();
    EXPECT_EQ(test_token_read(), expect_keyring() ? QString(token) : QString());
  }
  def_reset_cache();
}

int g_quits;

// Quitting right after a sign-out: the windows go at once, the process waits for the
// keyring's write, so the next start does not resume the dropped session.
TEST(Settings, QuittingWaitsForTheLastTokenWrite) {
  void (*before)() = g_app_quit_now;
  g_app_quit_now = [] { g_quits++; };
  g_quits = 0;
  app_quit();  // nothing under way: at once
  EXPECT_EQ(g_quits, 1);

  def_set("token", "tok-before-quit");
  ASSERT_TRUE(test_wait_keyring());
  def_keyring_hold(true);
  def_set("token", "");  // the sign-out's write, still under way when the user quits
  app_quit();
  QTest::qWait(200);
  EXPECT_EQ(g_quits, 1);
  def_keyring_hold(false);
  ASSERT_TRUE(test_wait([] { return g_quits == 2; }));
  def_reset_cache();
  EXPECT_EQ(test_token_read(), QString());
  g_app_quit_now = before;
}

}  // namespace

// A resumed session shows the conversation its store remembers as soon as the keyring
// answers, from the store alone (the server answers nothing meanwhile), whichever of the
// two answers first; a sign-in of another account while the keyring is silent never shows
// the first account's.
TEST(Settings, AResumedSessionShowsItsStoredConversationFirst) {
  DevServer *ds = test_server();
  const int64_t me = new_user("kr_stored");
  new_user("kr_other");
  const int64_t server = ds_add_server(ds, "Kept here", me);
  const int64_t general = ds_add_channel(ds, server, "general");
  ds_add_message(ds, general, me, "kept on this computer");
  enum Order { STORE_FIRST, KEYRING_FIRST, OTHER_SIGNS_IN };
  for (Order order : {STORE_FIRST, KEYRING_FIRST, OTHER_SIGNS_IN}) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    // A first run reads the channel into the account's store and ends as an expired
    // session does, which keeps the store.
    test_reset_client();
    def_set("username", "kr_stored");
    ASSERT_TRUE(test_sign_in(ds, "kr_stored", me, general));
    ASSERT_TRUE(test_wait([] { return A.messages.size() == 1; }));  // the history's reply
    store_settle();
    test_window_close();
    store_settle();
    const QString token = ds_token_for(ds, "kr_stored");
    leave_token(expect_keyring() ? SRC_KEYRING : SRC_PLAIN, token);

    test_reset_client();
    test_window_signed_out();
    A.window->show();
    ds_stall_replies(ds, "/api/");
    def_keyring_hold(order != KEYRING_FIRST);
    app_start();
    if (order == OTHER_SIGNS_IN) {
      store_settle();  // the store's answer is in before the sign-in...
      ASSERT_TRUE(test_wait([] { return !card_hidden(); }));
      ds_stall_replies(ds, "/not-stalled");
      ds_release_stalled(ds);
      sign_in("kr_other");
      ASSERT_TRUE(test_wait([] { return A.signed_in == 1 && !A.me.isUndefined(); }));
      def_keyring_hold(false);  // ...and the keyring's after it
      ASSERT_TRUE(test_wait_keyring());
      QTest::qWait(100);  // nothing further is to come: no condition to wait on
      EXPECT_EQ(jstr(A.me, "username"), "kr_other");
      EXPECT_NE(A.cur_channel_id, general);
      EXPECT_TRUE(A.messages.isEmpty());
    } else {
      if (order == STORE_FIRST) {
        store_settle();
        QTest::qWait(50);  // the store's answer reaches this thread before the keyring's
        def_keyring_hold(false);
      }
      ASSERT_TRUE(test_wait([] { return A.messages.size() == 1; }));
      EXPECT_EQ(A.signed_in, 1);
      EXPECT_EQ(A.cur_channel_id, general);
      EXPECT_EQ(jstr(A.messages[0], "content"), "kept on this computer");
      EXPECT_TRUE(A.snapshot.isUndefined());  // nothing has come from the server
      ds_stall_replies(ds, "/not-stalled");
      ds_release_stalled(ds);
      ASSERT_TRUE(test_wait([] { return !A.snapshot.isUndefined(); }));
      EXPECT_EQ(A.cur_channel_id, general);
    }
    app_logout();  // deletes the store, so the next case starts from its own first run
    store_settle();
    finish();
  }
}
