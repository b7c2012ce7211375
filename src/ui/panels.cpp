// Panels of the main screen not drawn yet: the rail, profile strip, channel list, bars and
// member list arrive with text chat.
#include "ui/render.h"

void render_profile() {}
void render_rail() {}
void render_left() { render_rail(); }
void render_title() {}
void render_members() {}
void render_call_banner() {}
void render_voice_bar() {}
