// The action table: every control and menu item names an action, and this one table
// routes it to its handler with the control's tag (0 when there is no sender).
#pragma once

#include <cstdint>

class QMenuBar;

struct Action {
  const char *name;
  void (*handler)(int64_t tag);
};

extern const Action ACTIONS[49];

// Routes an action by name. Returns false for a name no row answers.
bool app_dispatch(const char *action, int64_t tag);

// Builds the menu bar: "Parlane", "Edit", "Window". The window installs it above its content.
QMenuBar *app_build_menu();
