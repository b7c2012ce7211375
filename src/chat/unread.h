// Unread counts, mentions and drafts, per conversation and per account. Main thread.
//
// A conversation is a text channel or a direct-message partner, written as one number:
// the channel's id (0 or more), or -1 - the partner's user id for a direct message.
#pragma once

#include "core/json.h"

#include <QJsonValue>
#include <QString>
#include <cstdint>

int64_t conv_open();  // the open conversation (conv_channel, conv_dm), CONV_NONE when none

// Whether the text names the user: "@username", any case, not followed by a letter, digit
// or "_" and not preceded by one.
bool text_mentions(const QString &text, const QString &username);
bool msg_mentions_me(const QJsonValue &m);

struct UnreadCount {
  int count = 0, mentions = 0;
};
UnreadCount unread_of(int64_t conv);
UnreadCount unread_total();
bool unread_server_has(int64_t server_id);  // any of its text channels has unread messages
// The message above which the open conversation's transcript shows "New messages"; -1 none.
int64_t unread_divider_id();

// What the counts follow. unread_opened runs after the selection changed; unread_focus_changed
// when the window gains or loses the focus.
void unread_on_message(const QJsonValue &m);
void unread_on_deleted(int64_t message_id);
void unread_opened();
void unread_focus_changed();
extern bool (*g_unread_focused)();  // the window is in front and focused; tests replace it

// Drafts: the composer's text per conversation.
bool draft_has(int64_t conv);
QString draft_of(int64_t conv);
void draft_leave();  // before the selection changes: keeps the composer's text
void draft_enter();  // after: puts the newly open conversation's draft in the composer
void draft_hook();   // follows the composer's edits (again after the window was rebuilt)
extern int g_draft_write_ms;  // the delay of a draft's write after the last keystroke

// Per-account files under XDG_DATA_HOME/parlane (server URL + user id), 0600, written
// whole and atomically. Opened once the bootstrap says who the user is; closed at sign-out.
void chat_account_open();
void chat_account_close();
void chat_account_flush();  // writes what waits now
QString chat_account_file(const char *what);  // "" before an account is open
// The account files' reading and writing: a file that is not a JSON object is reported in
// one line on stderr and read as an empty object.
bool chat_file_write(const QString &path, const QByteArray &bytes);
class QJsonObject;
QJsonObject chat_file_read(const QString &path);
// Tests: forgets everything held in memory without writing it (as a killed process would).
void chat_account_drop();
