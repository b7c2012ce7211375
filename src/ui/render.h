// The panel renderers and the window-level operations of the main screen. Each renderer
// throws its panel's content away and builds it again from the state record.
#pragma once

void app_build_window();
void app_apply_theme();
void app_show_login(bool show);
void app_relayout();

void render_all();
void render_profile();
void render_rail();
void render_left();
void render_title();
void render_members();
void render_call_banner();
void render_voice_bar();

// The voice bar's microphone level meter: its width, and one update from the engine's level.
constexpr double VOICE_METER_W = 120;
void render_voice_meter();
void render_chat();
