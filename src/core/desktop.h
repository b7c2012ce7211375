// What the desktop side of the program follows: the tray icon and the notifications. Their
// decisions live at the top of the program (app/), which fills these in when it builds the
// window; the panels and the session call them here and never name the top. Before a window
// exists (some tests) they are empty and the calls do nothing. Main thread.
#pragma once

class QJsonValue;

struct DesktopFollow {
  void (*call_changed)();                  // the call banner was drawn: ringing, settled
  void (*voice_changed)();                 // the voice bar was drawn: room, mute
  void (*message)(const QJsonValue &m);    // a live message arrived
  void (*seen)();                          // the open conversation is in front
  void (*signed_out)();                    // every notice of the session goes
  void (*link_changed)();                  // what the connection bar says changed
  void (*unread_changed)();                // the unread counts changed
};
extern DesktopFollow g_desktop;  // main thread

inline void desktop_call_changed() { if (g_desktop.call_changed) g_desktop.call_changed(); }
inline void desktop_voice_changed() { if (g_desktop.voice_changed) g_desktop.voice_changed(); }
inline void desktop_message(const QJsonValue &m) { if (g_desktop.message) g_desktop.message(m); }
inline void desktop_seen() { if (g_desktop.seen) g_desktop.seen(); }
inline void desktop_unread_changed() { if (g_desktop.unread_changed) g_desktop.unread_changed(); }
inline void desktop_signed_out() { if (g_desktop.signed_out) g_desktop.signed_out(); }
inline void desktop_link_changed() { if (g_desktop.link_changed) g_desktop.link_changed(); }
