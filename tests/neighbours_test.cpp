// Other users of the same computer: the settings file is this user's alone, and the socket
// through which a second start asks the running instance to show cannot be taken, answered
// or used by another user. The tests run as root to act as another user (nobody) from
// forked children; as anyone else the cases that need another user are skipped.
#include "app/app.h"
#include "core/settings.h"
#include "core/state.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QTest>
#include <QWidget>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uid_t NOBODY = 65534;

mode_t mode_of(const QString &path) {
  struct stat st;
  const QByteArray p = QFile::encodeName(path);
  return lstat(p.constData(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

uid_t owner_of(const QString &path) {
  struct stat st;
  const QByteArray p = QFile::encodeName(path);
  return lstat(p.constData(), &st) == 0 ? st.st_uid : (uid_t)-1;
}

// Sets an environment variable for one scope ("" unsets it) and puts the old value back.
struct EnvScope {
  const char *name;
  QByteArray old;
  bool had;
  EnvScope(const char *n, const QByteArray &value)
      : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
    if (value.isEmpty()) qunsetenv(n);
    else qputenv(n, value);
  }
  ~EnvScope() {
    if (had) qputenv(name, old);
    else qunsetenv(name);
  }
};

// A folder under /tmp that every user may enter and write to, where another user's socket
// can be made; removed with what is in it.
struct OpenFolder {
  QString path;
  OpenFolder() {
    char tmpl[] = "/tmp/parlane-neighbours-XXXXXX";
    if (mkdtemp(tmpl)) {
      chmod(tmpl, 0777);
      path = QString::fromLocal8Bit(tmpl);
    }
  }
  ~OpenFolder() {
    if (!path.isEmpty()) QDir(path).removeRecursively();
  }
};

// A process of another user (nobody) that listens on a local socket at path, or connects to
// one there, and holds it until it is ended.
struct OtherUser {
  pid_t pid = -1;
  bool start(const QString &path, bool listens) {
    const QByteArray p = QFile::encodeName(path);
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid = fork();
    if (pid == 0) {
      // Only calls that are safe after fork in a threaded process.
      close(ready[0]);
      if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(1);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, p.constData(), sizeof addr.sun_path - 1);
      int ok = listens ? (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && listen(fd, 4) == 0)
                       : connect(fd, (sockaddr *)&addr, sizeof addr) == 0;
      if (!ok) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const bool up = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
    return up;
  }
  ~OtherUser() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

bool can_be_another_user() { return geteuid() == 0; }

// ---------------------------------------------------------------------------------------
// The settings file

TEST(Settings, TheSettingsFileIsThisUsersAlone) {
  const QString file =
      QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane").fileName();
  // Written for the first time: 0600 from the start, in a folder of this user's alone.
  QFile::remove(file);
  def_store_reopen();
  def_set("theme", "dark");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(QFileInfo(file).absolutePath()) & 077, 0u);

  // A file an older build left readable to others is corrected at start, and kept.
  ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0644), 0);
  def_store_reopen();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(def_get("theme"), "dark");
  def_set("theme", "light");  // Qt writes a new file in place of the old one: still 0600
  EXPECT_EQ(mode_of(file), 0600u);
  QSettings plain(file, QSettings::IniFormat);
  EXPECT_EQ(plain.value("theme").toString(), "light");
}

// ---------------------------------------------------------------------------------------
// One running instance

TEST(Instance, TheSocketLivesInAFolderOfThisUsersAlone) {
  OpenFolder folder;
  ASSERT_FALSE(folder.path.isEmpty());
  const QString name = app_instance_name() + ".sock";
  const QString runtime = folder.path + "/run";
  ASSERT_EQ(mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
  const QString tmp = folder.path + "/tmp";
  ASSERT_EQ(mkdir(QFile::encodeName(tmp).constData(), 0777), 0);
  ASSERT_EQ(chmod(QFile::encodeName(tmp).constData(), 01777), 0);
  EnvScope tmpdir("TMPDIR", QFile::encodeName(tmp));
  const QString fallback = tmp + QString("/parlane-%1").arg(geteuid());
  const QByteArray fb = QFile::encodeName(fallback);

  {  // The session's runtime folder, when it is private.
    EnvScope rt("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    EXPECT_EQ(app_instance_path(), runtime + "/" + name);
  }
  struct Case {
    const char *name;
    const char *runtime_mode;  // the runtime folder: "none" (unset) or a mode
    std::function<bool()> before;  // what the fallback folder is beforehand
    bool used;                     // the fallback folder is used
  } cases[] = {
      {"no runtime folder: a fallback made here", "none", [] { return true; }, true},
      {"runtime folder open to others", "0755", [] { return true; }, true},
      {"fallback of this user's, private", "none",
       [&] { return mkdir(fb.constData(), 0700) == 0; }, true},
      {"fallback open to others", "none",
       [&] { return mkdir(fb.constData(), 0700) == 0 && chmod(fb.constData(), 0755) == 0; }, false},
      {"fallback of another user", "none",
       [&] { return mkdir(fb.constData(), 0700) == 0 && chown(fb.constData(), NOBODY, NOBODY) == 0; },
       false},
      {"fallback a link to a private folder", "none",
       [&] {
         const QString target = folder.path + "/elsewhere";
         return mkdir(QFile::encodeName(target).constData(), 0700) == 0 &&
                symlink(QFile::encodeName(target).constData(), fb.constData()) == 0;
       },
       false},
      {"fallback a file", "none",
       [&] {
         int fd = open(fb.constData(), O_CREAT | O_WRONLY, 0600);
         return fd >= 0 && close(fd) == 0;
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (strstr(c.name, "another user") && !can_be_another_user()) continue;
    QFile::remove(fallback);
    QDir(fallback).removeRecursively();
    QFile::remove(folder.path + "/elsewhere");
    QDir(folder.path + "/elsewhere").removeRecursively();
    ASSERT_EQ(chmod(QFile::encodeName(runtime).constData(),
                    strcmp(c.runtime_mode, "0755") == 0 ? 0755 : 0700),
              0);
    EnvScope rt("XDG_RUNTIME_DIR",
                strcmp(c.runtime_mode, "none") == 0 ? QByteArray() : QFile::encodeName(runtime));
    ASSERT_TRUE(c.before());
    const QString path = app_instance_path();
    if (c.used) {
      EXPECT_EQ(path, fallback + "/" + name);
      EXPECT_EQ(mode_of(fallback), 0700u);
      EXPECT_EQ(owner_of(fallback), geteuid());
    } else {
      EXPECT_EQ(path, QString());
    }
    EXPECT_FALSE(QFileInfo::exists(folder.path + "/elsewhere/" + name));
  }
}

// Another user listening first on the name the instance socket had in /tmp, or on a socket
// anywhere, is never taken for the running instance: the client starts as usual.
TEST(Instance, AnotherUsersSocketIsNeverTakenForTheRunningInstance) {
  if (!can_be_another_user()) GTEST_SKIP() << "needs root to act as another user";
  OpenFolder folder;
  ASSERT_FALSE(folder.path.isEmpty());
  const QString runtime = folder.path + "/run";
  ASSERT_EQ(mkdir(QFile::encodeName(runtime).constData(), 0700), 0);

  // Who listens, and who owns the socket file: any other user in either place is refused.
  struct Case {
    const char *name;
    bool other_listens;
    bool file_to_other;  // the socket file is given to the other user (or to this one)
    int found;
  } cases[] = {
      {"another user's socket", true, false, -1},
      {"this user's file, another user listening", true, true, -1},
      {"another user's file, this user listening", false, true, -1},
      {"this user's socket", false, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = folder.path + QString("/s%1.sock").arg(&c - cases);
    OtherUser other;
    QLocalServer ours;
    const QByteArray file = QFile::encodeName(path);
    if (c.other_listens) {
      ASSERT_TRUE(other.start(path, true));
      if (c.file_to_other) {
        ASSERT_EQ(chown(file.constData(), geteuid(), 0), 0);
      }
    } else {
      ASSERT_TRUE(ours.listen(path));
      if (c.file_to_other) {
        ASSERT_EQ(chown(file.constData(), NOBODY, NOBODY), 0);
      }
    }
    EXPECT_EQ(app_instance_probe(path), c.found);
  }

  // The attack on a predictable name: another user listens at what was the socket's path
  // before it moved into a private folder. Starting is not stopped by it.
  EnvScope tmpdir("TMPDIR", QFile::encodeName(folder.path));
  EnvScope rt("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  OtherUser squatter;
  ASSERT_TRUE(squatter.start(folder.path + "/" + app_instance_name(), true));
  test_window_signed_out();
  A.window->hide();
  EXPECT_FALSE(app_activate_running());  // starts, listening in the private folder
  EXPECT_TRUE(QFileInfo::exists(runtime + "/" + app_instance_name() + ".sock"));
  EXPECT_TRUE(app_activate_running());   // a second start of this user's finds it
  EXPECT_TRUE(QTest::qWaitFor([] { return A.window->isVisible(); }, 5000));
  test_window_close();
}

// The running instance shows its window for a connection of this user's only.
TEST(Instance, TheRunningInstanceAnswersThisUserOnly) {
  if (!can_be_another_user()) GTEST_SKIP() << "needs root to act as another user";
  OpenFolder folder;
  ASSERT_FALSE(folder.path.isEmpty());
  const QString path = folder.path + "/listen.sock";
  QLocalServer server;
  server.setSocketOptions(QLocalServer::WorldAccessOption);  // another user may connect
  ASSERT_TRUE(server.listen(path));
  test_window_signed_out();
  struct Case {
    const char *name;
    bool other;
    bool shows;
  } cases[] = {{"another user", true, false}, {"this user", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    A.window->hide();
    OtherUser other;
    QLocalSocket mine;
    if (c.other)
      ASSERT_TRUE(other.start(path, false));
    else
      mine.connectToServer(path);
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QLocalSocket *s = server.nextPendingConnection();
    ASSERT_TRUE(s);
    app_instance_accept(s);
    QCoreApplication::processEvents();
    EXPECT_EQ(A.window->isVisible(), c.shows);
  }
  test_window_close();
}

}  // namespace
