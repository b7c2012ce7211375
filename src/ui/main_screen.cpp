// The main screen: server rail, channel column, chat column and member list, built once
// per theme application; app_relayout re-fits the chat column's stack. Main thread.
#include "core/state.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <algorithm>
#include <cmath>

static const uint32_t DANGER_RGB = 0xc92a2a;
static const uint32_t WHITE_RGB = 0xffffff;

PLView *make_scroll(PLView *document, bool vertical_scroller, PLRect frame) {
  PLView *s = ui_scroll_view(document, vertical_scroller, frame);
  ui_set_mask(s, PLM_WIDTH | PLM_HEIGHT);
  return s;
}

static const int COMPOSER_LINES_MAX = 6;
static double g_composer_extra;  // main thread: the composer's height beyond one line

static void composer_grow();

static PLView *panel(PLView *parent, PLRect frame, int mask, uint32_t bg) {
  PLView *v = ui_add(parent, ui_view(frame));
  ui_set_bg(v, bg, 0);
  ui_set_mask(v, mask);
  return v;
}

static PLView *divider(PLView *parent, PLRect frame, int mask) {
  PLView *d = ui_add(parent, ui_divider(frame));
  ui_set_mask(d, mask);
  return d;
}

static PLView *button(PLView *parent, const char *title, const char *action, uint32_t title_rgb,
                      uint32_t bg, double size, PLRect frame, int mask) {
  PLView *b = ui_add(parent, ui_button(title, nullptr, action, 0, title_rgb, bg, size, frame, 2));
  ui_set_mask(b, mask);
  return b;
}

static void build_rail(PLView *main, double H) {
  A.rail_panel = panel(main, {0, 0, 68, H}, PLM_HEIGHT, TH->base_bg);
  A.rail_list = ui_flip_view({0, 0, 67, H});
  A.rail_scroll = ui_add(A.rail_panel, make_scroll(A.rail_list, false, {0, 0, 67, H}));
  divider(A.rail_panel, {67, 0, 1, H}, PLM_HEIGHT);
}

static void build_left(PLView *main, double H) {
  A.left_panel = panel(main, {68, 0, 232, H}, PLM_HEIGHT, TH->panel_bg);
  A.left_header = panel(A.left_panel, {0, H - 52, 231, 52}, PLM_MIN_Y, TH->panel_bg);
  A.left_title = ui_add(A.left_header, ui_label("Parlane", true, TH->text, false, 15, {14, 15, 144, 22}));
  A.invite_button = button(A.left_header, "+ Invite", "onInvite:", TH->accent, TH->raised_bg, 11,
                           {164, 13, 56, 26}, 0);
  ui_set_border(A.invite_button, TH->accent, 1);
  divider(A.left_header, {0, 0, 231, 1}, 0);
  A.left_list = ui_flip_view({0, 0, 231, 400});
  A.left_scroll = ui_add(A.left_panel, make_scroll(A.left_list, true, {0, 58, 231, H - 110}));
  ui_scroll_on_move(A.left_scroll, left_scrolled);
  A.profile_panel = panel(A.left_panel, {0, 0, 231, 58}, 0, TH->base_bg);
  divider(A.profile_panel, {0, 57, 231, 1}, 0);
  A.ring_pref_button = button(A.profile_panel, A.ring_pref ? "Ring: On" : "Ring: Off",
                              "onToggleRingPref:", A.ring_pref ? TH->accent : TH->muted_text,
                              TH->raised_bg, 10.5, {134, 15, 52, 28}, 0);
  A.prefs_button = button(A.profile_panel, "Prefs", "onPrefs:", TH->text, TH->raised_bg, 10.5,
                          {190, 15, 36, 28}, 0);
  divider(A.left_panel, {231, 0, 1, H}, PLM_HEIGHT);
}

static void build_chat(PLView *main, double W, double H) {
  double Wc = W - 532;
  A.chat_panel = panel(main, {300, 0, Wc, H}, PLM_WIDTH | PLM_HEIGHT, TH->content_bg);

  A.title_bar = panel(A.chat_panel, {0, H - 52, Wc, 52}, PLM_WIDTH | PLM_MIN_Y, TH->panel_bg);
  A.title_label = ui_add(A.title_bar, ui_label("", true, TH->text, false, 16, {18, 14, Wc - 140, 24}));
  ui_set_mask(A.title_label, PLM_WIDTH);
  A.ring_call_button = button(A.title_bar, "Ring Call", "onRingDM:", TH->accent_text, TH->accent,
                              12, {Wc - 104, 11, 88, 30}, PLM_MIN_X);
  ui_set_hidden(A.ring_call_button, true);
  divider(A.title_bar, {0, 0, Wc, 1}, PLM_WIDTH);

  A.call_banner = panel(A.chat_panel, {0, H - 104, Wc, 52}, PLM_WIDTH | PLM_MIN_Y, TH->raised_bg);
  ui_set_hidden(A.call_banner, true);
  A.call_label = ui_add(A.call_banner, ui_label("", true, TH->accent, false, 13, {16, 15, Wc - 260, 22}));
  ui_set_mask(A.call_label, PLM_WIDTH);
  A.call_answer_button = button(A.call_banner, "Answer", "onCallAccept:", TH->accent_text,
                                TH->accent, 12, {Wc - 244, 11, 74, 30}, PLM_MIN_X);
  A.call_decline_button = button(A.call_banner, "Decline", "onCallDecline:", WHITE_RGB,
                                 DANGER_RGB, 12, {Wc - 162, 11, 74, 30}, PLM_MIN_X);
  A.call_cancel_button = button(A.call_banner, "Cancel", "onCallCancel:", WHITE_RGB, DANGER_RGB,
                                12, {Wc - 88, 11, 72, 30}, PLM_MIN_X);

  A.voice_bar = panel(A.chat_panel, {0, H - 100, Wc, 48}, PLM_WIDTH | PLM_MIN_Y, TH->raised_bg);
  ui_set_hidden(A.voice_bar, true);
  A.voice_label = ui_add(A.voice_bar, ui_label("", true, TH->accent, false, 12, {16, 14, Wc - 472, 20}));
  ui_set_mask(A.voice_label, PLM_WIDTH);
  // The microphone level: a thin line under the room text while the engine runs.
  A.voice_meter = ui_add(A.voice_bar, ui_view({16, 7, VOICE_METER_W, 3}));
  ui_set_bg(A.voice_meter, TH->panel_bg, 1.5);
  A.voice_meter_fill = ui_add(A.voice_meter, ui_view({0, 0, 0, 3}));
  ui_set_bg(A.voice_meter_fill, TH->accent, 1.5);
  A.screen_button = button(A.voice_bar, "Screen", "onScreenShare:", TH->text, TH->panel_bg, 12,
                           {Wc - 442, 10, 76, 28}, PLM_MIN_X);
  A.mute_button = button(A.voice_bar, "Mute", "onMute:", TH->text, TH->panel_bg, 12,
                         {Wc - 360, 10, 70, 28}, PLM_MIN_X);
  A.deafen_button = button(A.voice_bar, "Deafen", "onDeafen:", TH->text, TH->panel_bg, 12,
                           {Wc - 284, 10, 72, 28}, PLM_MIN_X);
  A.echo_button = button(A.voice_bar, "Echo Test", "onEcho:", TH->text, TH->panel_bg, 12,
                         {Wc - 206, 10, 84, 28}, PLM_MIN_X);
  A.disconnect_button = button(A.voice_bar, "Disconnect", "onDisconnect:", WHITE_RGB, DANGER_RGB,
                               12, {Wc - 116, 10, 100, 28}, PLM_MIN_X);

  A.chat_list = ui_flip_view({0, 0, Wc, 300});
  A.chat_scroll = ui_add(A.chat_panel, make_scroll(A.chat_list, true, {0, 58, Wc, H - 110}));
  ui_scroll_on_move(A.chat_scroll, chat_scrolled);

  g_composer_extra = 0;
  A.composer_bar = panel(A.chat_panel, {0, 0, Wc, 58}, PLM_WIDTH, TH->panel_bg);
  divider(A.composer_bar, {0, 57, Wc, 1}, PLM_WIDTH | PLM_MIN_Y);
  A.attach_button = button(A.composer_bar, "+ File", "onAttach:", TH->text, TH->raised_bg, 12,
                           {12, 12, 58, 34}, 0);
  A.emoji_button = button(A.composer_bar, "Emoji", "onEmoji:", TH->text, TH->raised_bg, 12,
                          {76, 12, 58, 34}, 0);
  A.composer_box = panel(A.composer_bar, {140, 12, Wc - 224, 34}, PLM_WIDTH | PLM_HEIGHT, TH->raised_bg);
  ui_set_bg(A.composer_box, TH->raised_bg, 8);
  ui_set_border(A.composer_box, TH->muted_text, 0.5);
  A.composer_field = ui_add(A.composer_box, ui_text_area("Write a message...", {10, 7, Wc - 244, 20}));
  ui_clear_bg(A.composer_field);
  ui_set_font(A.composer_field, 13.5, false);
  ui_set_text_color(A.composer_field, TH->text);
  ui_set_mask(A.composer_field, PLM_WIDTH | PLM_HEIGHT);
  ui_set_action(A.composer_field, "onSend:", 0);
  ui_on_edit(A.composer_field, composer_grow);
  A.send_button = button(A.composer_bar, "Send", "onSend:", TH->accent_text, TH->accent, 12.5,
                         {Wc - 76, 12, 64, 34}, PLM_MIN_X);
  for (PLView *b : {A.attach_button, A.emoji_button, A.send_button}) ui_set_tab_stop(b);
}

static void build_members(PLView *main, double W, double H) {
  A.members_panel = panel(main, {W - 232, 0, 232, H}, PLM_MIN_X | PLM_HEIGHT, TH->panel_bg);
  PLView *header = panel(A.members_panel, {1, H - 52, 231, 52}, PLM_MIN_Y, TH->panel_bg);
  A.members_title = ui_add(header, ui_label("Members", true, TH->text, false, 14, {14, 15, 200, 22}));
  divider(header, {0, 0, 231, 1}, 0);
  A.members_list = ui_flip_view({0, 0, 231, 400});
  A.members_scroll = ui_add(A.members_panel, make_scroll(A.members_list, true, {1, 0, 231, H - 52}));
  ui_scroll_on_move(A.members_scroll, members_scrolled);
  divider(A.members_panel, {0, 0, 1, H}, PLM_HEIGHT);
}

// The composer grows with its text from one line to COMPOSER_LINES_MAX (then it scrolls);
// the transcript above gives up the height.
static void composer_grow() {
  const int lines = std::clamp(ui_text_lines(A.composer_field), 1, COMPOSER_LINES_MAX);
  const double extra = (lines - 1) * std::ceil(ui_line_height(A.composer_field));
  if (extra == g_composer_extra || !A.composer_bar) return;
  g_composer_extra = extra;
  app_relayout();
  render_chat_update();  // the transcript's document follows its shorter view, at the bottom
}

void app_build_main_screen(double W, double H) {
  A.main_view = ui_view({0, 0, W, H});
  ui_set_mask(A.main_view, PLM_WIDTH | PLM_HEIGHT);
  build_rail(A.main_view, H);
  build_left(A.main_view, H);
  build_chat(A.main_view, W, H);
  build_members(A.main_view, W, H);
}

void app_relayout() {
  PLRect cp = ui_frame(A.chat_panel);
  double cw = A.chat_panel ? cp.w : 0, ch = A.chat_panel ? cp.h : 0;
  bool banner = A.call_id[0] != 0;
  bool voice = A.voice_channel_id != 0;
  double bh = banner ? 52 : 0, vh = voice ? 48 : 0;
  ui_set_frame(A.title_bar, {0, ch - 52, cw, 52});
  ui_set_frame(A.call_banner, {0, ch - 104, cw, 52});
  ui_set_hidden(A.call_banner, !banner);
  ui_set_frame(A.voice_bar, {0, ch - 52 - bh - 48, cw, 48});
  ui_set_hidden(A.voice_bar, !voice);
  const double composer_h = 58 + g_composer_extra;
  ui_set_frame(A.composer_bar, {0, 0, cw, composer_h});
  ui_set_frame(A.chat_scroll, {0, composer_h, cw, ch - (52 + bh + vh) - composer_h});
  double lh = A.left_panel ? ui_frame(A.left_panel).h : 0;
  double mh = A.members_panel ? ui_frame(A.members_panel).h : 0;
  ui_set_frame(A.rail_scroll, {0, 0, 67, lh});
  ui_set_frame(A.left_scroll, {0, 58, 231, lh - 110});
  ui_set_frame(A.members_scroll, {1, 0, 231, mh - 52});
}
