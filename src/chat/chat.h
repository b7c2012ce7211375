// Navigation between servers, channels and direct messages, and history loading.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>

void app_select_channel(int64_t channel_id);
// The selection and its history request without drawing anything: for callers that redraw
// every panel right after.
void app_choose_channel(int64_t channel_id);
void app_select_dm(int64_t peer_user_id);
void app_select_server(int64_t server_id);
int64_t first_text_channel(const QJsonValue &server);
void set_messages(const QJsonValue &list);
// After a reconnection: asks the open conversation's history again and merges it, so the
// messages the dropped link missed appear and none is shown twice.
void app_history_resync();
// Edits that live events made while a history request is under way, so its reply does not
// bring back an older copy.
void history_note_deleted(int64_t id);
void history_note_edited(const QJsonValue &message);
// At start-up: opens the conversation the local store remembers, from the store, when
// nothing else was opened yet.
struct StoreLast;
void app_show_stored(const StoreLast &last);
// Opens the conversation (a key of the local store) scrolled to the message, which comes
// from the store when the server's last 150 no longer hold it.
void app_open_message(int64_t conv, int64_t message_id);

// The transcript stays scrolled to this message (its row at the top) instead of following
// the newest one, until the user scrolls to the bottom or another conversation opens; -1
// follows the newest.
extern int64_t g_chat_anchor;  // main thread
// The transcript's vertical offset of the message's row, or -1 when it is not drawn.
double transcript_row_y(int64_t message_id);
// "2024-03-05T14:07:09..." (UTC) as the transcript shows it, in local time.
QString app_format_time(const QByteArray &created_at);

// Search over the local store (Ctrl+F): a field and its results over the chat pane.
class QWidget;
QWidget *app_search_open();
void app_search_close();

// The transcript keeps the newest entries of the open conversation; older ones are history
// again (opening the conversation brings back the last 150).
constexpr qsizetype TRANSCRIPT_KEEP = 400;
void transcript_trim();  // beyond a quarter more, drops the oldest down to TRANSCRIPT_KEEP
// The message as the transcript keeps it: a text too long to show is kept only as far as
// it is shown, with the count of what was left out; other over-long texts are cut.
QJsonValue msg_kept(const QJsonValue &message);

// Composing, attachments and opening attachments.
void app_send();
void app_send_chat(const QString &content, const QJsonValue &attachment);
void app_attach();
// Uploads the files, one after another, to the open conversation; each has a row above
// the composer with its progress and "Cancel" until its message is handed to the outbox.
void app_upload_files(const QStringList &paths);
void app_cancel_upload(int64_t id);
int app_upload_count();  // uploads shown (running or waiting their turn)
void render_uploads();
void app_upload_and_send(const QString &name, const QString &mime, const QByteArray &bytes);
class QImage;
class QWidget;
bool app_paste_image();              // false when the clipboard holds no picture
bool app_send_image(const QImage &img);  // after the "Send image?" preview; true when sent
void app_composer_keys(QWidget *composer);
const char *app_guess_mime(const char *name);
QString app_open_panel(bool images_only);
void app_open_panel_answer_next(const QString &path);  // tests: the next chooser's answer
bool app_open_url(const QString &url_text);
void app_open_attachment(int64_t msg_id);  // the attachment of the message with this id
class QUrl;
extern bool (*g_open_url)(const QUrl &url);  // opens a checked URL; tests replace it
