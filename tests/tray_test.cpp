// The tray icon follows the call and voice state and offers Show, Mute, Disconnect, Quit.
#include "app/app.h"
#include "core/state.h"
#include "testutil.h"
#include "ui/render.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstring>
#include <gtest/gtest.h>

namespace {

QAction *tray_action(const char *text) {
  for (QAction *a : app_tray()->contextMenu()->actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST(Tray, StateBadgeTooltipAndMenu) {
  test_reset_client();
  test_main_screen();
  app_tray_install();
  ASSERT_TRUE(app_tray());
  for (const char *name : {"Show Parlane", "Mute", "Disconnect", "Quit Parlane"})
    EXPECT_TRUE(tray_action(name)) << name;

  struct Case {
    const char *call_id;
    bool incoming;
    int64_t room;
    bool muted;
    TrayState want;
    const char *tip;
  } cases[] = {
      {"", false, 0, false, TRAY_IDLE, "Parlane"},
      {"c1", true, 0, false, TRAY_RINGING, "Parlane: incoming call"},
      {"c1", false, 0, false, TRAY_IDLE, "Parlane"},  // our own call ringing elsewhere
      {"", false, 42, false, TRAY_IN_ROOM, "Parlane: in a voice room"},
      {"", false, -7, true, TRAY_MUTED, "Parlane: muted"},
      {"c2", true, 42, false, TRAY_RINGING, "Parlane: incoming call"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tip);
    str_copy(A.call_id, sizeof A.call_id, c.call_id);
    A.call_incoming = c.incoming;
    A.voice_channel_id = c.room;
    A.muted = c.muted;
    render_call_banner();
    render_voice_bar();
    EXPECT_EQ(app_tray_state(), c.want);
    EXPECT_EQ(app_tray()->toolTip(), c.tip);
    EXPECT_EQ(tray_action("Mute")->isEnabled(), c.room != 0);
    EXPECT_EQ(tray_action("Disconnect")->isEnabled(), c.room != 0);
  }

  // In a room: Mute toggles the microphone, Disconnect leaves the room.
  A.call_id[0] = 0;
  A.voice_channel_id = 42;
  A.muted = 0;
  render_voice_bar();
  tray_action("Mute")->trigger();
  EXPECT_EQ(A.muted, 1);
  EXPECT_EQ(app_tray()->toolTip(), "Parlane: muted");
  EXPECT_TRUE(tray_action("Mute")->isChecked());
  tray_action("Disconnect")->trigger();
  EXPECT_EQ(A.voice_channel_id, 0);
  EXPECT_EQ(app_tray_state(), TRAY_IDLE);
  EXPECT_EQ(app_tray()->toolTip(), "Parlane");
  test_window_close();
}

}  // namespace
