// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications). Main thread. Nothing here waits on the bus: the
// service's capabilities and each notification's id come back later, so callers hold
// handles of ours, and a replace or a withdrawal made before the id is known is carried out
// when it arrives. Without a session bus or a service every call is a quiet no-op. When
// the service is replaced (a notification daemon restarted), what it showed is forgotten
// and reported closed, and the new one is asked its capabilities.
#pragma once

#include <QString>
#include <QStringList>

struct PLNotice {
  QString summary;
  QString body;        // plain text; escaped here when the service reads markup
  QStringList actions;  // key, label pairs; "default" is a click on the notice itself.
                        // Dropped when the service offers no actions.
  int urgency = 1;      // 0 low, 1 normal, 2 critical
  int timeout_ms = -1;  // -1: the service decides; 0: shown until withdrawn
  QString category;     // freedesktop category, such as "im.received"
};

// Shows a notice in place of `replaces` (a handle of ours, or 0) and answers the handle
// that stands for it from now on (0 without a bus).
int pl_notify_show(const PLNotice &n, int replaces = 0);
// Takes a notice down; a handle already gone is ignored.
void pl_notify_withdraw(int handle);
// Called on the main thread when the user picks an action of one of our notices (the
// notice stays ours until the service reports it closed), and when a notice closes for any
// reason, withdrawn by us included.
void pl_notify_on_action(void (*fn)(int handle, const QString &action));
void pl_notify_on_closed(void (*fn)(int handle));
// Whether the service has answered with this capability ("actions", "body-markup", ...).
bool pl_notify_supports(const char *capability);
