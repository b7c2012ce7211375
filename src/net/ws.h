// The WebSocket link: one live link per session, events to the main thread in arrival
// order, voice audio straight to the audio engine on the network thread.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <functional>

constexpr int WS_URL_MAX = 512;

using WsEventFn = std::function<void(const QJsonValue &event)>;
using WsStateFn = std::function<void(int state)>;

extern std::atomic<int32_t> g_gen;  // link generation; read on the network thread
// How long a link may be quiet before it is pinged, and how long a ping may go unanswered
// (milliseconds; tests shorten it). Set before the link opens.
extern int g_ws_keepalive_ms;

QString net_ws_url();  // the link URL for the current base and token
void net_ws_open(WsEventFn on_msg, WsStateFn on_state);
void net_ws_close();
// Any thread. A frame sent while the link is still connecting is held and sent, in order,
// once it is open; it is dropped when that link fails, and when there is no link.
void net_ws_send_text(const QByteArray &utf8);
void net_ws_send_json(const QJsonValue &tree);
// A parsed "voice_pcm" frame goes straight to the audio engine (network thread): true when
// the tree was one, false for any other event.
bool net_ws_voice_frame(const QJsonValue &tree);
// Main thread: a value taken out of the application state while the link's frames are being
// applied (messages trimmed from the transcript) is freed later on the network thread, where
// it was made; at any other time it is freed at once.
void net_ws_spend(QJsonValue &&v);
// Wakes the main thread for the frames queued so far, if none is on its way; the network
// thread calls it before it posts anything else to the main thread.
void net_ws_wake();
// Closes the link for good before the network thread ends; later sends do nothing.
void net_ws_shutdown();
