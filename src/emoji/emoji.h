// Custom emoji list and the Unicode emoji catalogue.
#pragma once

#include <QJsonValue>

void app_emoji_set(const QJsonValue &list);
void app_emoji_fetch_catalog();
extern bool g_uni_loaded;  // main thread: the catalogue was asked for
