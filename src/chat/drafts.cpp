// Drafts: the composer's text is kept per conversation. Leaving a conversation keeps what
// was typed; coming back puts it in the composer again. Every edit (re)starts a short
// timer whose end writes all drafts of the account at once, whole and atomically, so a
// draft survives a crash or a kill a moment after the last keystroke. Main thread.
#include "chat/unread.h"
#include "chat/chat.h"
#include "core/state.h"
#include "platform/view.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int g_draft_write_ms = 250;
static const qsizetype DRAFT_MAX = 100000;  // UTF-16 units kept of one draft

static QHash<int64_t, QString> g_drafts;  // main thread: conversation -> its draft
static QTimer *g_draft_timer;             // main thread: the pending write
static bool g_draft_setting;              // main thread: the composer is being filled by us
static QPointer<QObject> g_draft_hooked;  // the composer widget whose edits are followed

bool draft_has(int64_t conv) { return g_drafts.contains(conv); }
QString draft_of(int64_t conv) { return g_drafts.value(conv); }

void drafts_write_now() {
  if (g_draft_timer) g_draft_timer->stop();
  const QString path = chat_account_file("drafts");
  if (path.isEmpty()) return;
  QJsonObject drafts;
  for (auto it = g_drafts.cbegin(); it != g_drafts.cend(); ++it)
    drafts.insert(QString::number((qlonglong)it.key()), it.value());
  chat_file_write(path, QJsonDocument(QJsonObject{{"version", 1}, {"drafts", drafts}})
                            .toJson(QJsonDocument::Compact));
}

bool drafts_pending() { return g_draft_timer && g_draft_timer->isActive(); }

static void write_soon() {
  if (chat_account_file("drafts").isEmpty()) return;
  if (!g_draft_timer) {
    g_draft_timer = new QTimer(qApp);
    g_draft_timer->setSingleShot(true);
    QObject::connect(g_draft_timer, &QTimer::timeout, g_draft_timer, drafts_write_now);
  }
  g_draft_timer->start(g_draft_write_ms);
}

// Keeps text as the draft of conv; true when whether conv holds a draft changed.
static bool keep(int64_t conv, const QString &text) {
  if (conv == CONV_NONE) return false;
  const bool had = g_drafts.contains(conv);
  if (text.isEmpty()) g_drafts.remove(conv);
  else g_drafts.insert(conv, text.left(DRAFT_MAX));
  return had != !text.isEmpty();
}

static void on_edit() {
  if (g_draft_setting) return;
  const int64_t conv = conv_open();
  if (conv == CONV_NONE) return;
  const QString text = ui_text(A.composer_field);
  if (g_drafts.value(conv) == text) return;
  if (keep(conv, text)) render_soon(RENDER_LEFT);
  write_soon();
}

void draft_hook() {
  QObject *w = A.composer_field ? A.composer_field->native.data() : nullptr;
  if (!w || w == g_draft_hooked) return;
  g_draft_hooked = w;
  ui_on_edit(A.composer_field, on_edit);
  app_composer_keys(qobject_cast<QWidget *>(w));
  // A rebuilt window (a theme change) has an empty composer: the draft comes back.
  if (ui_text(A.composer_field).isEmpty()) draft_enter();
}

void draft_leave() {
  draft_hook();
  if (!A.composer_field) return;
  const int64_t conv = conv_open();
  if (conv == CONV_NONE) return;
  const QString text = ui_text(A.composer_field);
  if (g_drafts.value(conv) == text) return;
  keep(conv, text);
  write_soon();
}

void draft_enter() {
  draft_hook();
  if (!A.composer_field) return;
  const QString text = g_drafts.value(conv_open());
  if (ui_text(A.composer_field) == text) return;
  g_draft_setting = true;
  ui_set_text(A.composer_field, text);
  g_draft_setting = false;
}

void drafts_load() {
  g_drafts.clear();
  const QString path = chat_account_file("drafts");
  const QJsonObject root = chat_file_read(path);
  if (root.isEmpty()) return;
  const QJsonValue drafts = root.value("drafts");
  bool ok = root.value("version").toInt() == 1 && drafts.isObject();
  QHash<int64_t, QString> got;
  const QJsonObject o = drafts.toObject();
  for (auto it = o.begin(); ok && it != o.end(); ++it) {
    const int64_t conv = it.key().toLongLong(&ok);
    ok = ok && it.value().isString();
    if (ok && !it.value().toString().isEmpty()) got.insert(conv, it.value().toString().left(DRAFT_MAX));
  }
  if (!ok) {
    fprintf(stderr, "parlane: %s is damaged; ignored\n", qPrintable(path));
    return;
  }
  g_drafts = got;
  // The composer may hold what was typed before the account was known: that wins.
  const int64_t conv = conv_open();
  if (A.composer_field && !ui_text(A.composer_field).isEmpty()) keep(conv, ui_text(A.composer_field));
  else draft_enter();
}

void drafts_forget() {
  if (g_draft_timer) g_draft_timer->stop();
  g_drafts.clear();
}
