// Voice rooms, switches, ringing and answering calls, and the ring preference.
#pragma once

#include <cstdint>

void app_voice_join(int64_t room);
void app_voice_leave();
void app_voice_toggle(int which);  // 0 mute, 1 deafen, 2 echo test, 3 screen share
void ws_voice_state(const char *key, bool value);
void app_share_screen_snapshot();
void app_ring_user(int64_t user);
void app_call_respond(const char *kind);  // "accept", "decline", "cancel"
void app_set_ring_pref(bool on);
void app_toggle_ring_pref();
void send_ring_pref();
