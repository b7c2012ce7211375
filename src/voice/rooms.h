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
// Rings this client has sent that the server has not answered yet. call_ring_answered
// takes the oldest one a "call_outgoing" for (target, room) answers: a room > 0 answers
// only a ring sent from that server room, a room < 0 (a direct call) only a direct ring.
// false: the call is not one this client asked for. Forgotten when the link goes down and
// at sign-out; a ring unanswered after g_ring_answer_ms is forgotten too.
bool call_ring_answered(int64_t target, int64_t room);
void call_rings_forget();
extern int g_ring_answer_ms;  // 30000
