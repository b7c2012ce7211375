// Settings: QSettings(IniFormat, UserScope, "parlane", "parlane") for plain keys; the token
// goes through QtKeychain without ever waiting for it. The token the run holds is kept in
// memory and answers at once; the keychain jobs run in the background one at a time, in the
// order they were asked for, and a newer write replaces one that has not started yet, so
// the last value set is the one stored. The jobs themselves run on a thread of their own
// (loading the keyring library and its D-Bus round trips never hold up the window); their
// answers come back to the main thread, where everything else here runs.
#include "core/settings.h"
#include "core/wipe.h"
#include "platform/thread.h"
#include "platform/startup.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <qt6keychain/keychain.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <vector>

static const char *KEYRING_SERVICE = "parlane";
static const char *KEYRING_KEY = "token";

enum KeyringOp { OP_NONE, OP_READ, OP_WRITE };

// One finished job, as the keychain reported it.
struct KeyringAnswer {
  int epoch;
  KeyringOp op;
  QKeychain::Error err;
  QString text;
};

// Main thread.
static bool g_token_known;            // the token was read or set this run
static QString g_token_value;         // the token as last read or set; "" while unknown
static bool g_keyring_ok;             // the keyring answered the last job
static KeyringOp g_running;           // the job under way
static bool g_running_deletes;        // ... a write of "" (a delete)
static bool g_running_moves_plain;    // ... writes a token found in the plain file
static bool g_read_queued;            // the read waits for its turn
static bool g_read_superseded;        // the token was set while the read was under way
static bool g_write_queued;           // a write waits for its turn: only the newest value
static QString g_write_value;         // what it writes; "" deletes the entry
static bool g_write_moves_plain;      // it moves the plain file's token into the keyring
static std::vector<void (*)(const QString &)> g_read_waiters;
static int g_epoch;                   // def_reset_cache: answers of older jobs are dropped
static bool g_hold;                   // tests: answers wait in g_held until released
static std::vector<KeyringAnswer> g_held;

// The settings file is readable by this user alone (mode 0600): it holds the server this
// user signs in to and what the user chose. A file an older build left readable to others
// is corrected when the store opens at start. Qt rewrites the file through a new file that
// takes over the old one's mode, so one made 0600 here stays so; a missing one is made
// here, empty and 0600, before Qt writes it (a new file of Qt's own would follow the umask).
static void make_file_private(const QString &path) {
  const QByteArray file = QFile::encodeName(path);
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  if (!QDir().exists(QString::fromLocal8Bit(dir))) {
    const QByteArray parent = QFile::encodeName(QFileInfo(QString::fromLocal8Bit(dir)).absolutePath());
    QDir().mkpath(QString::fromLocal8Bit(parent));
    mkdir(dir.constData(), 0700);  // the settings' own folder: this user's alone
  }
  int fd = open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // no file and none can be made: Qt reports the store as unavailable
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) != 0)
    fchmod(fd, st.st_mode & 0600);
  close(fd);
}

static std::unique_ptr<QSettings> g_store;  // main thread: opened at the first use

static QSettings &store() {
  if (!g_store) {
    g_store = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                          "parlane", "parlane");
    make_file_private(g_store->fileName());
  }
  return *g_store;
}

void def_store_reopen() {
  g_store.reset();  // writes what is pending
  store();
}

static void remove_plain_token() {
  if (!store().contains(KEYRING_KEY)) return;
  store().remove(KEYRING_KEY);
  store().sync();
}

static void keyring_answer(const KeyringAnswer &a);

// The token's copies kept here have storage of their own (copied in and out), so that
// replacing one wipes the old text rather than leaving it in freed memory.
static void token_keep(QString *slot, const QString &value) {
  wipe_text(slot);
  *slot = QString(value.constData(), value.size());
}

static QThread *g_keyring_thread;  // main thread: made at the first job, ended at quit
static QObject *g_keyring_ctx;     // lives on it; the jobs are made there

static int g_keyring_jobs;          // keyring thread: jobs made and not yet finished
static QEventLoop *g_keyring_drain;  // keyring thread: the shutdown's wait for them

// A job still queued or under way when the thread ends (a sign-out just before quitting)
// would never run or free itself, and deleting one whose D-Bus call is out is not safe; so
// the thread runs its own loop until the last job has finished. The main thread only waits.
void def_keyring_settle() {
  if (!g_keyring_thread) return;
  QMetaObject::invokeMethod(g_keyring_ctx, [] {
    if (g_keyring_jobs == 0) return;
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    g_keyring_drain = &loop;
    loop.exec();
    g_keyring_drain = nullptr;
    // The finished jobs asked to be deleted inside that loop, which defers it until now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }, Qt::BlockingQueuedConnection);
}

void def_keyring_shutdown() {
  def_keyring_settle();
  pl_end_thread(&g_keyring_thread, &g_keyring_ctx);
}

static QObject *keyring_ctx() {
  if (!g_keyring_thread) {
    pl_begin_thread("parlane-keyring", &g_keyring_thread, &g_keyring_ctx);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, def_keyring_shutdown);
  }
  return g_keyring_ctx;
}

// op is OP_READ, or OP_WRITE of value ("" deletes the entry).
static void keyring_start(KeyringOp op, const QString &value) {
  g_running = op;
  const int epoch = g_epoch;
  QString own(value.constData(), value.size());  // wiped once the job has its copy
  QMetaObject::invokeMethod(keyring_ctx(), [epoch, op, value = std::move(own)]() mutable {
    QKeychain::Job *job;
    if (op == OP_READ) {
      job = new QKeychain::ReadPasswordJob(KEYRING_SERVICE);
    } else if (value.isEmpty()) {
      job = new QKeychain::DeletePasswordJob(KEYRING_SERVICE);
    } else {
      auto *write = new QKeychain::WritePasswordJob(KEYRING_SERVICE);
      write->setTextData(value);
      wipe_text(&value);
      job = write;
    }
    g_keyring_jobs++;
    job->setInsecureFallback(false);
    job->setKey(KEYRING_KEY);
    // The job deletes itself after this handler; what it said is copied out first.
    QObject::connect(job, &QKeychain::Job::finished, [epoch, op](QKeychain::Job *j) {
      KeyringAnswer a{epoch, op, j->error(), QString()};
      if (op == OP_READ && a.err == QKeychain::NoError)
        a.text = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
      QMetaObject::invokeMethod(qApp, [a] {
        if (g_hold && a.epoch == g_epoch)
          g_held.push_back(a);
        else
          keyring_answer(a);
      }, Qt::QueuedConnection);
      if (--g_keyring_jobs == 0 && g_keyring_drain) g_keyring_drain->quit();
    });
    job->start();
  }, Qt::QueuedConnection);
}

// Starts the next job when none is under way: the read first (it is asked for only while
// no token was set this run, so no write can be older), then the newest write.
static void keyring_next() {
  if (g_running != OP_NONE) return;
  if (g_read_queued) {
    g_read_queued = false;
    keyring_start(OP_READ, QString());
  } else if (g_write_queued) {
    g_write_queued = false;
    g_running_deletes = g_write_value.isEmpty();
    g_running_moves_plain = g_write_moves_plain;
    keyring_start(OP_WRITE, g_write_value);
    wipe_text(&g_write_value);
  }
}

static void keyring_queue_write(const QString &token, bool moves_plain) {
  g_write_queued = true;
  token_keep(&g_write_value, token);
  g_write_moves_plain = moves_plain;
  keyring_next();
}

static void read_answered(const KeyringAnswer &a) {
  g_keyring_ok = a.err == QKeychain::NoError || a.err == QKeychain::EntryNotFound;
  if (!g_read_superseded) {
    QString token = a.err == QKeychain::NoError ? a.text : QString();
    // A token left under the plain key by an older build is honoured, and moved out of
    // the plain file once the keyring has it.
    QVariant plain = store().value(KEYRING_KEY);
    if (plain.isValid()) {
      if (token.isEmpty() && plain.typeId() == QMetaType::QString) token = plain.toString();
      if (g_keyring_ok) keyring_queue_write(token, true);
    }
    token_keep(&g_token_value, token);
    wipe_text(&token);
    g_token_known = true;
  }
  g_read_superseded = false;
  std::vector<void (*)(const QString &)> waiters;
  waiters.swap(g_read_waiters);
  for (auto done : waiters) done(g_token_value);
}

static void write_answered(const KeyringAnswer &a) {
  // Deleting a missing entry is not a keyring failure.
  g_keyring_ok = a.err == QKeychain::NoError ||
                 (g_running_deletes && a.err == QKeychain::EntryNotFound);
  if (g_keyring_ok && g_running_moves_plain) remove_plain_token();
}

static void keyring_answer(const KeyringAnswer &a) {
  if (a.epoch != g_epoch) return;  // a job from before def_reset_cache
  g_running = OP_NONE;
  if (a.op == OP_READ)
    read_answered(a);
  else
    write_answered(a);
  keyring_next();
}

QStringList def_keys(const char *prefix) {
  QStringList keys;
  for (const QString &k : store().childKeys())
    if (k.startsWith(QLatin1StringView(prefix)) && k != QLatin1StringView(KEYRING_KEY)) keys.append(k);
  return keys;
}

QString def_get(const char *key) {
  if (qstrcmp(key, KEYRING_KEY) == 0)
    return QString(g_token_value.constData(), g_token_value.size());
  QVariant v = store().value(QLatin1StringView(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void def_set(const char *key, const QString &text) {
  QString t = text.isNull() ? QString("") : text;
  if (qstrcmp(key, KEYRING_KEY) == 0) {
    token_keep(&g_token_value, t);
    g_token_known = true;
    if (g_running == OP_READ || g_read_queued) g_read_superseded = true;
    // Whatever the keyring will say, the plain file never holds a token.
    remove_plain_token();
    keyring_queue_write(t, false);
    return;
  }
  store().setValue(QLatin1StringView(key), t);
  store().sync();
}

void def_set_soon(const char *key, const QString &text) {
  if (qstrcmp(key, KEYRING_KEY) == 0) {
    def_set(key, text);
    return;
  }
  store().setValue(QLatin1StringView(key), text.isNull() ? QString("") : text);
  pl_after_first_paint([] { store().sync(); });
}

void def_token_read(void (*done)(const QString &token)) {
  if (g_token_known) {
    done(g_token_value);
    return;
  }
  g_read_waiters.push_back(done);
  if (g_running != OP_READ) g_read_queued = true;
  keyring_next();
}

TokenStore def_token_store() { return g_keyring_ok ? TOKEN_KEYRING : TOKEN_MEMORY; }

void def_reset_cache() {
  g_epoch++;
  g_token_known = false;
  wipe_text(&g_token_value);
  g_keyring_ok = false;
  g_running = OP_NONE;
  g_read_queued = g_read_superseded = g_write_queued = false;
  g_read_waiters.clear();
  g_hold = false;
  g_held.clear();
}

bool def_keyring_idle() {
  return g_running == OP_NONE && !g_read_queued && !g_write_queued;
}

void def_keyring_hold(bool hold) {
  g_hold = hold;
  if (hold) return;
  std::vector<KeyringAnswer> held;
  held.swap(g_held);
  for (const KeyringAnswer &a : held) keyring_answer(a);
}

QString def_account_file(const char *what, const QString &server_url, const QString &account,
                         const char *ext) {
  const QByteArray url = server_url.toUtf8();
  const QByteArray key = QByteArray::number(url.size()) + ':' + url + account.toUtf8();
  const QByteArray digest =
      QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32);
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/parlane/" +
         QLatin1String(what) + '-' + QString::fromLatin1(digest) + '.' + QLatin1String(ext);
}
