// The window and its two screens. The sign-in card and the main screen's columns are
// built by the interface shell; until then the window is an empty host.
#include "core/state.h"
#include "ui/render.h"
#include "ui/toolkit.h"

void app_build_window() {}
void app_apply_theme() {}
void app_relayout() {}

void app_show_login(bool show) {
  ui_set_hidden(A.login_view, !show);
  ui_set_hidden(A.main_view, show);
  if (!show) app_relayout();
}

void render_all() {
  render_profile();
  render_left();
  render_title();
  render_members();
  render_call_banner();
  render_voice_bar();
  render_chat();
}
