// The one client state record. Owned by the main thread: network code hands its
// results to the main thread before anything here is read or written.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdint>

struct PLView;     // an element of the view tree (src/platform/view.h)
class QWidget;

constexpr int ONLINE_MAX = 1024;
constexpr int CALL_ID_MAX = 48;     // bytes, NUL included
constexpr int CALL_TEXT_MAX = 240;  // bytes, NUL included

struct AppState {
  QWidget *window;
  void *controller;  // the dispatch table stands in for a controller object; unused

  // Window-element handles (non-owning; the view tree owns the elements).
  PLView *main_view, *login_view, *rail_panel, *rail_scroll, *rail_list, *left_panel,
      *chat_panel, *left_header, *left_title, *invite_button, *left_scroll, *left_list,
      *members_panel, *members_scroll, *members_list, *members_title, *profile_panel,
      *ring_pref_button, *prefs_button, *title_bar, *title_label, *ring_call_button,
      *call_banner, *call_label, *call_answer_button, *call_decline_button,
      *call_cancel_button, *voice_bar, *voice_label, *screen_button, *mute_button,
      *deafen_button, *echo_button, *disconnect_button, *chat_scroll, *chat_list,
      *composer_bar, *composer_box, *composer_field, *attach_button, *send_button,
      *login_card, *login_title, *login_subtitle, *server_field, *username_field,
      *password_field, *invite_field, *login_message, *sign_in_button, *register_button,
      *emoji_button, *voice_meter, *voice_meter_fill;

  // State fields.
  QJsonValue emojis{QJsonValue::Undefined};      // custom emoji list (array) or undefined
  QJsonValue snapshot{QJsonValue::Undefined};    // last bootstrap reply (object) or undefined
  QJsonValue me{QJsonValue::Undefined};          // snapshot["user"] or undefined; cleared with snapshot
  QJsonArray messages;    // transcript of the open conversation, oldest first
  QJsonValue voice_rooms{QJsonValue::Undefined}; // room id text -> participant array, or undefined
  int64_t cur_server_id;
  int64_t cur_channel_id;
  int64_t cur_dm_peer_id;
  int64_t cur_dm_thread_id;
  int64_t voice_channel_id;
  int64_t online_ids[ONLINE_MAX];
  int32_t online_count;
  uint8_t muted, deafened, echo_loopback, screen_on, signed_in, ring_pref;
  char call_id[CALL_ID_MAX];
  uint8_t call_incoming;
  int64_t call_channel_id;
  int64_t call_peer_id;
  int64_t call_server_id;
  char call_text[CALL_TEXT_MAX];
};

extern AppState A;          // main thread
extern int32_t g_chime_gen; // main thread: generation of the ring chime

// Puts the record back to its zero state (program start; tests).
void app_state_reset();

// Copies text into a fixed buffer of cap bytes, cut on a UTF-8 character boundary.
void str_copy(char *dst, int cap, const char *src);
