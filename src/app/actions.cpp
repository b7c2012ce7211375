// The 49 actions and their handlers, and the in-window menu bar. Main thread.
#include "app/actions.h"
#include "app/app.h"
#include "core/json.h"
#include "core/state.h"
#include "admin/admin.h"
#include "chat/chat.h"
#include "chat/outbox.h"
#include "dialogs/dialogs.h"
#include "emoji/emoji.h"
#include "net/ws.h"
#include "session/session.h"
#include "ui/theme.h"
#include "voice/controls.h"
#include "voice/rooms.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include "platform/view.h"
#include <QJsonObject>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextEdit>
#include <QWidget>

// Routes what the user clicks or picks. A control or menu item carries an action name and an
// integer tag; app_dispatch finds the name in ACTIONS and calls its handler, which hands the tag,
// a fixed argument or a value from the shared state A to the chat, voice, emoji, dialog or admin
// code. The handlers share one signature so that they fit the table. The menu bar uses that route
// for items with an action name and connects a lambda to the others. Edit commands bypass the
// table and act on whichever widget has the focus when they are triggered.
void app_change_theme(int index);

// ---------------------------------------------------------------------------------------
// [SECTION] Handlers
// ---------------------------------------------------------------------------------------

static void a_login(int64_t) { app_do_auth(false); }
// Takes the same path as a_login; the flag alone tells app_do_auth which of the two is wanted.
static void a_register(int64_t) { app_do_auth(true); }
static void a_channel(int64_t tag) { app_select_channel(tag); }
static void a_voice(int64_t tag) { app_voice_join(tag); }
static void a_dm(int64_t tag) { app_select_dm(tag); }
// The number selects the switch: 0 mute, 1 deafen, 2 echo, 3 screen share. The tray's Mute item
// also passes 0, so renumbering has to include it.
static void a_mute(int64_t) { app_voice_toggle(0); }
static void a_deafen(int64_t) { app_voice_toggle(1); }
static void a_echo(int64_t) { app_voice_toggle(2); }
static void a_screen_share(int64_t) { app_voice_toggle(3); }
static void a_disconnect(int64_t) { app_voice_leave(); }
static void a_logout(int64_t) { app_logout(); }
// Ignores a tag that is no server id and the server already shown. With cur_server_id 7, tags 0
// and 7 do nothing and 9 selects server 9. At start-up cur_server_id is -1, so any positive id
// passes.
static void a_server_popup(int64_t tag) {
  if (tag > 0 && tag != A.cur_server_id) app_select_server(tag);
}
static void a_server_rail(int64_t tag) {
  if (tag > 0 && tag != A.cur_server_id) app_select_server(tag);
}
static void a_server_add_menu(int64_t) { app_server_add_menu(); }
static void a_send(int64_t) { app_send(); }
static void a_attach(int64_t) { app_attach(); }
static void a_cancel_upload(int64_t tag) { app_cancel_upload(tag); }
static void a_retry_pending(int64_t tag) { outbox_retry(tag); }
static void a_delete_pending(int64_t tag) { outbox_delete(tag); }
static void a_avatar(int64_t) { app_avatar(); }
static void a_create_server(int64_t) { app_create_server(); }
static void a_join_server(int64_t) { app_join_server(); }
static void a_invite(int64_t) { app_invite(); }
// The tag is an index into THEMES, the same number the Themes menu puts on its items.
static void a_theme(int64_t tag) { app_change_theme((int)tag); }
static void a_theme_menu(int64_t tag) { app_change_theme((int)tag); }
// Sends the request over the WebSocket and changes nothing locally. The cast matters where int64_t
// is long: QJsonValue has no constructor for long, and the conversion would be ambiguous.
static void a_delete(int64_t tag) {
  QJsonObject o;
  dstr(&o, "type", "chat_delete");
  o.insert("message_id", (qint64)tag);
  net_ws_send_json(o);
}
static void a_emoji(int64_t) { app_emoji_toggle_picker(); }
static void a_emoji_pick(int64_t tag) { app_emoji_pick(tag); }
static void a_emoji_filter(int64_t) { app_emoji_filter(); }
static void a_emoji_upload(int64_t) { app_emoji_upload(); }
static void a_emoji_remove_bg(int64_t) { app_emoji_remove_bg(); }
static void a_open_attachment(int64_t tag) { app_open_attachment(tag); }
static void a_prefs(int64_t) { app_prefs(); }
static void a_toggle_ring_pref(int64_t) { app_toggle_ring_pref(); }
// Rings the peer of the open conversation, taken from A, whereas a_ring_user rings the user its
// tag names.
static void a_ring_dm(int64_t) { app_ring_user(A.cur_dm_peer_id); }
static void a_ring_user(int64_t tag) { app_ring_user(tag); }
static void a_call_accept(int64_t) { app_call_respond("accept"); }
static void a_call_decline(int64_t) { app_call_respond("decline"); }
static void a_call_cancel(int64_t) { app_call_respond("cancel"); }
static void a_peer_volume(int64_t tag) { app_peer_volume_menu(tag); }
static void a_change_password(int64_t) { app_change_password(); }
// The same ownership test is repeated in app_admin_open, so the console stays shut for others even
// when that is called directly.
static void a_admin(int64_t) {
  if (jbool(A.snapshot, "is_site_owner")) app_admin_open();
}
// In the admin handlers the tag is the row's user or server id, and the text travels as "action"
// in the POST body.
static void a_adm_ban(int64_t tag) { admin_user_post(tag, "ban"); }
static void a_adm_unban(int64_t tag) { admin_user_post(tag, "unban"); }
static void a_adm_logout(int64_t tag) { admin_user_post(tag, "logout_sessions"); }
static void a_adm_reset(int64_t tag) { admin_user_post(tag, "reset_password"); }
// The exact word "delete" is also what makes admin_user_post and admin_srv_post ask for
// confirmation first.
static void a_adm_del_u(int64_t tag) { admin_user_post(tag, "delete"); }
static void a_adm_join_s(int64_t tag) { admin_srv_post(tag, "join_owner"); }
static void a_adm_del_s(int64_t tag) { admin_srv_post(tag, "delete"); }

// Names must match the controls' strings to the letter, colon included. A new row needs the 49
// raised here and in actions.h: too many rows do not compile, while an unfilled one would have a
// null name, which matches no action.
const Action ACTIONS[49] = {
    {"onLogin:", a_login},
    {"onRegister:", a_register},
    {"onChannel:", a_channel},
    {"onVoiceChannel:", a_voice},
    {"onDM:", a_dm},
    {"onMute:", a_mute},
    {"onDeafen:", a_deafen},
    {"onEcho:", a_echo},
    {"onScreenShare:", a_screen_share},
    {"onDisconnect:", a_disconnect},
    {"onLogout:", a_logout},
    {"onServerPopup:", a_server_popup},
    {"onServerRail:", a_server_rail},
    {"onServerAddMenu:", a_server_add_menu},
    {"onSend:", a_send},
    {"onAttach:", a_attach},
    {"onCancelUpload:", a_cancel_upload},
    {"onRetryPending:", a_retry_pending},
    {"onDeletePending:", a_delete_pending},
    {"onAvatar:", a_avatar},
    {"onCreateServer:", a_create_server},
    {"onJoinServer:", a_join_server},
    {"onInvite:", a_invite},
    {"onTheme:", a_theme},
    {"onThemeMenu:", a_theme_menu},
    {"onDeleteMsg:", a_delete},
    {"onEmoji:", a_emoji},
    {"onEmojiPick:", a_emoji_pick},
    {"onEmojiFilter:", a_emoji_filter},
    {"onEmojiUpload:", a_emoji_upload},
    {"onEmojiRemoveBg:", a_emoji_remove_bg},
    {"onOpenAttachment:", a_open_attachment},
    {"onPrefs:", a_prefs},
    {"onToggleRingPref:", a_toggle_ring_pref},
    {"onRingDM:", a_ring_dm},
    {"onRingUser:", a_ring_user},
    {"onCallAccept:", a_call_accept},
    {"onCallDecline:", a_call_decline},
    {"onCallCancel:", a_call_cancel},
    {"onPeerVolume:", a_peer_volume},
    {"onChangePassword:", a_change_password},
    {"onAdmin:", a_admin},
    {"onAdmBan:", a_adm_ban},
    {"onAdmUnban:", a_adm_unban},
    {"onAdmLogout:", a_adm_logout},
    {"onAdmReset:", a_adm_reset},
    {"onAdmDelU:", a_adm_del_u},
    {"onAdmJoinS:", a_adm_join_s},
    {"onAdmDelS:", a_adm_del_s},
};

// True means that a row was found and its handler has returned, not that anything changed:
// "onServerRail:" with tag 0 still gives true.
bool app_dispatch(const char *action, int64_t tag) {
  if (!action) return false;
  for (const Action &a : ACTIONS)
    if (qstrcmp(a.name, action) == 0) {
      a.handler(tag);
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Menu bar
// ---------------------------------------------------------------------------------------

// Edit commands go to the focused text widget, as the first responder would.
enum EditCmd { EDIT_UNDO, EDIT_CUT, EDIT_COPY, EDIT_PASTE, EDIT_SELECT_ALL };

// The command on a native text editor of any kind (each has the same five slots).
template <typename Edit>
static void edit_run(Edit *e, EditCmd cmd) {
  // The editor classes have no common base that declares these slots, so the template resolves the
  // calls for each type at compile time.
  switch (cmd) {
  case EDIT_UNDO: e->undo(); break;
  case EDIT_CUT: e->cut(); break;
  case EDIT_COPY: e->copy(); break;
  case EDIT_PASTE: e->paste(); break;
  case EDIT_SELECT_ALL: e->selectAll(); break;
  }
}

// The image check comes last in the condition, so app_paste_image runs only for a paste into the
// composer. When it returns false, the ordinary text paste below goes ahead.
static void edit_command(EditCmd cmd) {
  QWidget *w = QApplication::focusWidget();
  // A picture pasted into the composer asks to be sent.
  if (cmd == EDIT_PASTE && A.composer_field && w && w == A.composer_field->native.data() &&
      app_paste_image())
    return;
  // qobject_cast gives null for a null or different widget, so with no editor focused the chain
  // reaches its last branch. There only Copy has an effect, on text selected outside the editors.
  if (auto *le = qobject_cast<QLineEdit *>(w)) edit_run(le, cmd);
  else if (auto *te = qobject_cast<QTextEdit *>(w)) edit_run(te, cmd);
  else if (auto *pe = qobject_cast<QPlainTextEdit *>(w)) edit_run(pe, cmd);
  else if (cmd == EDIT_COPY && !pl_selected_text().isEmpty())
    QApplication::clipboard()->setText(pl_selected_text());
}

QMenu *make_menu(QMenuBar *bar, const QString &title) { return bar->addMenu(title); }

// Returns the item so that a caller passing a null action can connect its own slot.
QAction *menu_item(QMenu *menu, const QString &title, const char *action, const char *key,
                   int64_t tag) {
  QAction *item = menu->addAction(title);
  // The key is given without its modifier: "z" becomes Ctrl+Z and "," becomes Ctrl+,.
  if (key && *key) item->setShortcut(QKeySequence(QString("Ctrl+") + QString(key).toUpper()));
  // The lambda keeps the pointer, not a copy of the text, so action must outlive the item, as
  // string literals do.
  if (action)
    QObject::connect(item, &QAction::triggered, item, [action, tag] { app_dispatch(action, tag); });
  return item;
}

// Falls back to the main window when none of the application's windows is active. The result can
// still be null, hence the checks in Minimize and Close.
static QWidget *top_window() {
  QWidget *w = QApplication::activeWindow();
  return w ? w : A.window;
}

// Runs before app_build_window has set A.window, so the lambdas must read it when triggered, not
// capture it here.
QMenuBar *app_build_menu() {
  auto *bar = new QMenuBar();
  QMenu *app = make_menu(bar, "Parlane");
  QObject::connect(menu_item(app, "About Parlane", nullptr, nullptr, 0), &QAction::triggered,
                   [] {
                     QMessageBox::about(top_window(), "About Parlane",
                                        "Parlane\nInvite-only chat and voice.");
                   });
  app->addSeparator();
  menu_item(app, "Preferences...", "onPrefs:", ",", 0);
  menu_item(app, "Change Password...", "onChangePassword:", nullptr, 0);
  QMenu *themes = app->addMenu("Themes");
  // The loop index becomes the tag, so the third entry sends 2 and app_change_theme receives 2.
  for (int i = 0; i < 5; i++) menu_item(themes, THEMES[i].name, "onThemeMenu:", nullptr, i);
  app->addSeparator();
  QObject::connect(menu_item(app, "Hide Parlane", nullptr, "h", 0), &QAction::triggered,
                   [] { if (A.window) A.window->hide(); });
  // Goes through app_quit rather than quitting Qt directly, so a keyring write under way gets time
  // to finish.
  QObject::connect(menu_item(app, "Quit Parlane", nullptr, "q", 0), &QAction::triggered,
                   [] { app_quit(); });

  QMenu *edit = make_menu(bar, "Edit");
  QObject::connect(menu_item(edit, "Undo", nullptr, "z", 0), &QAction::triggered,
                   [] { edit_command(EDIT_UNDO); });
  edit->addSeparator();
  QObject::connect(menu_item(edit, "Cut", nullptr, "x", 0), &QAction::triggered,
                   [] { edit_command(EDIT_CUT); });
  QObject::connect(menu_item(edit, "Copy", nullptr, "c", 0), &QAction::triggered,
                   [] { edit_command(EDIT_COPY); });
  QObject::connect(menu_item(edit, "Paste", nullptr, "v", 0), &QAction::triggered,
                   [] { edit_command(EDIT_PASTE); });
  QObject::connect(menu_item(edit, "Select All", nullptr, "a", 0), &QAction::triggered,
                   [] { edit_command(EDIT_SELECT_ALL); });
  edit->addSeparator();
  QObject::connect(menu_item(edit, "Find Messages...", nullptr, "f", 0), &QAction::triggered,
                   [] { app_search_open(); });

  QMenu *win = make_menu(bar, "Window");
  QAction *go = menu_item(win, "Go to Conversation...", nullptr, "k", 0);
  // setShortcuts replaces the list, so the Ctrl+K set by menu_item has to be named again beside
  // Ctrl+T.
  go->setShortcuts({QKeySequence("Ctrl+K"), QKeySequence("Ctrl+T")});
  QObject::connect(go, &QAction::triggered, [] { app_quick_switcher(); });
  win->addSeparator();
  QObject::connect(menu_item(win, "Minimize", nullptr, "m", 0), &QAction::triggered,
                   [] { if (QWidget *w = top_window()) w->showMinimized(); });
  // Closes the active window, which may be the admin console. For the main window, w_should_close
  // hides it instead while the user is in a voice room.
  QObject::connect(menu_item(win, "Close", nullptr, "w", 0), &QAction::triggered,
                   [] { if (QWidget *w = top_window()) w->close(); });
  return bar;
}
