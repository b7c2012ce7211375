// Inside the audio engine: the per-sender playback table, the block functions the device
// callbacks run, and the seams tests and benchmarks use. Everything else goes through
// voice/voice.h.
#pragma once

#include <QByteArray>
#include <QStringView>
#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int VOICE_RATE = 16000;   // Hz, mono, signed 16-bit little endian on the wire
constexpr int VOICE_BLOCK = 640;    // samples per captured or played block (40 ms)
constexpr int PEER_SLOTS = 8;
constexpr int PEER_RING = 16000;    // samples per sender (one second)
constexpr int PEER_ID_MAX = 48;     // bytes, NUL included
constexpr int PEER_BACKLOG_MAX = 6400;   // above this many unplayed samples...
constexpr int PEER_BACKLOG_KEEP = 2400;  // ...skip ahead so this many remain
// A playing sender's backlog that never fell below PEER_SLACK for PEER_TRIM_WINDOW mixed
// samples is trimmed: the mix skips ahead so that its lowest point would have been
// PEER_SLACK (its cushion when that is larger). Consumption equals production, so without
// this a backlog built by one burst of late frames would stay for the whole stream.
constexpr int PEER_SLACK = 160;
constexpr int PEER_TRIM_WINDOW = 8000;   // 500 ms
constexpr int PEER_STALE_S = 6;          // a sender silent this long frees its slot
constexpr double SPEAKING_POWER = 360000.0;  // mean square above which a block is speech
constexpr int PEER_CUSHION = 160;        // silence a sender's (re)started stream begins with,
constexpr int PEER_CUSHION_MAX = 640;    // growing by PEER_CUSHION after each gap up to this
constexpr float MIX_LIMIT = 30000.0f;    // the mix's limiter holds peaks to this

enum : uint8_t { PEER_IDLE = 0, PEER_PLAYING = 1, PEER_DRY = 2 };
struct PeerBuffer {
  char peer_id[PEER_ID_MAX];
  int16_t samples[PEER_RING];
  uint32_t read_pos;
  uint32_t write_pos;
  int64_t last_heard;  // wall-clock seconds
  uint8_t active;
  uint8_t playing;     // PEER_IDLE, PEER_PLAYING, or PEER_DRY (its ring ran dry in the mix)
  uint16_t lead;       // silence still to play before its samples (the cushion)
  uint16_t cushion;    // silence a (re)start begins with: PEER_CUSHION, more after gaps
  uint32_t dry_at;     // 16 kHz samples mixed since start when it ran dry
  uint32_t low;        // the lowest backlog after a mix in this trim window...
  uint32_t window;     // ...of this many mixed samples
  float gain;          // the person's volume, linear (0: muted)
};

extern PeerBuffer g_peers[PEER_SLOTS];  // guarded by g_lock
extern std::mutex g_lock;               // the engine's only lock; never nested
// Engine flags, read and written without the lock: a late view costs at most one block.
extern std::atomic<bool> g_run, g_muted, g_deaf, g_speaking;

// One processed 16 kHz block of n bytes, the last stage of the capture chain: the mode's
// gate, the speaking texts and the "voice_pcm" text (the capture thread). Called directly,
// the block counts as speech for the voice-activation gate when its level is high enough.
void in_cb(const void *data, int nbytes);
// Mixes every sender into one block of VOICE_BLOCK samples (the playback thread); out_mix
// does the same for n samples (at most MIX_MAX). What it returns is what the speakers play:
// it also goes into the echo reference.
constexpr int MIX_MAX = 2048;
void out_fill(int16_t *out);
void out_mix(int16_t *out, int n);

// Standard base64 ("=" and anything outside the alphabet skipped); returns the byte count.
// out must hold (len / 4) * 3 + 4 bytes.
int voice_b64_decode(QStringView text, uint8_t *out);
// Writes the base64 of n bytes with "=" padding; returns the character count.
int voice_b64_encode(const uint8_t *data, int n, char *out);

// The capture chain, on the capture thread, in frames of CHAIN_FRAME samples at 16 kHz:
// speex resampling from the device's rate, echo cancellation against the echo reference
// (ECHO_TAIL samples of echo path), noise suppression, automatic gain and voice activity
// (speex preprocess), then in_cb per VOICE_BLOCK.
constexpr int CHAIN_FRAME = 320;     // 20 ms
constexpr int ECHO_TAIL = 3200;      // 200 ms of echo path after the aligned reference
constexpr int REF_LEAD = 640;        // the reference is read 40 ms ahead (never late)
constexpr int REF_RING = 32768;      // 16 kHz samples of what was played (about 2 s)
constexpr int RESAMPLE_QUALITY = 6;  // speex resampler quality, both directions
constexpr int VA_HOLD = 4800;        // voice activation: sent on for 300 ms after speech
constexpr int PTT_TAIL = 3200;       // push to talk: sent on for 200 ms after release
constexpr int NOISE_SUPPRESS_DB = -40;  // the most noise suppression takes away
constexpr int ECHO_SUPPRESS_DB = -40;         // residual echo: the most taken away...
constexpr int ECHO_SUPPRESS_ACTIVE_DB = -15;  // ...and while the near end talks
// The echo reference's alignment by the devices' latencies follows the lowest estimate of
// a window of ALIGN_WINDOW frames when that is more than ALIGN_MOVE away (40 ms); for the
// first ALIGN_SETTLE windows, while the streams fill their buffers, the windows are a
// quarter as long. Once the echo was found in the signals, a window's lowest estimate
// moving by more than ALIGN_MOVE from the last moves the reference by as much.
constexpr int ALIGN_MOVE = 640;
constexpr int ALIGN_WINDOW = 25;  // 500 ms
constexpr int ALIGN_SETTLE = 4;
// The echo's delay found in the signals: loudness in bins of ECHO_BIN samples (5 ms), kept
// for ECHO_ENV_RING bins; every ECHO_SEARCH_EVERY bins the last ECHO_SEARCH_BINS of the
// microphone are matched against the reference from ECHO_SEARCH_BEFORE bins before the
// latencies' estimate (an echo later than they say) to ECHO_SEARCH_AFTER bins after it. A
// match needs a correlation of ECHO_SEARCH_MATCH while the reference's mean level is at
// least ECHO_SEARCH_LEVEL, and two searches in a row that agree to a bin. The reference
// is then read ECHO_LEAD ahead of the echo (the canceller starting afresh and learning
// from the microphone's last MIC_KEPT samples), and moves again when the echo fits
// ECHO_SEARCH_BETTER better elsewhere, more than half the lead sooner or more than
// ECHO_LATE_MOVE later. When the speakers' stream reopens, the search looks only at
// what comes after.
constexpr int ECHO_BIN = 80;
constexpr int ECHO_ENV_RING = 1024;
constexpr int ECHO_SEARCH_EVERY = 20;    // 100 ms
constexpr int ECHO_SEARCH_BINS = 120;    // 600 ms
constexpr int ECHO_SEARCH_BEFORE = 60;   // 300 ms
constexpr int ECHO_SEARCH_AFTER = 20;    // 100 ms
constexpr float ECHO_SEARCH_MATCH = 0.7f;
constexpr float ECHO_SEARCH_LEVEL = 100.0f;  // root mean square, about -50 dBFS
constexpr int ECHO_LEAD = 480;           // 30 ms
constexpr int ECHO_LATE_MOVE = 480;      // 30 ms
constexpr float ECHO_SEARCH_BETTER = 0.1f;  // a move fits this much better than where it is
// The microphone's last MIC_KEPT samples (a power of two, over ECHO_SEARCH_BINS
// bins): when the reference moves, the canceller learns again from the frames the echo was
// found in.
constexpr int MIC_KEPT = 16384;
constexpr int ECHO_EXACT_SPAN = 4800;  // 300 ms: the samples that place a moved echo exactly...
constexpr float ECHO_EXACT_BETTER = 0.15f;  // ...and that must fit it this much better than before
// After a move that keeps the filter, a fresh canceller taught by the last ECHO_EXACT_SPAN
// samples runs beside it for ECHO_TRIAL_FRAMES; the kept one's output goes on, and at the
// end the fresh one takes over when its output power (smoothed by ECHO_TRIAL_SMOOTH a
// frame) is ECHO_TRIAL_BETTER times lower.
constexpr int ECHO_TRIAL_FRAMES = 50;  // 1 s
constexpr double ECHO_TRIAL_SMOOTH = 0.9;
constexpr double ECHO_TRIAL_BETTER = 2.0;  // the fresh one stays when it leaves half as much
// After an underrun of the speakers (their echo may have moved), and after a move that
// keeps the filter, for up to ECHO_DOUBT_FRAMES: a frame where the far end plays and the
// canceller takes off less than ECHO_DOUBT_CANCELLED (a power ratio) is sent at
// ECHO_DOUBT_GAIN, until ECHO_DOUBT_GOOD frames in a row are cancelled again.
constexpr int ECHO_DOUBT_FRAMES = 50;   // 1 s
constexpr double ECHO_DOUBT_CANCELLED = 10.0;  // 10 dB
constexpr int ECHO_DOUBT_GOOD = 10;     // 200 ms
constexpr float ECHO_DOUBT_GAIN = 0.03f;  // -30 dB

// Device callbacks' block paths, without the device: n frames of `channels` interleaved
// samples at `rate` in, 16 kHz blocks out to in_cb (capture) or pulled from out_mix
// (playback). `latency` is what the device reports (seconds, from sound to callback or
// callback to sound); the capture chain aligns the echo reference by the two. Exposed so
// tests can run the conversions and the chain without devices.
struct VoiceDeviceIo {
  int rate, channels;
  double latency = 0;
};
void voice_capture_frames(const VoiceDeviceIo &io, const int16_t *frames, int n);
void voice_playback_frames(const VoiceDeviceIo &io, int16_t *frames, int n);
// Resets the conversion and chain state of both directions for a device format (main
// thread, while no capture thread runs).
void voice_io_reset(const VoiceDeviceIo &in, const VoiceDeviceIo &out);
// Runs the chain over everything captured so far and in_cb for every complete block (the
// capture thread's loop body).
void voice_capture_drain();

// Counters since voice_start, any thread: device underruns (the speakers' stream ran dry;
// PortAudio's output underflow), input overflows (microphone samples lost), and gaps (a
// sender's ring ran dry while the sender was still sending: its next frame came within
// 200 ms).
struct VoiceCounters {
  std::atomic<uint32_t> underruns, overflows, gaps;
};
extern VoiceCounters g_voice_counters;

// The echo reference's alignment since voice_start: each time it was set or moved, at which
// capture position (16 kHz samples), why, and the alignment after it (reference position
// minus capture position). why: 'i' first set from the latencies, 'l' the latencies moved
// before the echo was found, 's' found in the signals (score: the correlation), 'j' a jump
// in the latencies after that, 'm' the echo found moved (the filter kept), 'f' the fresh
// canceller tried after a move stayed (score: how much less it left, dB), 'r' the
// speakers' stream reopened (the search looks at what comes after). The capture thread
// appends the first ECHO_MOVES_KEPT; any thread may read the first `count`.
struct EchoMove {
  uint32_t pos;
  char why;
  int32_t align;
  float score;
};
constexpr int ECHO_MOVES_KEPT = 32;
struct EchoMoves {
  std::atomic<int> count;
  EchoMove moves[ECHO_MOVES_KEPT];
};
extern EchoMoves g_echo_moves;

// Seams. g_voice_send: where in_cb's texts go (net_ws_send_text). g_voice_clock: wall-clock
// seconds. g_voice_no_devices: voice_start runs the engine without opening any device.
// g_pa_library: the PortAudio library loaded on the first use of devices
// ("libportaudio.so.2"); read once, by that first use (main thread).
extern void (*g_voice_send)(const QByteArray &text);
extern int64_t (*g_voice_clock)();
extern bool g_voice_no_devices;
extern const char *g_pa_library;
extern int g_voice_device_rate;  // tests: > 0 opens devices only at this rate (one that refuses 16 kHz)
// The format each direction opened with (rate 0: not open), main thread.
extern VoiceDeviceIo g_voice_in_io, g_voice_out_io;
// The speakers' stream asks for PLAYBACK_LATENCY_MIN; every PLAYBACK_CHECK_MS, a burst of
// UNDERRUN_BURST underruns or more since the last check reopens it with twice as much, up
// to PLAYBACK_LATENCY_MAX (seconds). The first PLAYBACK_SETTLE_CHECKS checks after it
// opens do not count.
constexpr double PLAYBACK_LATENCY_MIN = 0.020, PLAYBACK_LATENCY_MAX = 0.080;
constexpr int PLAYBACK_CHECK_MS = 500, PLAYBACK_SETTLE_CHECKS = 2;
constexpr uint32_t UNDERRUN_BURST = 25;
