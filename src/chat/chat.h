// Navigation between servers, channels and direct messages, and history loading.
#pragma once

#include <QJsonValue>
#include <QString>
#include <cstdint>

void app_select_channel(int64_t channel_id);
void app_select_dm(int64_t peer_user_id);
void app_select_server(int64_t server_id);
int64_t first_text_channel(const QJsonValue &server);
void set_messages(const QJsonValue &list);

// Composing, attachments and opening attachments.
void app_send();
void app_send_chat(const QString &content, const QJsonValue &attachment);
void app_attach();
const char *app_guess_mime(const char *name);
QString app_open_panel(bool images_only);
void app_open_panel_answer_next(const QString &path);  // tests: the next chooser's answer
bool app_open_url(const QString &url_text);
void app_open_attachment(int64_t index);
class QUrl;
extern bool (*g_open_url)(const QUrl &url);  // opens a checked URL; tests replace it
