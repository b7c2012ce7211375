// What start-up puts off until the window is on screen, and the application style.
#pragma once

#include <functional>

// Runs fn once the first paint of any host has reached the screen (or after a short wait,
// for a window that is never painted); at once, queued, when that has happened already.
// What comes `first` runs before everything else waiting for that paint, and at once, not
// queued, once it has happened.
void pl_after_first_paint(std::function<void()> fn, bool first = false);
void pl_painted();  // hosts: a paint ended (also the timing marks of timing.h)

// The desktop's style, with the few standard icons the window needs at start drawn here
// instead of read from image files (reading one loads every image format plugin).
void pl_install_style();

// Whether fontconfig knows a face of this family. Reading the font configuration takes
// about ten milliseconds, so start-up asks on a thread of its own (pl_font_probe, before the
// application object is made, which takes as long) and takes the answer when it needs it;
// pl_font_installed waits for a probe of the same family, or asks on this thread.
void pl_font_probe(const char *family);
bool pl_font_installed(const char *family);
