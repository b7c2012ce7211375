// Voice through real audio devices: two client processes in one room through the dev
// server, on a private PulseAudio server (scripts/with-audio). A's microphone is a 1000 Hz
// tone; what B plays is recorded from its speaker sink and checked for that tone.
#include "audio_rig.h"
#include "dialogs/dialogs.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QComboBox>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>
#include <cstdio>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

const double TONE_HZ = 1000;

// The microphone here is a steady tone, which is just what noise suppression takes away.
std::unique_ptr<RigPeer> start_peer(const QString &token, int64_t room, const char *source,
                                   const char *sink) {
  return rig_peer_start(ds_base_url(test_server()), token, room, source, sink,
                        {QString(VOICE_NOISE_KEY) + "=0"});
}

RigRecording record(const char *sink, int ms) {
  QProcess *r = rig_record_start(sink);
  QTest::qWait(ms);
  return rig_record_stop(r);
}

// The tone's share of the signal and its level over the whole recording.
struct Heard {
  double ratio, rms;
};
Heard heard(const RigRecording &r) {
  return {rig_tone_ratio(r.samples(), r.count(), RIG_RATE, TONE_HZ),
          rig_rms(r.samples(), r.count())};
}

int voice_frames_received() {
  int n = 0;
  for (const QJsonObject &f : ds_received_frames(test_server()))
    n += f.value("type") == QLatin1String("voice_pcm");
  return n;
}

TEST(VoiceAudio, ToneSpokenIntoAIsHeardFromBAndTheSwitchesSilenceIt) {
  if (!rig_audio_available()) GTEST_SKIP() << "no PulseAudio server: run under scripts/with-audio";
  ASSERT_STRNE(PARLANE_VOICE_PEER, "");
  DevServer *ds = test_server();
  const int64_t a = ds_add_user(ds, "va_talker", "pw-talker-1", "Talker");
  const int64_t b = ds_add_user(ds, "va_listener", "pw-listener-1", "Listener");
  const int64_t srv = ds_add_server(ds, "Audio", a);
  ds_add_member(ds, srv, b);
  const int64_t room = ds_add_channel(ds, srv, "Booth", "VOICE");

  auto listener = start_peer(ds_token_for(ds, "va_listener"), room, "parlane_silence.monitor",
                             "parlane_b_out");
  ASSERT_TRUE(listener->wait_line("joined")) << listener->out.constData();
  ASSERT_TRUE(listener->command("mute"));  // only the talker sends audio
  auto talker =
      start_peer(ds_token_for(ds, "va_talker"), room, "parlane_tone", "parlane_a_out");
  ASSERT_TRUE(talker->wait_line("joined")) << talker->out.constData();

  // The tone arrives at B's speakers, recognised by its frequency.
  QTest::qWait(600);
  Heard h = heard(record("parlane_b_out", 1200));
  EXPECT_GT(h.ratio, 0.8) << "rms " << h.rms;
  EXPECT_GT(h.rms, 300);

  // A muted: B hears nothing.
  ASSERT_TRUE(talker->command("mute"));
  QTest::qWait(500);
  h = heard(record("parlane_b_out", 1000));
  EXPECT_LT(h.rms, 30) << "ratio " << h.ratio;

  // Unmuted again: the tone comes back; the time from the switch to B's speakers is the
  // mouth-to-ear latency (capture block, link, server, playback buffers, sound server).
  QProcess *rec = rig_record_start("parlane_b_out");
  QTest::qWait(300);
  const qint64 unmuted_ms = QDateTime::currentMSecsSinceEpoch();
  ASSERT_TRUE(talker->command("unmute"));
  QTest::qWait(1500);
  const RigRecording r = rig_record_stop(rec);
  const int block = RIG_RATE / 100;  // 10 ms
  const int first = rig_first_tone_block(r.samples(), r.count(), RIG_RATE, TONE_HZ, block, 0.5, 300);
  ASSERT_GE(first, 0);
  const qint64 latency = r.started_ms + (qint64)first * 10 - unmuted_ms;
  printf("mouth-to-ear latency: %lld ms\n", (long long)latency);
  ::testing::Test::RecordProperty("mouth_to_ear_ms", (int)latency);
  EXPECT_GT(latency, 0);
  EXPECT_LT(latency, 1000);

  // B deafened: nothing plays; undeafened: the tone is back.
  ASSERT_TRUE(listener->command("deafen"));
  QTest::qWait(400);
  h = heard(record("parlane_b_out", 1000));
  EXPECT_LT(h.rms, 30);
  ASSERT_TRUE(listener->command("undeafen"));
  QTest::qWait(600);
  h = heard(record("parlane_b_out", 1000));
  EXPECT_GT(h.ratio, 0.6) << "rms " << h.rms;

  // A leaves: its frames stop at the server and B's speakers fall silent.
  ASSERT_TRUE(talker->command("leave"));
  QTest::qWait(300);
  const int frames = voice_frames_received();
  QTest::qWait(500);
  EXPECT_EQ(voice_frames_received(), frames);
  h = heard(record("parlane_b_out", 600));
  EXPECT_LT(h.rms, 30);
  (void)b;
}

QStringList combo_items(QWidget *acc, const char *name) {
  QStringList items;
  const QComboBox *c = acc->findChild<QComboBox *>(name);
  for (int i = 0; c && i < c->count(); ++i) items.append(c->itemText(i));
  return items;
}

// A burst of underruns (a machine too busy for the speakers' buffer) reopens the speakers'
// stream with twice the latency, up to PLAYBACK_LATENCY_MAX, and what the room says goes
// on playing through it.
TEST(VoiceAudio, ABurstOfUnderrunsReopensTheSpeakersWithMoreLatency) {
  if (!rig_audio_available()) GTEST_SKIP() << "no PulseAudio server: run under scripts/with-audio";
  qputenv("PULSE_SINK", "parlane_b_out");
  qputenv("PULSE_SOURCE", "parlane_silence.monitor");
  const bool no_devices = g_voice_no_devices;
  g_voice_no_devices = false;
  voice_start();
  ASSERT_GT(g_voice_out_io.rate, 0) << "the speakers did not open";
  // A peer's tone, fed as the link would, 40 ms at a time.
  QTimer talker;
  const QByteArray tone = rig_sine(40, VOICE_RATE, TONE_HZ, 8000).toBase64();
  QObject::connect(&talker, &QTimer::timeout,
                   [&] { voice_on_pcm(u"peer", QString::fromLatin1(tone), VOICE_RATE); });
  talker.start(40);

  // Each burst lands once the stream has settled.
  const int settle = PLAYBACK_CHECK_MS * (PLAYBACK_SETTLE_CHECKS + 1) + 200;
  QTest::qWait(settle);
  QList<double> latencies{g_voice_out_io.latency};
  for (int burst = 0; burst < 3; ++burst) {
    g_voice_counters.underruns.fetch_add(UNDERRUN_BURST);
    QTest::qWait(settle);
    latencies.append(g_voice_out_io.latency);
  }
  const RigRecording r = record("parlane_b_out", 1000);
  talker.stop();
  voice_stop();
  g_voice_no_devices = no_devices;
  qunsetenv("PULSE_SINK");
  qunsetenv("PULSE_SOURCE");

  QStringList shown;
  for (double l : latencies) shown << QString::number(l * 1000, 'f', 0);
  printf("speakers' latency after each burst: %s ms\n", qPrintable(shown.join(", ")));
  EXPECT_GT(latencies[1], latencies[0]);
  EXPECT_GE(latencies.last(), PLAYBACK_LATENCY_MAX * 0.9);
  EXPECT_LT(latencies.last(), PLAYBACK_LATENCY_MAX * 2);  // doubled no further
  EXPECT_GT(heard(r).ratio, 0.9) << "the speakers fell silent";
}

// Without the PortAudio library, voice runs as on a machine without a sound system: the room
// is joined and the engine runs without devices, the device pop-ups offer the system default
// only, and one line on stderr names the library. The library is loaded once per process, by
// the first use of devices, so this needs a process in which nothing used them yet (ctest
// runs every test in a process of its own). Like a failed start of the sound system, the
// failure holds for the rest of the process.
TEST(VoiceAudio, WithoutThePortAudioLibraryVoiceRunsWithoutDevices) {
  if (void *loaded = dlopen(g_pa_library, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    GTEST_SKIP() << "PortAudio was loaded earlier in this process: run this test by itself";
  }
  DevServer *ds = test_server();
  const int64_t me = ds_add_user(ds, "va_nolib", "pw-nolib-1", "Nolib");
  const int64_t srv = ds_add_server(ds, "Quiet", me);
  const int64_t general = ds_add_channel(ds, srv, "general");
  const int64_t room = ds_add_channel(ds, srv, "Booth", "VOICE");
  ASSERT_TRUE(test_sign_in(ds, "va_nolib", me, general));
  g_voice_no_devices = false;  // the path to real devices, with no library behind it
  const char *const library = g_pa_library;
  const char missing[] = "/nonexistent/parlane-test/libportaudio.so.2";
  g_pa_library = missing;

  // stderr goes to a file while voice is used twice: a join and the settings dialog.
  QTemporaryFile err;
  ASSERT_TRUE(err.open());
  fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(err.handle(), STDERR_FILENO);
  app_voice_join(room);
  const bool running = QTest::qWaitFor([] { return voice_running(); }, 8000);
  QStringList mics, speakers;
  dialog_answer_next_with(DIALOG_FIRST + 4, [&](QWidget *acc) {  // Cancel
    mics = combo_items(acc, "input_device");
    speakers = combo_items(acc, "output_device");
  });
  app_prefs();
  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  g_pa_library = library;

  ASSERT_TRUE(running);
  EXPECT_EQ(A.voice_channel_id, room);
  EXPECT_EQ(g_voice_in_io.rate, VOICE_RATE);  // the engine without devices
  EXPECT_EQ(g_voice_in_io.channels, 1);
  EXPECT_EQ(g_voice_out_io.rate, VOICE_RATE);
  EXPECT_EQ(g_voice_out_io.channels, 1);
  EXPECT_TRUE(ui_text(A.voice_label).startsWith("Voice: Booth")) << ui_text(A.voice_label).toStdString();
  EXPECT_FALSE(ui_hidden(A.voice_meter));
  EXPECT_EQ(mics, QStringList{"System default"});
  EXPECT_EQ(speakers, QStringList{"System default"});
  EXPECT_EQ(voice_device_names(false), QStringList{QString()});

  err.seek(0);
  int lines = 0;
  for (const QByteArray &line : err.readAll().split('\n'))
    if (line.contains(missing)) {
      ++lines;
      EXPECT_TRUE(line.startsWith("parlane: voice without audio devices: cannot load"))
          << line.constData();
    }
  EXPECT_EQ(lines, 1);

  app_voice_leave();
  EXPECT_FALSE(voice_running());
  local_logout();
  delete A.window;
  A.window = nullptr;
}

}  // namespace
