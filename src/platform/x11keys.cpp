// The push-to-talk key while other windows have the focus, on X11: XInput2 raw key events
// selected on the root window of a connection of our own, so no grab is taken, no other
// client's input is changed, and neither root rights nor /dev/input are needed. The
// connection's socket is watched on the main thread; its events are read there, and only
// the key's keycodes are looked at (a raw event carries the keycode alone, no text). Main
// thread only.
#include "platform/keys.h"

#include <QKeySequence>
#include <QSocketNotifier>

// Xlib's headers define names Qt uses (None, Bool, KeyPress, ...): they come last, and
// nothing of Qt's that needs those names is used below them.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace {

struct GlobalKey {
  Display *dpy = nullptr;
  int xi_opcode = 0;
  KeyCode codes[2] = {0, 0};  // the key's keycodes (left and right for a modifier)
  PLKeyFn fn = nullptr;
  bool held = false;
  QSocketNotifier *notifier = nullptr;
};

GlobalKey *g_key;  // main thread; set while a listener runs

// The keysyms a Qt key stands for; 0 where there is none. A modifier stands for both of
// its keys, left and right.
void keysyms_for(int key, KeySym out[2]) {
  out[0] = out[1] = 0;
  if (key >= 0x20 && key <= 0xff) {  // Latin-1: Qt's codes are the keysyms (letters upper case)
    out[0] = (key >= 'A' && key <= 'Z') ? (KeySym)(key + 0x20) : (KeySym)key;
    return;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    out[0] = XK_F1 + (key - Qt::Key_F1);
    return;
  }
  static const struct {
    int qt;
    KeySym a, b;
  } TABLE[] = {
      {Qt::Key_Escape, XK_Escape, 0},       {Qt::Key_Tab, XK_Tab, 0},
      {Qt::Key_Backspace, XK_BackSpace, 0}, {Qt::Key_Return, XK_Return, 0},
      {Qt::Key_Enter, XK_KP_Enter, 0},      {Qt::Key_Insert, XK_Insert, 0},
      {Qt::Key_Delete, XK_Delete, 0},       {Qt::Key_Pause, XK_Pause, 0},
      {Qt::Key_Print, XK_Print, 0},         {Qt::Key_SysReq, XK_Sys_Req, 0},
      {Qt::Key_Home, XK_Home, 0},           {Qt::Key_End, XK_End, 0},
      {Qt::Key_Left, XK_Left, 0},           {Qt::Key_Up, XK_Up, 0},
      {Qt::Key_Right, XK_Right, 0},         {Qt::Key_Down, XK_Down, 0},
      {Qt::Key_PageUp, XK_Prior, 0},        {Qt::Key_PageDown, XK_Next, 0},
      {Qt::Key_Shift, XK_Shift_L, XK_Shift_R},
      {Qt::Key_Control, XK_Control_L, XK_Control_R},
      {Qt::Key_Meta, XK_Meta_L, XK_Meta_R},
      {Qt::Key_Alt, XK_Alt_L, XK_Alt_R},
      {Qt::Key_AltGr, XK_ISO_Level3_Shift, 0},
      {Qt::Key_CapsLock, XK_Caps_Lock, 0},  {Qt::Key_NumLock, XK_Num_Lock, 0},
      {Qt::Key_ScrollLock, XK_Scroll_Lock, 0},
      {Qt::Key_Super_L, XK_Super_L, 0},     {Qt::Key_Super_R, XK_Super_R, 0},
      {Qt::Key_Hyper_L, XK_Hyper_L, 0},     {Qt::Key_Hyper_R, XK_Hyper_R, 0},
      {Qt::Key_Menu, XK_Menu, 0},           {Qt::Key_Help, XK_Help, 0},
  };
  for (const auto &row : TABLE)
    if (row.qt == key) {
      out[0] = row.a;
      out[1] = row.b;
      return;
    }
  // Anything else by its name, which X mostly shares ("Launch0" will not match; fine).
  const QByteArray name = QKeySequence(key).toString(QKeySequence::PortableText).toLatin1();
  if (!name.isEmpty()) out[0] = XStringToKeysym(name.constData());
  if (out[0] == NoSymbol) out[0] = 0;
}

void close_key(GlobalKey *k) {
  delete k->notifier;
  if (k->dpy) XCloseDisplay(k->dpy);
  delete k;
}

void report(bool down) {
  if (!g_key || down == g_key->held) return;
  g_key->held = down;
  if (g_key->fn) g_key->fn(down);  // may stop or restart the listener
}

void read_events() {
  // What a report might free is not touched after it: each event is looked at through the
  // current listener, and reading stops when there is none.
  while (g_key && XPending(g_key->dpy) > 0) {
    Display *dpy = g_key->dpy;
    XEvent ev;
    XNextEvent(dpy, &ev);
    XGenericEventCookie *c = &ev.xcookie;
    if (c->type != GenericEvent || c->extension != g_key->xi_opcode) continue;
    if (!XGetEventData(dpy, c)) continue;
    int type = c->evtype;
    int code = ((XIRawEvent *)c->data)->detail;
    XFreeEventData(dpy, c);
    if (code <= 0 || (code != g_key->codes[0] && code != g_key->codes[1])) continue;
    if (type == XI_RawKeyPress) report(true);
    else if (type == XI_RawKeyRelease) report(false);
  }
}

}  // namespace

bool pl_global_key_start(const char *display, int qt_key, PLKeyFn fn) {
  pl_global_key_stop();
  auto *k = new GlobalKey;
  k->fn = fn;
  k->dpy = XOpenDisplay(display);
  int event = 0, error = 0, major = 2, minor = 0;
  if (!k->dpy || !XQueryExtension(k->dpy, "XInputExtension", &k->xi_opcode, &event, &error) ||
      XIQueryVersion(k->dpy, &major, &minor) != Success || major < 2) {
    close_key(k);
    return false;
  }
  KeySym syms[2];
  keysyms_for(qt_key, syms);
  for (int i = 0; i < 2; i++)
    if (syms[i]) k->codes[i] = XKeysymToKeycode(k->dpy, syms[i]);
  if (!k->codes[0] && !k->codes[1]) {
    close_key(k);
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  XISelectEvents(k->dpy, DefaultRootWindow(k->dpy), &mask, 1);
  XSync(k->dpy, False);
  k->notifier = new QSocketNotifier(ConnectionNumber(k->dpy), QSocketNotifier::Read);
  QObject::connect(k->notifier, &QSocketNotifier::activated, read_events);
  g_key = k;
  read_events();  // anything XSync already read in
  return true;
}

void pl_global_key_stop() {
  GlobalKey *k = g_key;
  if (!k) return;
  g_key = nullptr;
  const bool was_held = k->held;
  PLKeyFn fn = k->fn;
  close_key(k);
  if (was_held && fn) fn(false);  // nobody will see the release now
}

bool pl_global_key_active() { return g_key != nullptr; }
