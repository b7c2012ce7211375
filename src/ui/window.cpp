// The window and its two screens: the sign-in card and the main screen (main_screen.cpp),
// rebuilt together on every theme application. Main thread.
#include "core/settings.h"
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QJsonObject>

PLRect g_cb;  // content bounds measured at the start of the last build

void app_build_main_screen(double W, double H);  // main_screen.cpp

static PLView *caption(PLView *card, const char *text, double y) {
  return ui_add(card, ui_label(text, true, TH->muted_text, false, 10.5, {30, y, 340, 16}));
}

static void build_login_screen(double W, double H) {
  A.login_view = ui_view({0, 0, W, H});
  ui_set_bg(A.login_view, TH->base_bg, 0);
  ui_set_mask(A.login_view, PLM_WIDTH | PLM_HEIGHT);

  PLView *card = A.login_card = ui_add(A.login_view, ui_view({(W - 400) / 2, (H - 520) / 2, 400, 520}));
  ui_set_bg(card, TH->panel_bg, 14);
  ui_set_border(card, TH->raised_bg, 1);
  ui_set_mask(card, PLM_MIN_X | PLM_MAX_X | PLM_MIN_Y | PLM_MAX_Y);

  A.login_title = ui_add(card, ui_label("Parlane", true, TH->accent, false, 30, {30, 458, 340, 40}));
  A.login_subtitle = ui_add(card, ui_label("Invite-only chat and voice", false, TH->muted_text,
                                           false, 13, {30, 434, 340, 20}));
  caption(card, "SERVER URL", 406);
  A.server_field = ui_add(card, ui_field(PARLANE_DEFAULT_SERVER_URL, false, {30, 378, 340, 26}));
  ui_set_text(A.server_field, net_base());
  caption(card, "USERNAME", 350);
  A.username_field = ui_add(card, ui_field("username", false, {30, 322, 340, 26}));
  caption(card, "PASSWORD", 294);
  A.password_field = ui_add(card, ui_field("password", true, {30, 266, 340, 26}));
  ui_set_action(A.password_field, "onLogin:", 0);
  caption(card, "INVITE CODE (NEW ACCOUNTS ONLY)", 238);
  A.invite_field = ui_add(card, ui_field("INV-XXXXXXXX", false, {30, 210, 340, 26}));
  A.login_message = ui_add(card, ui_label("", false, 0xff6b6b, true, 12, {30, 150, 340, 48}));
  A.sign_in_button = ui_add(card, ui_button("Sign In", nullptr, "onLogin:", 0, TH->accent_text,
                                            TH->accent, 13.5, {30, 100, 340, 38}, 2));
  A.register_button = ui_add(card, ui_button("Create Account", nullptr, "onRegister:", 0,
                                             TH->text, TH->raised_bg, 13.5, {30, 52, 340, 38}, 2));
  ui_set_tab_stop(A.sign_in_button);
  ui_set_tab_stop(A.register_button);
}

void app_apply_theme() {
  // The old screens go away after the current event, so the control whose action caused
  // the rebuild outlives its handler.
  for (PLView *old : {A.main_view, A.login_view}) {
    if (old && old->parent) pl_remove(old);
    else if (old) pl_destroy(old);  // never attached: nothing can still point into it
  }
  A.main_view = A.login_view = nullptr;

  PLWindow *win = static_cast<PLWindow *>(A.window);
  PLView *content = win ? win->content()->root() : nullptr;
  g_cb = content ? pl_frame(content) : PLRect{0, 0, 0, 0};
  double W = g_cb.w, H = g_cb.h;

  build_login_screen(W, H);
  app_build_main_screen(W, H);
  if (content) {
    ui_add(content, A.main_view);
    ui_add(content, A.login_view);
  }
  theme_apply_native_palette();
  ui_set_hidden(A.login_view, A.signed_in);
  ui_set_hidden(A.main_view, !A.signed_in);
  if (A.signed_in) {
    app_relayout();
    render_all();
  }
}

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

// Events come in bursts (a busy channel, a reconnection, a flood): the first redraw of a
// burst runs at once, so a lone event shows its result before the handler returns; the
// panels asked for after it are only marked, and redrawn once when the queued events posted
// before the mark are done, so a burst of any length costs one rebuild per panel per turn.
static unsigned g_render_dirty;  // main thread: RENDER_* panels waiting for the burst's end
static bool g_render_burst;      // main thread: a burst is open and its tick is queued

static void render_panels(unsigned panels) {
  if (panels & RENDER_LEFT) render_left();
  if (panels & RENDER_MEMBERS) render_members();
  if (panels & RENDER_CHAT) render_chat_update();
}

static void render_burst_tick() {
  unsigned dirty = g_render_dirty;
  g_render_dirty = 0;
  if (!dirty) {
    g_render_burst = false;
    return;
  }
  render_panels(dirty);
  net_post_main(render_burst_tick);  // still busy: the next turn may bring more
}

void render_soon(unsigned panels) {
  if (!QCoreApplication::instance()) return render_panels(panels);  // no loop to wait for
  if (g_render_burst) {
    g_render_dirty |= panels;
    return;
  }
  g_render_burst = true;
  net_post_main(render_burst_tick);
  render_panels(panels);
}

void render_flush() {
  unsigned dirty = g_render_dirty;
  g_render_dirty = 0;
  render_panels(dirty);
}

void app_change_theme(int index) {
  theme_set(index);
  def_set("theme", QString::fromUtf8(TH->key));
  if (A.signed_in) {
    QJsonObject body;
    dstr(&body, "theme", QString::fromUtf8(TH->key));
    net_api("POST", "/api/profile", body, nullptr);
  }
  app_apply_theme();
}
