// The server rail (one round button per server, "+" and "Admin") and the identity part of
// the profile strip at the bottom of the left column. Both are rebuilt from the state
// record on every call. Main thread.
//
// [SECTION] Monogram
// [SECTION] Rail
// [SECTION] Profile strip
#include "core/json.h"
#include "core/state.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <algorithm>
#include <cstdio>

// The last profile elements made, each retained so the handle stays valid even after a
// theme rebuild has thrown their strip away. Main thread; null before the first call.
PLView *g_prof_avatar, *g_prof_dot, *g_prof_name, *g_prof_status;

static const uint32_t ONLINE_RGB = 0x40c057;

bool (*g_server_has_unread)(int64_t server_id);  // main thread; null until chat/ sets it

// ---------------------------------------------------------------------------------------
// [SECTION] Monogram
// ---------------------------------------------------------------------------------------

static bool is_separator(char c) { return c == ' ' || c == '-' || c == '_'; }
static char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Two bytes naming a server on its rail button: the first letters of the first two words,
// or of a camel-case second word, else the name's first two bytes. Works on bytes, so a
// name starting with a multi-byte character may give an incomplete sequence (shown as a
// replacement character). out holds at least 3 bytes.
void rail_monogram(const char *name, char *out) {
  if (!name || !name[0]) {
    out[0] = '?';
    out[1] = 0;
    return;
  }
  int taken = 0;
  bool word_start = true;
  for (const char *p = name; *p && taken < 2; p++) {
    char c = *p;
    if (is_separator(c)) {
      word_start = true;
      continue;
    }
    if (word_start || (c >= 'A' && c <= 'Z' && taken == 1)) {
      out[taken++] = upper_ascii(c);
      word_start = false;
    }
  }
  if (taken == 1 && name[1] != 0 && name[1] != ' ') out[taken++] = upper_ascii(name[1]);
  out[taken] = 0;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Rail
// ---------------------------------------------------------------------------------------

void render_rail() {
  if (!A.rail_list) return;
  ui_clear(A.rail_list);

  double y = 12;
  QJsonValue servers = dict_get(A.snapshot, "servers");
  if (servers.isArray()) {
    const QJsonArray list = servers.toArray();
    for (const QJsonValue &s : list) {
      int64_t id = jint(s, "id", 0);
      QString name = jstr(s, "name");
      bool current = id == A.cur_server_id;
      if (current) {
        PLView *mark = ui_add(A.rail_list, ui_view({0, y + 8, 4, 28}));
        ui_set_bg(mark, TH->accent, 2);
      }
      QByteArray utf8 = name.toUtf8();
      char mono[3];
      rail_monogram(utf8.constData(), mono);
      PLView *b = ui_add(A.rail_list,
                         ui_button(mono, A.controller, "onServerRail:", id,
                                   current ? TH->accent_text : TH->text,
                                   current ? TH->accent : TH->raised_bg, 14, {12, y, 44, 44}, 2));
      ui_set_bg(b, current ? TH->accent : TH->raised_bg, current ? 14 : 22);
      ui_set_tooltip(b, name);
      if (g_server_has_unread && g_server_has_unread(id)) {
        // Unread messages somewhere on this server: a dot at the button's top right.
        PLView *dot = ui_add(A.rail_list, ui_view({44, y - 2, 14, 14}));
        ui_set_bg(dot, TH->text, 7);
        ui_set_border(dot, TH->base_bg, 2.5);
      }
      y += 52;
    }
  }

  ui_add(A.rail_list, ui_divider({18, y + 2, 32, 1}));
  y += 12;

  PLView *add = ui_add(A.rail_list, ui_button("+", A.controller, "onServerAddMenu:", 0, TH->accent,
                                              TH->content_bg, 20, {12, y, 44, 44}, 2));
  ui_set_bg(add, TH->content_bg, 22);
  ui_set_border(add, TH->raised_bg, 1);
  ui_set_tooltip(add, QStringLiteral("Create or Join a Server"));
  y += 54;

  if (jbool(A.snapshot, "is_site_owner")) {
    PLView *admin = ui_add(A.rail_list, ui_button("Admin", A.controller, "onAdmin:", 0, TH->accent,
                                                  TH->content_bg, 11, {9, y, 50, 28}, 2));
    ui_set_bg(admin, TH->content_bg, 8);
    ui_set_border(admin, TH->accent, 1);
    ui_set_tooltip(admin, QStringLiteral("Site Admin Console"));
    y += 38;
  }

  double visible = A.rail_scroll ? ui_frame(A.rail_scroll).h : 0;
  ui_set_frame(A.rail_list, {0, 0, 67, std::max(y + 12, visible)});
}

// ---------------------------------------------------------------------------------------
// [SECTION] Profile strip
// ---------------------------------------------------------------------------------------

// Takes one profile element out of the current strip (a discarded strip has already let
// go of it) and drops the handle's hold on it.
static void drop_profile_element(PLView **handle) {
  PLView *v = *handle;
  *handle = nullptr;
  if (!v) return;
  if (v->parent && v->parent == A.profile_panel) pl_remove(v);
  pl_release(v);
}

static PLView *keep_profile_element(PLView *v) {
  pl_retain(v);
  return ui_add(A.profile_panel, v);
}

void render_profile() {
  drop_profile_element(&g_prof_avatar);
  drop_profile_element(&g_prof_dot);
  drop_profile_element(&g_prof_name);
  drop_profile_element(&g_prof_status);

  ui_set_title(A.ring_pref_button, A.ring_pref ? "Ring: On" : "Ring: Off",
               A.ring_pref ? TH->accent : TH->muted_text, 2, 10.5);
  if (!A.profile_panel) return;

  QString name = jstr(A.me, "display_name");
  QString avatar = jstr(A.me, "avatar_url");
  QByteArray user = jstr(A.me, "username").toUtf8();

  char full[80], status[64];
  snprintf(full, sizeof full, "@%s", user.constData());
  str_copy(status, sizeof status, full);

  PLView *dot = ui_view({35, 10, 10, 10});
  ui_set_bg(dot, ONLINE_RGB, 5);
  g_prof_avatar = keep_profile_element(ui_avatar(name, avatar, 10, 12, 34));
  g_prof_dot = keep_profile_element(dot);
  g_prof_name = keep_profile_element(ui_label(name, true, TH->text, false, 13, {50, 29, 80, 18}));
  g_prof_status =
      keep_profile_element(ui_label(status, false, TH->muted_text, false, 11, {50, 12, 80, 15}));
}
