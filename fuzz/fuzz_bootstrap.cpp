// The bootstrap reply as the session takes it: the body parsed with every null stripped on
// the network thread, then app_on_bootstrap (status 200) in a signed-in client that held
// the dev server's snapshot with its first text channel open: the snapshot taken over, the
// theme adopted, the selection kept or made again, every panel drawn.
#include "fuzz_common.h"

#include "core/state.h"
#include "net/http.h"
#include "session/session.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_app(argc, argv);
  fuzz_sign_in();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reset_session();
  QJsonValue reply = net_parse_reply(fuzz_bytes(data, size));
  app_on_bootstrap(200, reply);
  fuzz_drain();
  if (!A.signed_in) abort();
  if (reply.isObject() && A.snapshot != reply) abort();  // a JSON object is always taken
  return 0;
}
