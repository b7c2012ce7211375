// Keys seen before a native widget handles them. Main thread.
#pragma once

#include <functional>

class QKeyEvent;
class QWidget;

// fn sees each key press in w first; when it answers true the widget never sees the key.
// Lasts as long as w.
void pl_on_key(QWidget *w, std::function<bool(QKeyEvent *)> fn);
