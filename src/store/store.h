// The local message store: every message this client received for one server and account,
// kept in an SQLite file under $XDG_DATA_HOME/parlane (mode 0600) with a full-text index,
// so a conversation shows its history before the network answers and search reaches all
// this computer has seen. All SQLite work runs on the store's own thread ("parlane-store"):
// the calls here post to it and return at once; answers come back to the main thread in
// the order their calls were made. A file that cannot be used (corrupt, locked by another
// process, of a newer schema) is moved aside and started anew, with one line printed;
// until it is open again every call answers as an empty store would.
#pragma once

#include "core/json.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>

// Conversations are keyed as core/json.h's conv_channel, conv_dm and conv_of_message.

// The setting "keep_messages" ("0" off; on when missing).
bool store_keep();
void store_set_keep(bool keep);

// The file of one server URL and account (a hash of both names it, so neither reaches the
// path as it stands).
QString store_path(const QString &server_url, const QString &username);

// What the file remembered as the last open conversation, with its newest messages.
struct StoreLast {
  int64_t server_id = -1;
  int64_t conv = CONV_NONE;
  QJsonArray messages;  // oldest first
};

// Opens the account's file (closing another one first); done, when given, gets the last
// open conversation once the file is open (nothing remembered: conv is CONV_NONE).
void store_open(const QString &server_url, const QString &username,
                std::function<void(const StoreLast &)> done = nullptr);
// Closes the file (an expired session keeps it).
void store_close();
// Closes the file when it is this account's and deletes it with its side files.
void store_forget(const QString &server_url, const QString &username);
bool store_is_open();  // a file is open or being opened (main thread's view)

// Writes. A history reply replaces what the store held of its conversation between its
// lowest and highest id (a stored message in that span the reply no longer has is gone);
// the others add or change one message, or take messages out.
void store_put_history(int64_t conv, const QJsonArray &messages);
void store_put(const QJsonValue &message);     // a new message (its own conversation)
void store_update(const QJsonValue &message);  // an edited message already stored
void store_delete(int64_t message_id);
void store_clear(int64_t conv);
void store_set_last(int64_t server_id, int64_t conv);

// Reads. The newest `limit` messages of the conversation with an id below before_id,
// oldest first.
void store_load(int64_t conv, int64_t before_id, int limit,
                std::function<void(const QJsonArray &)> done);
// The `limit` messages up to and including message_id and the newer ones after it (at
// most `limit` of those), oldest first.
void store_load_around(int64_t conv, int64_t message_id, int limit,
                       std::function<void(const QJsonArray &)> done);

// Search: the user's text as words that each must begin a word of the message, any case,
// diacritics ignored. Hits newest first; in `marked`, each matching word of the text is
// between STORE_MARK_ON and STORE_MARK_OFF.
struct StoreHit {
  int64_t id = 0;
  int64_t conv = CONV_NONE;
  QJsonValue message;
  QString marked;
};
constexpr QChar STORE_MARK_ON = QChar(0x1);
constexpr QChar STORE_MARK_OFF = QChar(0x2);
void store_search(const QString &text, int limit,
                  std::function<void(const QList<StoreHit> &)> done);
// The FTS5 query for the text: each word an FTS5 string with a prefix mark, nothing of
// the text read as query syntax; "" when the text holds no word.
QString store_fts_query(const QString &text);

// How long after a deletion (or an edit) the full-text index is merged and the WAL emptied,
// so the old words are nowhere in the files; tests shorten it.
extern int g_store_purge_ms;  // 2000

// Tests and benchmarks: waits until the store's thread has done everything asked so far
// (answers are then posted to the main thread).
void store_settle();
// Benchmarks: the processor time the store's thread has used, in nanoseconds (after
// store_settle).
int64_t store_thread_cpu_ns();
// Ends the store's thread (at quit); a later call starts it again.
void store_shutdown();
