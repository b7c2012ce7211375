// WebSocket text frames as the link's receive loop takes them (ws_on_text in
// src/net/ws.cpp): the QString the socket delivers, parsed with every null stripped, a
// "voice_pcm" frame straight to the audio engine, any other event to app_on_event of a
// signed-in client that holds the dev server's snapshot with its first text channel open.
// One input is up to 16 frames separated by NUL bytes (a NUL cannot stand in a JSON text),
// replayed in order into a session reset to that state, so each input replays alike.
#include "fuzz_common.h"

#include "core/state.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "voice/voice.h"

#include <QJsonObject>
#include <QString>
#include <cstdlib>
#include <cstring>

static const int FRAMES_MAX = 16;

static void on_text(const QString &text) {
  QJsonValue tree = net_parse_reply(text.toUtf8());
  if (tree.isUndefined() || net_ws_voice_frame(tree)) return;
  app_on_event(tree);  // what the queued hand-off to the main thread runs
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_app(argc, argv);
  fuzz_sign_in();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reset_session();
  const char *p = reinterpret_cast<const char *>(data), *end = p + size;
  for (int n = 0; n < FRAMES_MAX && p <= end; n++) {
    const char *nul = static_cast<const char *>(memchr(p, 0, (size_t)(end - p)));
    const char *stop = nul ? nul : end;
    if (stop > p) on_text(QString::fromUtf8(p, stop - p));
    fuzz_drain();
    if (!nul) break;
    p = nul + 1;
  }
  // What every event must leave behind.
  if (A.online_count < 0 || A.online_count > ONLINE_MAX) abort();
  if (strnlen(A.call_id, CALL_ID_MAX) >= (size_t)CALL_ID_MAX) abort();
  if (strnlen(A.call_text, CALL_TEXT_MAX) >= (size_t)CALL_TEXT_MAX) abort();
  if (!A.signed_in) abort();
  return 0;
}
