// The user's own voice controls: the push-to-talk key and each person's volume. Main thread.
#pragma once

#include <cstdint>

class QWidget;

// Follows the stored mode and key: while the mode is push to talk and a key is chosen, the
// key is watched in the application's windows and, on X11, while other windows have the
// focus; otherwise neither runs and no key is looked at. Called at start and whenever the
// voice settings are saved.
void voice_ptt_apply();
// Where the key's presses and releases go: voice_set_push_to_talk (tests count them).
extern void (*g_ptt_sink)(bool held);

// The volume of one person of a voice room, from muted to +12 dB, in a small menu beside
// their line in the channel list (or at the pointer when the line is not shown). Changes
// apply at once. Returns the menu (open until it loses the focus), or null for the user's
// own id or an id of 0 or less.
QWidget *app_peer_volume_menu(int64_t user_id);
// The slider's positions: 0 is muted, then 1 dB steps from PEER_VOLUME_MIN_DB to +12 dB.
constexpr int PEER_VOLUME_MIN_DB = -20;
int peer_volume_position(float db);
float peer_volume_db(int position);
