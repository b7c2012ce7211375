// The member list of the selected server: who is online, then who is offline, each under
// a heading with its size; rows with avatar, presence dot, name, role and status, and for
// other people "Ring" and "DM". Rebuilt from nothing on every call. Main thread.
#include "core/json.h"
#include "core/state.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <algorithm>
#include <cstdio>

static const uint32_t ONLINE_RGB = 0x40c057;
static const uint32_t OFFLINE_RGB = 0x6b7280;
static const int HEADING_MAX = 48;      // bytes, NUL included
static const int SECOND_LINE_MAX = 96;  // bytes, NUL included

// ---------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------

// "OWNER - away", "OWNER", "away" or nothing: the role unless ordinary, then the status.
static void second_line(const QJsonValue &member, char *out) {
  QByteArray role = jstr(member, "role").toUtf8(), status = jstr(member, "status_text").toUtf8();
  bool ordinary = role == "MEMBER";
  char full[SECOND_LINE_MAX + 8];
  snprintf(full, sizeof full, "%s%s%s", ordinary ? "" : role.constData(),
           !ordinary && !status.isEmpty() ? " - " : "", status.constData());
  str_copy(out, SECOND_LINE_MAX, full);
}

static void add_row(const QJsonValue &member, const QJsonValue &user, int64_t id, bool online,
                    int64_t my_id, double y) {
  QString name, avatar;
  if (!user.isUndefined()) {
    name = jstr(user, "display_name");
    avatar = jstr(user, "avatar_url");
  } else {
    name = jstr(member, "display_name");
  }
  ui_add(A.members_list, ui_avatar(name, avatar, 12, y + 4, 32));
  PLView *dot = ui_add(A.members_list, ui_view({34, y + 28, 10, 10}));
  ui_set_bg(dot, online ? ONLINE_RGB : OFFLINE_RGB, 5);

  char line[SECOND_LINE_MAX];
  second_line(member, line);
  bool own = id == my_id;
  double width = own ? 166 : 88;
  ui_add(A.members_list, ui_label(name, true, online ? TH->text : TH->muted_text, false, 13,
                                  {50, line[0] ? y + 4 : y + 11, width, 18}));
  if (line[0])
    ui_add(A.members_list,
           ui_label(line, false, TH->muted_text, false, 10.5, {50, y + 21, width, 14}));

  if (!own && !jbool(member, "is_bot")) {
    PLView *ring = ui_add(A.members_list, ui_button("Ring", A.controller, "onRingUser:", id,
                                                    TH->accent, TH->raised_bg, 11,
                                                    {140, y + 8, 40, 24}, 2));
    ui_set_border(ring, TH->accent, 1);
    ui_add(A.members_list, ui_button("DM", A.controller, "onDM:", id, TH->text, TH->raised_bg, 11,
                                     {184, y + 8, 38, 24}, 2));
  }
}

// ---------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------

// Only the rows near what can be seen are built; the others only take their height.
static UiBand g_members_band;  // main thread: the rows that exist

void members_scrolled() {
  if (ui_scroll_left_band(A.members_scroll, g_members_band)) render_members();
}

void render_members() {
  if (!A.members_list) return;  // rows made without a list would belong to nobody
  ui_clear(A.members_list);
  g_members_band = ui_scroll_band(A.members_scroll);
  const QJsonArray members = jarr(find_server(A.cur_server_id), "members");
  int64_t my_id = jint(A.me, "id", -1);

  double y = 10;
  for (bool online : {true, false}) {
    int count = 0;
    for (const QJsonValue &m : members) {
      int64_t id = jint(m, "id", 0);
      if (is_online(id) == online) count++;
    }
    char heading[HEADING_MAX];
    snprintf(heading, sizeof heading, "%s - %d", online ? "ONLINE" : "OFFLINE", count);
    ui_add(A.members_list,
           ui_label(heading, true, TH->muted_text, false, 10.5, {14, y, 204, 15}));
    y += 20;
    for (const QJsonValue &m : members) {
      int64_t id = jint(m, "id", 0);
      if (is_online(id) != online) continue;
      if (ui_band_holds(g_members_band, y, 42))
        add_row(m, find_user(id), id, online, my_id, y);
      y += 42;
    }
    y += 8;
  }

  double visible = A.members_scroll ? ui_frame(A.members_scroll).h : 0;
  ui_set_frame(A.members_list, {0, 0, 231, std::max(y, visible)});
  g_members_band.building = false;
}
