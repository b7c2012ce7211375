// The top of the chat column: the title bar's text and "Ring Call" button, the pending
// call banner, and the voice bar's room text and switch buttons. The elements are made
// once per theme by the main screen; these only rewrite texts and visibility. Main thread.
#include "core/desktop.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include "voice/voice.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>

static const int TITLE_MAX = 160;      // bytes, NUL included
static const int VOICE_TEXT_MAX = 320;  // bytes, NUL included
static const int VOICE_TEXT_STOP = 250; // no occupant is added once the text is this long

// The voice bar's toggles: title and colour by the state of their switch.
struct VoiceToggle {
  PLView *AppState::*button;
  uint8_t AppState::*on;
  const char *off_title;
  uint32_t Theme::*off_rgb;
  const char *on_title;
  uint32_t Theme::*on_rgb;
};

static const VoiceToggle VOICE_TOGGLES[4] = {
    {&AppState::screen_button, &AppState::screen_on, "Screen", &Theme::text, "Stop Share",
     &Theme::accent},
    {&AppState::mute_button, &AppState::muted, "Mute", &Theme::text, "Unmute", &Theme::text},
    {&AppState::deafen_button, &AppState::deafened, "Deafen", &Theme::text, "Undeafen",
     &Theme::text},
    {&AppState::echo_button, &AppState::echo_loopback, "Echo Test", &Theme::text, "Stop Echo",
     &Theme::text},
};

// ---------------------------------------------------------------------------------------
// Title bar
// ---------------------------------------------------------------------------------------

void render_title() {
  // Room for the cap plus a little, so str_copy always sees a text that is too long.
  char full[TITLE_MAX + 8], title[TITLE_MAX];
  if (A.cur_dm_peer_id >= 0) {
    QByteArray name = jstr(find_user(A.cur_dm_peer_id), "display_name").toUtf8();
    snprintf(full, sizeof full, "@ %s", name.constData());
  } else {
    QJsonValue ch = find_channel(A.cur_channel_id);
    if (!ch.isUndefined()) {
      QByteArray name = jstr(ch, "name").toUtf8(), topic = jstr(ch, "topic").toUtf8();
      snprintf(full, sizeof full, "# %s%s%s", name.constData(), topic.isEmpty() ? "" : "   -   ",
               topic.constData());
    } else {
      snprintf(full, sizeof full, "Parlane");
    }
  }
  str_copy(title, sizeof title, full);
  ui_set_text(A.title_label, QString::fromUtf8(title));
  ui_set_hidden(A.ring_call_button, A.cur_dm_peer_id < 0);
}

// ---------------------------------------------------------------------------------------
// Call banner
// ---------------------------------------------------------------------------------------

void render_call_banner() {
  if (A.call_id[0]) {
    ui_set_text(A.call_label, QString::fromUtf8(A.call_text));
    ui_set_hidden(A.call_answer_button, !A.call_incoming);
    ui_set_hidden(A.call_decline_button, !A.call_incoming);
    ui_set_hidden(A.call_cancel_button, A.call_incoming);
  }
  app_relayout();
  desktop_call_changed();
}

// ---------------------------------------------------------------------------------------
// Voice bar
// ---------------------------------------------------------------------------------------

// "Voice: Lounge  |  Ann, Bob" or "DM Voice Call  |  Ann": the room and who is in it.
static void voice_text(char *out) {
  char buf[VOICE_TEXT_MAX + 8];  // cut to the real cap on a character boundary below
  const int cap = (int)sizeof buf;
  char key[24];
  snprintf(key, sizeof key, "%lld", (long long)A.voice_channel_id);
  const QJsonArray occupants = jarr(A.voice_rooms, key);

  int len;
  if (A.voice_channel_id < 0) {
    len = snprintf(buf, cap, "DM Voice Call  |  ");
  } else {
    QJsonValue ch = find_channel(A.voice_channel_id);
    QByteArray name = ch.isUndefined() ? QByteArray("Room") : jstr(ch, "name").toUtf8();
    len = snprintf(buf, cap, "Voice: %s  |  ", name.constData());
  }
  bool first = true;
  for (const QJsonValue &o : occupants) {
    if (len >= VOICE_TEXT_STOP) break;
    QByteArray name = jstr(o, "display_name").toUtf8();
    len += snprintf(buf + len, cap - len, "%s%s", first ? "" : ", ", name.constData());
    first = false;
  }
  str_copy(out, VOICE_TEXT_MAX, buf);
}

void render_voice_bar() {
  if (A.voice_channel_id != 0) {
    char text[VOICE_TEXT_MAX];
    voice_text(text);
    ui_set_text(A.voice_label, QString::fromUtf8(text));
  }
  render_voice_meter();
  for (const VoiceToggle &t : VOICE_TOGGLES) {
    bool on = A.*t.on;
    ui_set_title(A.*t.button, on ? t.on_title : t.off_title, TH->*(on ? t.on_rgb : t.off_rgb), 2,
                 12);
  }
  app_relayout();
  desktop_voice_changed();
}

// ---------------------------------------------------------------------------------------
// Microphone level meter
// ---------------------------------------------------------------------------------------

static QTimer *g_meter_timer;  // main thread; runs while the engine does

// The level in decibels from -60 (empty) to 0 (full), shown in the accent colour, or in the
// muted text colour while muted.
void render_voice_meter() {
  const bool live = A.voice_channel_id != 0 && voice_running();
  const float level = live ? voice_input_level() : 0.f;
  const double db = level > 0 ? 20.0 * std::log10((double)level) : -60.0;
  const double part = std::clamp((db + 60.0) / 60.0, 0.0, 1.0);
  ui_set_hidden(A.voice_meter, !live);
  const uint32_t rgb = A.muted ? TH->muted_text : TH->accent;
  if (A.voice_meter_fill && A.voice_meter_fill->bg_rgb != rgb) ui_set_bg(A.voice_meter_fill, rgb, 1.5);
  ui_set_frame(A.voice_meter_fill, {0, 0, std::round(part * VOICE_METER_W), 3});
  if (live && !g_meter_timer) {
    g_meter_timer = new QTimer(qApp);
    g_meter_timer->setInterval(50);
    QObject::connect(g_meter_timer, &QTimer::timeout, render_voice_meter);
  }
  if (g_meter_timer && live != g_meter_timer->isActive()) {
    if (live) g_meter_timer->start();
    else g_meter_timer->stop();
  }
}
