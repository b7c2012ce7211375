// The audio engine's per-block costs, without devices: mixing eight senders, storing one
// received 40 ms frame, and turning one captured block into its text frame. A block is
// 40 ms of audio, so a cost of C per block is C / 40 ms of one core.
#include "voice/engine.h"
#include "voice/voice.h"

#include <QByteArray>
#include <QString>
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

static QString tone_frame_b64() {
  QByteArray pcm(VOICE_BLOCK * 2, 0);
  for (int i = 0; i < VOICE_BLOCK; ++i) {
    const int16_t v = (int16_t)lrint(8000 * std::sin(2 * M_PI * 440.0 * i / VOICE_RATE));
    pcm[2 * i] = char(v & 0xff);
    pcm[2 * i + 1] = char((uint16_t)v >> 8);
  }
  return QString::fromLatin1(pcm.toBase64());
}

static void engine_on() {
  g_voice_no_devices = true;
  voice_set_deafened(false);
  voice_set_muted(false);
  voice_start();
}

static void engine_off() {
  voice_stop();
  g_voice_no_devices = false;
}

// Eight senders received and mixed: one frame from each, then the block that plays them.
static void BM_EightSendersReceivedAndMixed(benchmark::State &state) {
  engine_on();
  const QString b64 = tone_frame_b64();
  const QString ids[8] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  int16_t out[VOICE_BLOCK];
  for (auto _ : state) {
    for (const QString &id : ids) voice_on_pcm(id, b64, VOICE_RATE);
    out_fill(out);
    benchmark::DoNotOptimize(out);
  }
  // Share of one core when this runs once every 40 ms: 100 * seconds per iteration / 0.040.
  state.counters["core_pct"] = benchmark::Counter(
      0.040 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  engine_off();
}
BENCHMARK(BM_EightSendersReceivedAndMixed);

static void BM_OutFillEightSenders(benchmark::State &state) {
  engine_on();
  const QString b64 = tone_frame_b64();
  int16_t out[VOICE_BLOCK];
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 8; ++i) voice_on_pcm(QString::number(i + 1), b64, VOICE_RATE);
    state.ResumeTiming();
    out_fill(out);
    benchmark::DoNotOptimize(out);
  }
  engine_off();
}
BENCHMARK(BM_OutFillEightSenders);

static void BM_OnPcmFullFrame(benchmark::State &state) {
  engine_on();
  const QString b64 = tone_frame_b64();
  for (auto _ : state) voice_on_pcm(u"7", b64, VOICE_RATE);
  engine_off();
}
BENCHMARK(BM_OnPcmFullFrame);

static int64_t g_bench_bytes;
static void bench_send(const QByteArray &text) { g_bench_bytes += text.size(); }

static void BM_CaptureBlockToText(benchmark::State &state) {
  engine_on();
  void (*send)(const QByteArray &) = g_voice_send;
  g_voice_send = bench_send;
  int16_t block[VOICE_BLOCK];
  for (int i = 0; i < VOICE_BLOCK; ++i) block[i] = (int16_t)(i * 37);
  for (auto _ : state) in_cb(block, (int)sizeof block);
  benchmark::DoNotOptimize(g_bench_bytes);
  g_voice_send = send;
  engine_off();
}
BENCHMARK(BM_CaptureBlockToText);

// The whole capture chain for one 40 ms block, as a 48 kHz stereo microphone and 48 kHz
// stereo speakers drive it: the speakers' block (the mix of a far end, its echo reference
// and the resampling to 48 kHz), then the microphone's block (resampling to 16 kHz, echo
// cancellation against the reference, noise suppression, automatic gain, voice activity)
// and its text frame. The microphone hears the far end's echo and a voice of its own, so
// the echo canceller adapts all the time. Settings as they ship (every switch on).
static void BM_CaptureChainBlock(benchmark::State &state) {
  engine_on();
  void (*send)(const QByteArray &) = g_voice_send;
  g_voice_send = bench_send;
  const VoiceDeviceIo in{48000, 2, 0.02}, out{48000, 2, 0.04};
  voice_io_reset(in, out);
  const QString far = tone_frame_b64();
  std::vector<int16_t> played(1920 * 2), mic(1920 * 2), echo(2880, 0), voice(48000);
  for (int i = 0; i < 48000; ++i) voice[(size_t)i] = (int16_t)lrint(3000 * std::sin(2 * M_PI * 210.0 * i / 48000));
  uint32_t n = 0;
  for (auto _ : state) {
    voice_on_pcm(u"far", far, VOICE_RATE);
    voice_playback_frames(out, played.data(), 1920);
    for (int i = 0; i < 1920; ++i, ++n) {
      // 60 ms of echo path at 48 kHz, and a near-end voice of its own.
      const int16_t e = echo[n % 2880];
      echo[n % 2880] = played[(size_t)i * 2];
      const int16_t v = (int16_t)(e / 2 + voice[n % 48000]);
      mic[(size_t)i * 2] = mic[(size_t)i * 2 + 1] = v;
    }
    voice_capture_frames(in, mic.data(), 1920);
    voice_capture_drain();
  }
  benchmark::DoNotOptimize(g_bench_bytes);
  state.counters["core_pct"] = benchmark::Counter(
      0.040 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  g_voice_send = send;
  engine_off();
}
BENCHMARK(BM_CaptureChainBlock)->Unit(benchmark::kMicrosecond);
