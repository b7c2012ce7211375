// The panel renderers and the window-level operations of the main screen. Each renderer
// throws its panel's content away and builds it again from the state record.
#pragma once

#include <cstdint>

void app_apply_theme();
void app_show_login(bool show);
void app_relayout();

void render_all();
void render_profile();
void render_rail();
// Whether a server's channels hold unread messages (the rail's dot); set by chat/.
extern bool (*g_server_has_unread)(int64_t server_id);
void render_left();
void left_scrolled();  // the list moved: builds the rows coming into view
void render_title();
void render_members();
void members_scrolled();  // the list moved: builds the rows coming into view
void render_call_banner();
void render_voice_bar();

// Merged redraws for bursts of events: the first request of a burst redraws at once, later
// ones are marked and redrawn once per event-loop turn until a turn brings none.
// render_flush redraws what is marked now (before reading the views of a marked panel).
enum : unsigned { RENDER_LEFT = 1, RENDER_MEMBERS = 2, RENDER_CHAT = 4 };
void render_soon(unsigned panels);
void render_flush();

// The voice bar's microphone level meter: its width, and one update from the engine's level.
constexpr double VOICE_METER_W = 120;
void render_voice_meter();
void render_chat();
// The transcript brought up to date: only the rows of entries appended (and trimmed) since
// the last build when that is all that changed, else render_chat.
void render_chat_update();
void chat_scrolled();  // the transcript moved: at the top, older stored messages come in
