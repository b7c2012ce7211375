// Keys seen before a native widget handles them; one key watched while it is held (push to
// talk); a button that records a key. Main thread only.
//
// A key is a Qt key code (Qt::Key_F9, Qt::Key_Control, ...) without modifiers: the watch
// follows that one physical key whatever else is held with it, and a modifier can be the
// key on its own.
#pragma once

#include <QString>

#include <functional>

class QKeyEvent;
class QWidget;

// fn sees each key press in w first; when it answers true the widget never sees the key.
// Lasts as long as w.
void pl_on_key(QWidget *w, std::function<bool(QKeyEvent *)> fn);

typedef void (*PLKeyFn)(bool held);

// The application's own key events: every key press and release of any of its windows
// passes an application-wide filter that looks for the key (auto-repeat ignored) and calls
// fn on each change, true when it goes down and false when it comes up. When the
// application loses the focus while the key is held, fn(false) is called at once, unless
// the listener below follows the key (it sees the release wherever it happens). Starting
// again replaces the key and fn; stop removes the filter.
void pl_key_watch_start(int qt_key, PLKeyFn fn);
void pl_key_watch_stop();
bool pl_key_watch_active();

// X11: the same key while any window has the focus, through XInput2 raw key events on the
// root window of its own connection to the display (null: $DISPLAY), read on the main
// thread. Only the key's own keycodes are looked at; nothing else is reported or kept.
// false when the display cannot be opened, has no XInput 2, or has no keycode for the key
// (nothing is left running then). Starting again replaces a running listener.
bool pl_global_key_start(const char *display, int qt_key, PLKeyFn fn);
void pl_global_key_stop();
bool pl_global_key_active();

// The key as the settings keep it: QKeySequence's portable text of the key alone
// ("F9", "Ctrl", "Space"); 0 for an empty or unreadable text. A text with modifiers keeps
// only its key.
int pl_key_from_text(const QString &portable);
QString pl_key_text(int qt_key);

// A push button showing a key (its native name, or "None"). Clicked, it reads "Press a
// key…" and takes the next key pressed: a modifier counts when it is released without
// another key having come; Escape or losing the focus gives up and keeps the old key.
QWidget *pl_key_button_new(int qt_key);
int pl_key_button_key(QWidget *button);
bool pl_key_button_recording(QWidget *button);
