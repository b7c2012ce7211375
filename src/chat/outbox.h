// The outbox: every chat message this client sends waits here until the server's own
// message_created for it comes back, so none is lost to a link that is down, still
// connecting or drops under it. Kept per account in a file of its own (outbox.cpp). Also
// the state of the link as the user sees it: the connection bar at the top of the chat pane
// and the tray's tooltip. Main thread.
#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <cstdint>

// A conversation: a channel, or a direct-message partner (the other id is -1).
struct OutConv {
  int64_t channel = -1, peer = -1;
  bool operator==(const OutConv &) const = default;
};

enum OutState {
  OUT_WAITING,  // to be written once the link is up (again)
  OUT_SENT,     // written on the live link; "Not sent" once its deadline passes unanswered
  OUT_FAILED,   // "Not sent": Retry or Delete
};

struct OutItem {
  int64_t local_id = 0;  // this run's number for the row's buttons
  OutConv conv;
  QString content;
  QJsonValue attachment{QJsonValue::Undefined};  // the upload's description, or undefined
  OutState state = OUT_WAITING;
  // Written to some link at least once: the server may hold it already, so before it is
  // written again the conversation's history is asked whether it is there.
  bool written = false;
  // The highest message id seen when it was first written: the server's copy of it can only
  // have a higher one.
  int64_t after_id = -1;
  qint64 deadline_ms = 0;  // OUT_SENT: steady-clock time at which it turns "Not sent"
};

// How long a message written on a live link may wait for its message_created (ms; tests
// shorten it).
extern int g_outbox_confirm_ms;  // 30000

// The open conversation, or channel -1 and peer -1 when none is open.
OutConv outbox_open_conv();
// Sends content (and attachment, when it is an object) to conv through the outbox: written
// at once when the link is up, else kept until it is. Without an account (no snapshot yet)
// nothing can be kept and the frame goes straight to the link.
void outbox_send(const OutConv &conv, const QString &content, const QJsonValue &attachment);
// The account's outbox (server URL and user id): read from its file when it is not the one
// open. Called when the snapshot names the user.
void outbox_open_account(const QString &server_url, int64_t user_id);
// The session ends: the items are forgotten here (their file stays, for the next sign-in);
// delete_file also removes the account's file ("Log Out").
void outbox_close(bool delete_file);
// Tests: forgets everything in memory without writing anything, as a killed process would.
void outbox_drop_memory();
QString outbox_file_path(const QString &server_url, int64_t user_id);

// The link as the session sees it: up once its hello arrived; down with the time until the
// next attempt; connecting while an attempt runs.
void outbox_link_up();
void outbox_link_down(int retry_ms);
void outbox_link_connecting();
bool outbox_link_live();
// A live message_created (any conversation): the oldest written item of the user's that it
// answers leaves the outbox. True when that took a pending row from the open conversation
// (the caller redraws the transcript).
bool outbox_on_created(const QJsonValue &message);

// Retry and Delete on a "Not sent" row.
void outbox_retry(int64_t local_id);
void outbox_delete(int64_t local_id);

const QList<OutItem> &outbox_items();
// The items of the open conversation, oldest first (the transcript's pending rows).
QList<const OutItem *> outbox_open_items();

// The connection bar's text: "" while the link is up or has been down for a second or less,
// else "Connecting…" or "Offline — retrying in N s".
QString outbox_link_text();
// Redraws the connection bar above the transcript.
void render_link_bar();
// Takes points from the transcript's top (edge 0) or bottom (edge 1) for a bar laid there;
// 0 gives them back. Returns the transcript's frame.
struct PLRect;
PLRect chat_make_room(int edge, double points);
