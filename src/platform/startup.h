// What start-up puts off until the window is on screen, and the application style.
#pragma once

#include <functional>

// Runs fn once the first paint of any host has reached the screen (or after a short wait,
// for a window that is never painted); at once, queued, when that has happened already.
void pl_after_first_paint(std::function<void()> fn);
void pl_painted();  // hosts: a paint ended (also the timing marks of timing.h)

// The desktop's style, with the few standard icons the window needs at start drawn here
// instead of read from image files (reading one loads every image format plugin).
void pl_install_style();
