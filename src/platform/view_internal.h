// What the files of the view layer share among themselves and nobody else needs.
#pragma once

#include "platform/view.h"

#include <QRectF>

void pl_free_extra(PLView *v);                          // paint.cpp
void pl_host_invalidate(PLHost *host, const QRectF &r);  // host.cpp: coalesced update
bool pl_same_key(const PLView *button, const char *action, int64_t tag);
void pl_selection_range(int *start, int *end);
// Character index under (x, y), in the multiline label's top-left coordinates; clamped.
int pl_char_at(PLView *label, double x, double y);
