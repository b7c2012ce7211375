// The message transcript. Drawn with text chat.
#include "ui/render.h"

void render_chat() {}
