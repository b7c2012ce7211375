// Navigation between servers, channels and direct messages, and history loading.
#pragma once

#include <QJsonValue>
#include <cstdint>

void app_select_channel(int64_t channel_id);
void app_select_dm(int64_t peer_user_id);
void app_select_server(int64_t server_id);
int64_t first_text_channel(const QJsonValue &server);
void set_messages(const QJsonValue &list);
