// A history reply as the open channel takes it (app_select_channel's completion in
// src/chat/nav.cpp): the body parsed with every null stripped, its "messages" made the
// transcript, and render_chat laying it out in the signed-in client's window.
#include "fuzz_common.h"

#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"
#include "ui/render.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_app(argc, argv);
  fuzz_sign_in();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QJsonValue r = net_parse_reply(fuzz_bytes(data, size));
  set_messages(dict_get(r, "messages"));
  render_chat();
  fuzz_drain();
  return 0;
}
