// The five colour themes and the current one. Every element takes its colours from TH at
// the moment it is made, so a theme change rebuilds the window. Main thread only.
#pragma once

#include <cstdint>

struct Theme {
  const char *key;   // short key: stored in the settings and sent to the server
  const char *name;  // display name
  uint32_t base_bg, panel_bg, content_bg, raised_bg, accent, text, muted_text, accent_text;
};

extern const Theme THEMES[5];
extern const Theme *TH;  // main thread: the current row, always one of THEMES

// Row for a stored or received key (short or long form, case-sensitive); 0 otherwise.
int theme_index_for_key(const char *key);
// Makes the row current; anything outside 0..4 selects row 0.
void theme_set(int index);
// The light row uses the light system look for native controls, every other row the dark.
bool theme_palette_is_light();
// Gives the application's native controls (fields, pop-ups, dialogs, menus) a palette in
// the current theme's colours, light or dark.
void theme_apply_native_palette();
