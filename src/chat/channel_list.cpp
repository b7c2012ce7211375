// The left column: the selected server's name and "+ Invite" in the header, then one list
// with the text channels, the voice channels with the people in each room, and the
// direct-message partners. Rebuilt from nothing on every call. Main thread.
#include "chat/unread.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "platform/view.h"

#include <algorithm>
#include <cstdio>

static const uint32_t ONLINE_RGB = 0x40c057;
static const uint32_t OFFLINE_RGB = 0x6b7280;
static const int PARTICIPANT_LINE_MAX = 112;  // bytes, NUL included

static PLView *caption(const char *text, double y) {
  return ui_add(A.left_list, ui_label(text, true, TH->muted_text, false, 10.5, {14, y, 204, 15}));
}

static void highlight(double y, double h) {
  PLView *v = ui_add(A.left_list, ui_view({8, y, 215, h}));
  ui_set_bg(v, TH->raised_bg, 6);
}

// The invisible button over a whole row; its tag is the id the row stands for.
static void row_button(const char *action, int64_t tag, double y, double h) {
  ui_add(A.left_list, ui_button(QString(), A.controller, action, tag, TH->text, UI_NO_BG, 13,
                                {8, y, 215, h}, 0));
}

// A count in a small round box: the unread count in the row's colours, mentions ("@2") in
// the accent colour. Placed leftwards from right; returns its left edge.
static double badge(const QString &text, bool accent, double right, double y) {
  const double w = 10 + 7 * text.size();
  PLView *box = ui_add(A.left_list, ui_view({right - w, y, w, 16}));
  ui_set_bg(box, accent ? TH->accent : TH->muted_text, 8);
  PLView *label = ui_add(A.left_list, ui_label(text, true, accent ? TH->accent_text : TH->panel_bg,
                                               false, 10, {right - w, y, w, 16}));
  label->align = 2;
  return right - w - 4;
}

static QString count_text(int n) { return n > 99 ? QStringLiteral("99+") : QString::number(n); }

// The marks at a row's right end: a pencil when the conversation holds a draft, then the
// mention and unread badges. Returns the left edge of what they took (220 when none).
static double row_marks(int64_t conv, const UnreadCount &u, double y, double h) {
  double right = 220;
  const double by = y + (h - 16) / 2;
  if (u.count > 0) right = badge(count_text(u.count), false, right, by);
  if (u.mentions > 0) right = badge("@" + count_text(u.mentions), true, right, by);
  if (draft_has(conv)) {
    ui_add(A.left_list, ui_label(QStringLiteral("\u270E"), false, TH->muted_text, false, 12,
                                 {right - 16, y + (h - 18) / 2, 16, 18}));
    right -= 18;
  }
  return right;
}

static bool text_is(const QJsonValue &obj, const char *key, const char *want) {
  QJsonValue v = dict_get(obj, key);
  return v.isString() && v.toString() == QLatin1StringView(want);
}

// One person in a voice room: "name [SCREEN] [CAM] (muted)", the markers as they apply.
static double add_participant(const QJsonValue &p, double y) {
  QString name = jstr(p, "display_name");
  QByteArray name8 = name.toUtf8();
  char full[PARTICIPANT_LINE_MAX + 32], line[PARTICIPANT_LINE_MAX];
  snprintf(full, sizeof full, "%s%s%s%s", name8.constData(),
           jbool(p, "screen_on") ? " [SCREEN]" : "", jbool(p, "video_on") ? " [CAM]" : "",
           jbool(p, "muted") ? " (muted)" : "");
  str_copy(line, sizeof line, full);

  const int64_t user_id = jint(p, "user_id", 0);
  QString avatar = jstr(find_user(user_id), "avatar_url");
  PLView *face = ui_add(A.left_list, ui_avatar(name, avatar, 26, y + 2, 20));
  bool speaking = jbool(p, "speaking");
  PLView *label = ui_add(A.left_list, ui_label(line, speaking, speaking ? TH->accent : TH->text,
                                               false, 12.5, {52, y + 3, 170, 18}));
  // A right-click on someone else's avatar or name opens their volume.
  if (user_id > 0 && user_id != jint(A.me, "id", -1)) {
    ui_set_menu(face, "onPeerVolume:", user_id);
    ui_set_menu(label, "onPeerVolume:", user_id);
  }
  return y + 24;
}

static UiBand g_left_band;  // main thread: the direct-message rows that exist

void left_scrolled() {
  if (ui_scroll_left_band(A.left_scroll, g_left_band)) render_left();
}

void render_left() {
  render_rail();
  draft_hook();  // a rebuilt window has a new composer

  QJsonValue server = find_server(A.cur_server_id);
  ui_set_text(A.left_title, server.isUndefined() ? QStringLiteral("Parlane") : jstr(server, "name"));
  bool may_invite = jbool(A.snapshot, "is_site_owner") || text_is(server, "my_role", "OWNER");
  ui_set_hidden(A.invite_button, !may_invite);

  if (!A.left_list) return;  // rows made without a list would belong to nobody
  ui_clear(A.left_list);
  caption("TEXT CHANNELS", 10);

  QJsonValue channels = dict_get(server, "channels");
  const QJsonArray list = channels.toArray();
  double v = 40;
  if (!channels.isUndefined()) {
    double y = 30;
    bool dm_mode = A.cur_dm_peer_id >= 0;
    for (const QJsonValue &ch : list) {
      if (!text_is(ch, "kind", "TEXT")) continue;
      int64_t id = jint(ch, "id", 0);
      bool selected = !dm_mode && id == A.cur_channel_id;
      const UnreadCount u = unread_of(conv_channel(id));
      const bool strong = selected || u.count > 0;
      if (selected) highlight(y, 28);
      ui_add(A.left_list, ui_label("#", true, selected ? TH->accent : TH->muted_text, false, 14,
                                   {18, y + 5, 16, 18}));
      const double marks = row_marks(conv_channel(id), u, y, 28);
      ui_add(A.left_list, ui_label(jstr(ch, "name"), strong, strong ? TH->text : TH->muted_text,
                                   false, 13.5, {34, y + 5, std::min(184.0, marks - 34), 18}));
      row_button("onChannel:", id, y, 28);
      y += 30;
    }
    v = y + 10;
  }

  caption("VOICE CHANNELS", v);
  double y = v + 20;
  if (!channels.isUndefined()) {
    for (const QJsonValue &ch : list) {
      if (!text_is(ch, "kind", "VOICE")) continue;
      int64_t id = jint(ch, "id", 0);
      bool in_room = id == A.voice_channel_id;
      if (in_room) highlight(y, 28);
      ui_add(A.left_list, ui_label("~", true, in_room ? TH->accent : TH->muted_text, false, 15,
                                   {18, y + 4, 16, 18}));
      ui_add(A.left_list, ui_label(jstr(ch, "name"), in_room, in_room ? TH->accent : TH->muted_text,
                                   false, 13.5, {34, y + 5, 184, 18}));
      row_button("onVoiceChannel:", id, y, 28);
      y += 30;

      char key[24];
      snprintf(key, sizeof key, "%lld", (long long)id);
      const QJsonArray occupants = jarr(A.voice_rooms, key);
      for (const QJsonValue &p : occupants) y = add_participant(p, y);
    }
  }

  caption("DIRECT MESSAGES", y + 10);
  y += 30;
  // A big site lists thousands of people: only the rows near what can be seen are built
  // (a screenful either side), the others only take their height.
  g_left_band = ui_scroll_band(A.left_scroll);
  int64_t my_id = jint(A.me, "id", -1);
  const QJsonArray users = jarr(A.snapshot, "users");
  for (const QJsonValue &u : users) {
    int64_t id = jint(u, "id", 0);
    if (id == my_id || jbool(u, "is_bot")) continue;
    if (!ui_band_holds(g_left_band, y, 34)) {
      y += 34;
      continue;
    }
    bool selected = id == A.cur_dm_peer_id;
    QString name = jstr(u, "display_name");
    const UnreadCount unread = unread_of(conv_dm(id));
    const bool strong = selected || unread.count > 0;
    if (selected) highlight(y, 32);
    ui_add(A.left_list, ui_avatar(name, jstr(u, "avatar_url"), 16, y + 4, 24));
    PLView *dot = ui_add(A.left_list, ui_view({33, y + 20, 8, 8}));
    ui_set_bg(dot, is_online(id) ? ONLINE_RGB : OFFLINE_RGB, 4);
    const double marks = row_marks(conv_dm(id), unread, y, 32);
    ui_add(A.left_list, ui_label(name, strong, strong ? TH->text : TH->muted_text, false, 13.5,
                                 {48, y + 7, std::min(172.0, marks - 48), 18}));
    row_button("onDM:", id, y, 32);
    y += 34;
  }

  double visible = A.left_scroll ? ui_frame(A.left_scroll).h : 0;
  ui_set_frame(A.left_list, {0, 0, 231, std::max(y + 10, visible)});
  g_left_band.building = false;
}
