// A headless voice client for the real-audio tests: the client's own link, event handling
// and audio engine, without a window. It signs in with a token, joins one room once the
// link greets it, prints "joined" when the server has acknowledged the join, and then
// follows one command per line on standard input: mute, unmute, deafen, undeafen, leave,
// quit (end of input quits too); "ptt down" / "ptt up" (the push-to-talk key, answered with
// "at MS", the wall-clock milliseconds at which the engine was told), "volume USER_ID DB"
// (that person's playback gain; "-inf" mutes), "io" (answered with "io IN_RATE
// IN_CHANNELS OUT_RATE OUT_CHANNELS", the formats the devices opened with) and "echo" (the
// echo reference's moves, one "move" line each, and the device counters).
// Settings given as KEY=VALUE are stored before the room is joined; --device-rate=N opens
// the audio devices at N Hz only, as devices that refuse 16 kHz would.
//   parlane_voice_peer BASE_URL TOKEN ROOM_ID [KEY=VALUE | --device-rate=N]...
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "voice/engine.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <cmath>
#include <cstdio>
#include <unistd.h>

static int64_t g_room;

static void peer_event(const QJsonValue &e) {
  app_on_event(e);
  const QString type = jstr(e, "type");
  if (type == "hello" && A.voice_channel_id == 0) app_voice_join(g_room);
  if (type == "voice_joined_ack" && voice_running()) {
    printf("joined\n");
    fflush(stdout);
  }
}

static void peer_quit() {
  voice_stop();
  net_ws_close();
  qApp->quit();
}

static void peer_command(const QByteArray &line) {
  if (line == "mute" && !A.muted) app_voice_toggle(0);
  else if (line == "unmute" && A.muted) app_voice_toggle(0);
  else if (line == "deafen" && !A.deafened) app_voice_toggle(1);
  else if (line == "undeafen" && A.deafened) app_voice_toggle(1);
  else if (line == "leave") app_voice_leave();
  else if (line == "quit") peer_quit();
  else if (line == "ptt down" || line == "ptt up") {
    voice_set_push_to_talk(line == "ptt down");
    printf("at %lld\n", (long long)QDateTime::currentMSecsSinceEpoch());
  } else if (line.startsWith("volume ")) {
    const QList<QByteArray> words = line.split(' ');
    if (words.size() == 3)
      voice_set_peer_volume(QString::fromUtf8(words[1]),
                            words[2] == "-inf" ? -INFINITY : words[2].toFloat());
  } else if (line == "echo") {
    const int n = g_echo_moves.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      const EchoMove &m = g_echo_moves.moves[i];
      printf("move %.3f s %c %+.1f ms %.2f\n", m.pos / (double)VOICE_RATE, m.why,
             m.align * 1000.0 / VOICE_RATE, m.score);
    }
    printf("counters underruns %u overflows %u gaps %u; speakers' latency %.0f ms\n",
           g_voice_counters.underruns.load(), g_voice_counters.overflows.load(),
           g_voice_counters.gaps.load(), g_voice_out_io.latency * 1000);
  } else if (line == "io") {
    printf("io %d %d %d %d\n", g_voice_in_io.rate, g_voice_in_io.channels, g_voice_out_io.rate,
           g_voice_out_io.channels);
  }
  printf("ok %s\n", line.constData());
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 4) {
    fprintf(stderr, "usage: parlane_voice_peer BASE_URL TOKEN ROOM_ID [KEY=VALUE | --device-rate=N]...\n");
    return 2;
  }
  g_room = QByteArray(argv[3]).toLongLong();
  for (int i = 4; i < argc; ++i) {
    const QByteArray arg = argv[i];
    const qsizetype eq = arg.indexOf('=');
    if (arg.startsWith("--device-rate=")) g_voice_device_rate = arg.mid(eq + 1).toInt();
    else if (eq > 0) def_set(arg.left(eq).constData(), QString::fromUtf8(arg.mid(eq + 1)));
  }
  voice_settings_changed();
  app_state_reset();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  net_set_base(QString::fromUtf8(argv[1]));
  net_set_token(QString::fromUtf8(argv[2]));
  A.signed_in = 1;
  net_ws_open(peer_event, app_on_link_state);

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      peer_quit();
      return;
    }
    pending.append(buf, (int)n);
    for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1))
      peer_command(pending.left(nl).trimmed());
  });
  const int rc = app.exec();
  net_shutdown();
  return rc;
}
