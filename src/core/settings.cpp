// Settings: QSettings(IniFormat, UserScope, "parlane", "parlane") for plain keys; the token
// goes through QtKeychain. Everything here runs on the main thread.
#include "core/settings.h"

#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <qt6keychain/keychain.h>

static const char *KEYRING_SERVICE = "parlane";
static const char *KEYRING_KEY = "token";
static const int KEYRING_TIMEOUT_MS = 5000;

// Main thread.
static bool g_token_loaded;       // the token was read once this run
static QString g_token_value;     // the token as last read or written
static bool g_keyring_ok;         // the keyring answered the last call

static QSettings &store() {
  static QSettings s(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane");
  return s;
}

// Runs a keychain job to completion and returns its error. A keyring that does not answer
// within the timeout counts as absent (OtherError). A read job's text lands in *text.
static QKeychain::Error keyring_run(QKeychain::Job *job, QString *text = nullptr) {
  job->setInsecureFallback(false);
  job->setKey(KEYRING_KEY);
  job->setAutoDelete(false);
  QEventLoop loop;
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&] { done = true; loop.quit(); });
  QTimer::singleShot(KEYRING_TIMEOUT_MS, &loop, &QEventLoop::quit);
  job->start();
  if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!done) {
    // Still waiting (a password prompt, say): it may finish later and frees itself then.
    job->setAutoDelete(true);
    return QKeychain::OtherError;
  }
  QKeychain::Error err = job->error();
  if (text && err == QKeychain::NoError)
    *text = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
  delete job;
  return err;
}

static bool keyring_write(const QString &token) {
  if (token.isEmpty()) {
    QKeychain::Error err = keyring_run(new QKeychain::DeletePasswordJob(KEYRING_SERVICE));
    // Deleting a missing entry is not a keyring failure.
    return err == QKeychain::NoError || err == QKeychain::EntryNotFound;
  }
  auto *job = new QKeychain::WritePasswordJob(KEYRING_SERVICE);
  job->setTextData(token);
  return keyring_run(job) == QKeychain::NoError;
}

static void token_load() {
  g_token_loaded = true;
  QString text;
  QKeychain::Error err =
      keyring_run(new QKeychain::ReadPasswordJob(KEYRING_SERVICE), &text);
  g_keyring_ok = err == QKeychain::NoError || err == QKeychain::EntryNotFound;
  g_token_value = err == QKeychain::NoError ? text : QString();

  // A token left under the plain key by an older build is honoured, and moved out of
  // the plain file once the keyring has it.
  QVariant plain = store().value(KEYRING_KEY);
  if (plain.isValid()) {
    QString t = plain.typeId() == QMetaType::QString ? plain.toString() : QString();
    if (g_token_value.isEmpty()) g_token_value = t;
    if (g_keyring_ok && keyring_write(g_token_value)) {
      store().remove(KEYRING_KEY);
      store().sync();
    }
  }
}

QString def_get(const char *key) {
  if (qstrcmp(key, KEYRING_KEY) == 0) {
    if (!g_token_loaded) token_load();
    return g_token_value;
  }
  QVariant v = store().value(QLatin1StringView(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void def_set(const char *key, const QString &text) {
  QString t = text.isNull() ? QString("") : text;
  if (qstrcmp(key, KEYRING_KEY) == 0) {
    if (!g_token_loaded) token_load();
    g_token_value = t;
    g_keyring_ok = keyring_write(t);
    // Whatever the keyring said, the plain file never holds a token.
    if (store().contains(KEYRING_KEY)) {
      store().remove(KEYRING_KEY);
      store().sync();
    }
    return;
  }
  store().setValue(QLatin1StringView(key), t);
  store().sync();
}

TokenStore def_token_store() { return g_keyring_ok ? TOKEN_KEYRING : TOKEN_MEMORY; }

void def_reset_cache() {
  g_token_loaded = false;
  g_token_value.clear();
  g_keyring_ok = false;
}
