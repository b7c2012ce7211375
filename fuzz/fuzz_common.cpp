// Shared set-up of the fuzz targets. See fuzz_common.h.
#include "app/app.h"
#include "fuzz_common.h"

#include "chat/chat.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "session/session.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/voice.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#ifndef PARLANE_FUZZ_DIR
#error "PARLANE_FUZZ_DIR names the fuzz/ folder of the source tree"
#endif

void fuzz_app(int *argc, char ***argv) {
  static QTemporaryDir home(QDir::tempPath() + "/parlane-fuzz-XXXXXX");
  const QByteArray root = home.path().toUtf8();
  qputenv("XDG_CONFIG_HOME", root + "/config");
  qputenv("XDG_CACHE_HOME", root + "/cache");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // No desktop session either: notices go nowhere, and no bus daemon is started for them.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  static QApplication *app = new QApplication(*argc, *argv);
  (void)app;
  // Nothing leaves the process: every request and picture fetch fails at once, as with no
  // server, so no socket is left to the network's own threads when the process ends.
  g_net_offline = true;
  net_set_base("http://127.0.0.1:9");
  net_set_token("fuzz-token");
  g_voice_no_devices = true;  // voice_joined_ack starts the engine without a sound device
  g_beep = [] {};             // the ring chime stays quiet
  // The network thread is joined before the leak check at exit, as the client's quit does:
  // requests still in flight then go with their access managers instead of being left behind.
  net_start();
  std::atexit(net_shutdown);
  std::atexit(def_keyring_shutdown);
}

static QJsonValue read_state(const char *name) {
  QFile f(QString(PARLANE_FUZZ_DIR) + "/state/" + name);
  if (!f.open(QIODevice::ReadOnly)) {
    fprintf(stderr, "fuzz: cannot read %s (run fuzz_seeds)\n", qPrintable(f.fileName()));
    abort();
  }
  QJsonValue v = net_parse_reply(f.readAll());
  if (!v.isObject()) {
    fprintf(stderr, "fuzz: %s holds no JSON object\n", qPrintable(f.fileName()));
    abort();
  }
  return v;
}

const FuzzSeedState &fuzz_seed_state() {
  static FuzzSeedState s = [] {
    FuzzSeedState r;
    r.bootstrap = read_state("bootstrap.json");
    r.history = read_state("history.json");
    return r;
  }();
  return s;
}

void fuzz_drain() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The state fuzz_sign_in ends in, restored by fuzz_reset_session.
static int64_t g_seed_server, g_seed_channel;

void fuzz_sign_in() {
  static bool done = false;
  if (done) return;
  done = true;
  const FuzzSeedState &s = fuzz_seed_state();
  app_state_reset();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  ui_init_classes();
  theme_set(0);
  app_build_window();
  A.signed_in = 1;
  A.ring_pref = 1;
  app_show_login(false);
  app_on_bootstrap(200, s.bootstrap);
  set_messages(dict_get(s.history, "messages"));
  render_chat();
  fuzz_drain();
  g_seed_server = A.cur_server_id;
  g_seed_channel = A.cur_channel_id;
}

void fuzz_reset_session() {
  const FuzzSeedState &s = fuzz_seed_state();
  voice_stop();
  A.snapshot = s.bootstrap;
  A.me = dict_get(s.bootstrap, "user");
  A.voice_rooms = dict_get(s.bootstrap, "voice_rooms");
  app_emoji_set(dict_get(s.bootstrap, "emojis"));
  A.cur_server_id = g_seed_server;
  A.cur_channel_id = g_seed_channel;
  A.cur_dm_peer_id = -1;
  A.cur_dm_thread_id = 0;
  set_messages(dict_get(s.history, "messages"));
  A.online_count = 0;
  A.voice_channel_id = 0;
  A.muted = A.deafened = A.echo_loopback = A.screen_on = 0;
  A.signed_in = 1;
  A.ring_pref = 1;
  A.call_id[0] = 0;
  A.call_incoming = 0;
  A.call_channel_id = A.call_peer_id = A.call_server_id = 0;
  A.call_text[0] = 0;
  g_chime_gen++;
  voice_set_muted(false);
  voice_set_deafened(false);
}

QByteArray fuzz_bytes(const uint8_t *data, size_t size) {
  return QByteArray(reinterpret_cast<const char *>(data), (qsizetype)size);
}
