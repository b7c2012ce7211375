// Audio engine: microphone blocks out as "voice_pcm" text frames, received frames into
// per-sender playback buffers, and their mix out to the speakers.
//
// Threads:
//   main      voice_start, voice_stop, voice_set_muted, voice_set_deafened, devices
//   network   voice_on_pcm (decodes, resamples and stores a received frame under g_lock)
//   capture   the capture chain (resampling, echo cancellation, noise suppression,
//             automatic gain, voice activity) and in_cb (the mode's gate, speaking, sending),
//             fed the microphone's samples by its device callback through a lock-free ring
//   devices   PortAudio's own callback threads, one per stream: the microphone's pushes its
//             samples (mono, at the device's rate) into that ring; the speakers' mixes the
//             senders under g_lock, writes the mix into the echo reference ring and
//             converts it to the device's rate. Neither allocates, logs or waits for
//             anything else.
//
// PortAudio is loaded with dlopen the first time voice needs devices (a room joined, the
// device list shown), so a start that never uses voice does not load it and the sound
// libraries it pulls in. Without the library, voice runs as with no sound system.
//
// [SECTION] Tables and flags
// [SECTION] Base64
// [SECTION] Received frames
// [SECTION] Capture: the gate, speaking and sending
// [SECTION] Playback: the mix, per-person volume and the limiter
// [SECTION] Capture chain and device blocks
// [SECTION] Devices, start and stop
#include "voice/voice.h"
#include "voice/engine.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/ws.h"

#include <QCoreApplication>
#include <QTimer>
#include <portaudio.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <semaphore>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------
// [SECTION] Tables and flags
// ---------------------------------------------------------------------------------------

PeerBuffer g_peers[PEER_SLOTS];
std::mutex g_lock;
std::atomic<bool> g_run, g_muted, g_deaf, g_speaking;

static std::atomic<float> g_level;  // capture thread writes, the meter reads

static int64_t voice_wall_clock() { return (int64_t)time(nullptr); }

void (*g_voice_send)(const QByteArray &text) = net_ws_send_text;
int64_t (*g_voice_clock)() = voice_wall_clock;
bool g_voice_no_devices;

static const char SPEAKING_TRUE[] = "{\"type\":\"voice_state\",\"speaking\":true}";
static const char SPEAKING_FALSE[] = "{\"type\":\"voice_state\",\"speaking\":false}";
static const char PCM_PREFIX[] =
    "{\"type\":\"voice_pcm\",\"sample_rate\":%d,\"relay_to_room\":true,\"pcm_b64\":\"";

bool voice_running() { return g_run.load(); }
float voice_input_level() { return g_level.load(std::memory_order_relaxed); }
void voice_set_muted(bool on) { g_muted = on; }

// The mode and the chain's switches: the main thread writes, the capture thread reads.
static std::atomic<int> g_mode{VOICE_MODE_CONTINUOUS};
static std::atomic<bool> g_echo_on{true}, g_noise_on{true}, g_gain_on{true};
static std::atomic<float> g_activation_level{0.05f};

// Push to talk: where the key went down and up, in 16 kHz capture positions (the capture
// stream's sample count when it happened): down in the high half, up in the low half,
// PTT_HELD as up while the key is held. Any thread writes (compare and swap), capture reads.
constexpr uint32_t PTT_HELD = 0xffffffffu;
constexpr uint64_t PTT_NEVER = (uint64_t)PTT_HELD - 1;  // no press yet: up at a position before all
static std::atomic<uint64_t> g_ptt{PTT_NEVER};
static uint32_t capture_position();  // 16 kHz samples the microphone has delivered

static bool setting_on(const char *key) { return def_get(key) != QLatin1String("0"); }

void voice_settings_changed() {
  const QString m = def_get(VOICE_MODE_KEY);
  g_mode = m == QLatin1String("activation")     ? VOICE_MODE_ACTIVATION
           : m == QLatin1String("push_to_talk") ? VOICE_MODE_PUSH_TO_TALK
                                                : VOICE_MODE_CONTINUOUS;
  g_echo_on = setting_on(VOICE_ECHO_KEY);
  g_noise_on = setting_on(VOICE_NOISE_KEY);
  g_gain_on = setting_on(VOICE_GAIN_KEY);
  bool ok = false;
  const float level = def_get(VOICE_ACTIVATION_KEY).toFloat(&ok);
  g_activation_level = ok && std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.05f;
}
VoiceMode voice_mode() { return (VoiceMode)g_mode.load(); }

void voice_set_push_to_talk(bool held) {
  const uint32_t pos = capture_position();
  uint64_t v = g_ptt.load();
  for (;;) {
    const bool was_held = (uint32_t)v == PTT_HELD;
    if (was_held == held) return;
    const uint64_t next = held ? (uint64_t)pos << 32 | PTT_HELD : (v & 0xffffffff00000000ull) | pos;
    if (g_ptt.compare_exchange_weak(v, next)) return;
  }
}

// Per-person volume: every stored gain, loaded at start and kept up to date by
// voice_set_peer_volume (main thread writes, under g_lock; a slot claim reads, under g_lock).
struct PeerVolume {
  char id[PEER_ID_MAX];
  float gain;
};
static std::vector<PeerVolume> g_volumes;

static QByteArray volume_key(QStringView user_id) {
  return QByteArray(VOICE_VOLUME_PREFIX) + user_id.toUtf8();
}
static float db_gain(float db) { return std::isinf(db) && db < 0 ? 0.0f : std::pow(10.0f, db / 20.0f); }
static float parse_db(const QString &v) {
  if (v == QLatin1String("-inf")) return -INFINITY;
  bool ok = false;
  const float db = v.toFloat(&ok);
  return ok && std::isfinite(db) ? std::min(db, VOICE_VOLUME_MAX_DB) : 0.0f;
}
static float volume_of(const char *id) {  // under g_lock
  for (const PeerVolume &v : g_volumes)
    if (strcmp(v.id, id) == 0) return v.gain;
  return 1.0f;
}
static void volume_store(const char *id, float gain) {  // under g_lock
  for (PeerVolume &v : g_volumes)
    if (strcmp(v.id, id) == 0) {
      v.gain = gain;
      return;
    }
  PeerVolume v{};
  str_copy(v.id, PEER_ID_MAX, id);
  v.gain = gain;
  g_volumes.push_back(v);
}
static void volumes_load() {
  const int prefix = (int)strlen(VOICE_VOLUME_PREFIX);
  std::lock_guard<std::mutex> hold(g_lock);
  g_volumes.clear();
  for (const QString &key : def_keys(VOICE_VOLUME_PREFIX)) {
    const QByteArray id = key.mid(prefix).toUtf8();
    volume_store(id.constData(), db_gain(parse_db(def_get(key.toUtf8().constData()))));
  }
}

void voice_set_peer_volume(QStringView user_id, float db) {
  if (std::isnan(db)) return;
  if (db > VOICE_VOLUME_MAX_DB) db = VOICE_VOLUME_MAX_DB;
  def_set(volume_key(user_id).constData(), std::isinf(db) ? QStringLiteral("-inf") : QString::number(db));
  char id[PEER_ID_MAX];
  str_copy(id, PEER_ID_MAX, user_id.toUtf8().constData());
  const float gain = db_gain(db);
  std::lock_guard<std::mutex> hold(g_lock);
  volume_store(id, gain);
  for (PeerBuffer &p : g_peers)
    if (p.active && strcmp(p.peer_id, id) == 0) p.gain = gain;
}
float voice_peer_volume(QStringView user_id) { return parse_db(def_get(volume_key(user_id).constData())); }

void voice_set_deafened(bool on) {
  g_deaf = on;
  if (!on) return;
  std::lock_guard<std::mutex> hold(g_lock);
  for (PeerBuffer &p : g_peers) p.active = 0;
}

VoiceCounters g_voice_counters;
EchoMoves g_echo_moves;
static std::atomic<uint32_t> g_voice_played;  // 16 kHz samples mixed since start

// ---------------------------------------------------------------------------------------
// [SECTION] Base64
// ---------------------------------------------------------------------------------------

static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int b64_value(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int voice_b64_decode(QStringView text, uint8_t *out) {
  uint32_t bits = 0;
  int nbits = 0, n = 0;
  for (QChar ch : text) {
    int v = b64_value(ch.unicode());
    if (v < 0) continue;
    bits = (bits << 6) | (uint32_t)v;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out[n++] = (uint8_t)(bits >> nbits);
    }
  }
  return n;
}

int voice_b64_encode(const uint8_t *d, int n, char *out) {
  int o = 0, i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t)d[i] << 16 | (uint32_t)d[i + 1] << 8 | d[i + 2];
    out[o++] = B64[v >> 18];
    out[o++] = B64[(v >> 12) & 63];
    out[o++] = B64[(v >> 6) & 63];
    out[o++] = B64[v & 63];
  }
  if (i < n) {
    uint32_t v = (uint32_t)d[i] << 16 | (i + 1 < n ? (uint32_t)d[i + 1] << 8 : 0);
    out[o++] = B64[v >> 18];
    out[o++] = B64[(v >> 12) & 63];
    out[o++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Received frames (network thread)
// ---------------------------------------------------------------------------------------

// The sender's slot: a recent slot with this key, else the first free or stale one (claimed),
// else -1 when eight other senders were all heard recently.
static int peer_slot(const char *key, int64_t now) {
  int free_slot = -1;
  for (int i = 0; i < PEER_SLOTS; ++i) {
    PeerBuffer &p = g_peers[i];
    if (p.active && now - p.last_heard >= PEER_STALE_S) p.active = 0;
    if (!p.active) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (strcmp(p.peer_id, key) == 0) return i;
  }
  if (free_slot < 0) return -1;
  PeerBuffer &p = g_peers[free_slot];
  str_copy(p.peer_id, PEER_ID_MAX, key);
  p.read_pos = p.write_pos = 0;
  p.active = 1;
  p.playing = PEER_IDLE;
  p.lead = 0;
  p.cushion = PEER_CUSHION;
  p.low = UINT32_MAX;
  p.window = 0;
  p.gain = volume_of(p.peer_id);
  return free_slot;
}

void voice_on_pcm(QStringView from_peer_id, QStringView pcm_b64, int sample_rate) {
  if (!g_run || g_deaf || pcm_b64.isEmpty()) return;
  // One scratch buffer per receiving thread, grown to the largest frame seen.
  static thread_local std::vector<uint8_t> scratch;
  scratch.resize((size_t)(pcm_b64.size() / 4) * 3 + 4);
  const int nbytes = voice_b64_decode(pcm_b64, scratch.data());
  const int64_t samples = nbytes / 2;
  const int64_t rate = sample_rate >= 1 ? sample_rate : VOICE_RATE;
  char key[PEER_ID_MAX];
  if (from_peer_id.isEmpty()) {
    str_copy(key, PEER_ID_MAX, "peer");
  } else {
    QByteArray id = from_peer_id.toUtf8();
    str_copy(key, PEER_ID_MAX, id.constData());
  }
  const uint8_t *b = scratch.data();

  std::lock_guard<std::mutex> hold(g_lock);
  const int64_t now = g_voice_clock();
  const int slot = peer_slot(key, now);
  if (slot < 0) return;
  PeerBuffer &p = g_peers[slot];
  p.last_heard = now;
  // A stream that ran dry and goes on within 200 ms had a gap the listener heard.
  if (p.playing == PEER_DRY &&
      g_voice_played.load(std::memory_order_relaxed) - p.dry_at < (uint32_t)(VOICE_RATE / 5)) {
    g_voice_counters.gaps.fetch_add(1, std::memory_order_relaxed);
    p.playing = PEER_IDLE;
    p.cushion = (uint16_t)std::min(p.cushion + PEER_CUSHION, PEER_CUSHION_MAX);  // this sender jitters

  }
  // Nearest-earlier-sample mapping to 16 kHz. Only the newest second can survive the
  // backlog bound below, so older output samples are counted but not computed.
  const int64_t count = samples > 0 ? samples * VOICE_RATE / rate : 0;
  const int64_t first = count > PEER_RING ? count - PEER_RING : 0;
  for (int64_t i = first; i < count; ++i) {
    int64_t src = i * rate / VOICE_RATE;
    if (src >= samples) src = samples - 1;
    const int16_t s = (int16_t)(uint16_t)(b[2 * src] | b[2 * src + 1] << 8);
    p.samples[(p.write_pos + (uint32_t)i) % PEER_RING] = s;
  }
  p.write_pos += (uint32_t)count;
  const uint32_t backlog = p.write_pos - p.read_pos;
  if (backlog > (uint32_t)PEER_RING) p.read_pos = p.write_pos - PEER_RING;
  else if (backlog > (uint32_t)PEER_BACKLOG_MAX) p.read_pos = p.write_pos - PEER_BACKLOG_KEEP;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Capture: the gate, speaking and sending (capture thread)
// ---------------------------------------------------------------------------------------

static char g_frame[2 * VOICE_BLOCK * 2 + 128];  // the text of one frame; capture thread

// The gate (capture thread). Positions are capture positions: 16 kHz samples since start.
static int16_t g_preroll[2][VOICE_BLOCK];  // voice activation: the last two blocks not sent
static int g_preroll_n;                    // ...their byte count (0: none)...
static int g_preroll_kept;                 // ...how many are kept (0 to 2)...
static bool g_preroll_rising;              // ...and whether the later one was rising
static bool g_gate_open;                // voice activation: speech or its hold
static uint32_t g_since_speech;         // samples since the last speech block ended
static uint32_t g_block_pos;            // where the next block begins

static void send_speaking(bool on) {
  if (on == g_speaking) return;
  g_speaking = on;
  g_voice_send(QByteArray::fromRawData(on ? SPEAKING_TRUE : SPEAKING_FALSE,
                                       on ? sizeof SPEAKING_TRUE - 1 : sizeof SPEAKING_FALSE - 1));
}

static void send_pcm(const void *data, int n) {
  if (2 * n + 128 > (int)sizeof g_frame) return;  // larger than any block: skipped
  int len = snprintf(g_frame, sizeof g_frame, PCM_PREFIX, VOICE_RATE);
  len += voice_b64_encode((const uint8_t *)data, n, g_frame + len);
  g_frame[len++] = '"';
  g_frame[len++] = '}';
  g_voice_send(QByteArray::fromRawData(g_frame, len));
}

// Push to talk: whether the block [start, start + count) ends after the key went down and
// begins before its tail (PTT_TAIL after it came up) ended.
static bool ptt_sends(uint32_t start, uint32_t count) {
  const uint64_t v = g_ptt.load();
  if (v == PTT_NEVER) return false;
  const uint32_t down = (uint32_t)(v >> 32), up = (uint32_t)v;
  if ((int32_t)(start + count - down) <= 0) return false;
  return up == PTT_HELD || (int32_t)(start - (up + (uint32_t)PTT_TAIL)) < 0;
}

// One processed block. speech: the chain heard speech in it (see chain_frame); level: its
// level before the chain's gain and noise suppression, or < 0 to take the block's own.
static void capture_block(const void *data, int n, bool speech, float level, bool rising) {
  if (!g_run || n <= 0) return;
  const int16_t *s = (const int16_t *)data;
  const int count = n / 2;
  double power = 0;
  for (int i = 0; i < count; ++i) power += (double)s[i] * s[i];
  if (count > 0) power /= count;
  if (level < 0) level = (float)std::min(1.0, std::sqrt(power) / 32768.0);
  g_level.store(level, std::memory_order_relaxed);
  const uint32_t start = g_block_pos;
  g_block_pos += (uint32_t)count;
  const bool loud = n > 1 && power > SPEAKING_POWER;

  if (g_muted) {
    send_speaking(false);
    g_gate_open = false;
    g_preroll_kept = 0;
    return;
  }
  bool sent = false;
  switch (g_mode.load()) {
  case VOICE_MODE_ACTIVATION:
    // Speech (the chain's per-frame decision) opens the gate and keeps it open; the hold
    // counts from the last speech block.
    if (n > 1 && speech) {
      if (!g_gate_open) {
        g_gate_open = true;
        send_speaking(true);
        // The onset's first syllable: the block before it, or before the block in which
        // the level began to rise towards it.
        if (g_preroll_kept == 2 && g_preroll_rising) send_pcm(g_preroll[0], g_preroll_n);
        if (g_preroll_kept > 0) send_pcm(g_preroll[1], g_preroll_n);
      }
      g_since_speech = 0;
      send_pcm(data, n);
      sent = true;
    } else if (g_gate_open && g_since_speech < (uint32_t)VA_HOLD) {
      send_pcm(data, n);
      sent = true;
      g_since_speech += (uint32_t)count;
      if (g_since_speech >= (uint32_t)VA_HOLD) {
        g_gate_open = false;
        send_speaking(false);
      }
    } else {
      g_gate_open = false;
      send_speaking(false);
    }
    break;
  case VOICE_MODE_PUSH_TO_TALK:
    sent = ptt_sends(start, (uint32_t)count);
    send_speaking(sent && loud);
    if (sent) send_pcm(data, n);
    break;
  default:
    send_speaking(loud);
    send_pcm(data, n);
    sent = true;
  }
  if (sent || n > (int)sizeof g_preroll[0]) {
    g_preroll_kept = 0;
  } else {
    if (n != g_preroll_n) g_preroll_kept = 0;
    memcpy(g_preroll[0], g_preroll[1], sizeof g_preroll[0]);
    memcpy(g_preroll[1], data, (size_t)n);
    g_preroll_n = n;
    g_preroll_kept = std::min(g_preroll_kept + 1, 2);
    g_preroll_rising = rising;
  }
}

void in_cb(const void *data, int n) {
  const int16_t *s = (const int16_t *)data;
  double power = 0;
  for (int i = 0; i < n / 2; ++i) power += (double)s[i] * s[i];
  const float level = n >= 2 ? (float)std::min(1.0, std::sqrt(power / (n / 2)) / 32768.0) : 0.0f;
  capture_block(data, n, level >= g_activation_level.load(), level, false);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Playback: the mix, per-person volume and the limiter (playback device thread)
// ---------------------------------------------------------------------------------------

// The echo reference: every sample out_mix gave the speakers, at 16 kHz. The playback thread
// writes (then publishes the head), the capture thread reads behind the head.
static std::atomic<int16_t> g_ref[REF_RING];
static std::atomic<uint32_t> g_ref_head;

static float g_mix[MIX_MAX];  // playback thread
static float g_limit_env;     // the limiter's peak envelope...
static int g_limit_hold;      // ...held this many more samples before it falls; playback thread
// The envelope holds a peak for 20 ms (longer than a voice's period, so a steady tone is
// turned down by one steady gain), then falls back with a time constant of 80 ms.
constexpr int LIMIT_HOLD = VOICE_RATE / 50;
static const float LIMIT_RELEASE = std::exp(-1.0f / (0.080f * VOICE_RATE));

void out_mix(int16_t *out, int n) {
  if (n > MIX_MAX) n = MIX_MAX;
  if (n <= 0) return;
  std::fill(g_mix, g_mix + n, 0.0f);
  const uint32_t played = g_voice_played.load(std::memory_order_relaxed);
  if (!g_deaf) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (PeerBuffer &p : g_peers) {
      if (!p.active) continue;
      if (p.playing != PEER_PLAYING) {
        if (p.read_pos == p.write_pos) continue;
        p.playing = PEER_PLAYING;  // (re)started: a little silence first, against jitter
        p.lead = p.cushion;
        p.low = UINT32_MAX;
        p.window = 0;
      }
      int i = 0;
      for (; i < n && p.lead > 0; ++i) --p.lead;
      const float gain = p.gain;
      for (; i < n; ++i, ++p.read_pos) {
        if (p.read_pos == p.write_pos) {
          p.playing = PEER_DRY;
          p.dry_at = played + (uint32_t)i;
          break;
        }
        g_mix[i] += gain * p.samples[p.read_pos % PEER_RING];
      }
      if (p.playing != PEER_PLAYING) continue;
      // The backlog's lowest point over the window is slack the stream never needed.
      p.low = std::min(p.low, p.write_pos - p.read_pos);
      p.window += (uint32_t)n;
      if (p.window >= (uint32_t)PEER_TRIM_WINDOW) {
        const uint32_t keep = std::max<uint32_t>(PEER_SLACK, p.cushion);
        if (p.low > keep) p.read_pos += p.low - keep;
        p.low = UINT32_MAX;
        p.window = 0;
      }
    }
  }
  // The limiter: the gain follows the peak envelope (instant attack, hold, slow release), so
  // a loud mix is turned down as a whole instead of having its tops cut off.
  float env = g_limit_env;
  int hold = g_limit_hold;
  for (int i = 0; i < n; ++i) {
    const float x = g_mix[i], a = std::fabs(x);
    if (a >= env) {
      env = a;
      hold = LIMIT_HOLD;
    } else if (hold > 0) {
      --hold;
    } else {
      env *= LIMIT_RELEASE;
    }
    const float y = env > MIX_LIMIT ? x * (MIX_LIMIT / env) : x;
    out[i] = (int16_t)std::lrint(std::clamp(y, -32768.0f, 32767.0f));
  }
  g_limit_env = env;
  g_limit_hold = hold;
  const uint32_t head = g_ref_head.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) g_ref[(head + (uint32_t)i) % REF_RING].store(out[i], std::memory_order_relaxed);
  g_ref_head.store(head + (uint32_t)n, std::memory_order_release);
  g_voice_played.store(played + (uint32_t)n, std::memory_order_relaxed);
}

void out_fill(int16_t *out) { out_mix(out, VOICE_BLOCK); }

// ---------------------------------------------------------------------------------------
// [SECTION] Capture chain and device blocks
// ---------------------------------------------------------------------------------------

constexpr int DEVICE_FRAMES_MAX = 8192;  // frames per device callback handled at once
constexpr int DEVICE_RATE_MAX = 192000;
constexpr int RAW_RING = 1 << 17;        // device-rate samples between the microphone and the chain

VoiceDeviceIo g_voice_in_io, g_voice_out_io;

// The microphone's callback pushes mono samples at the device's rate; the capture thread pops.
static int16_t g_raw_ring[RAW_RING];
static std::atomic<uint32_t> g_raw_head, g_raw_tail;  // written by the pusher / the popper
static std::atomic<uint64_t> g_raw_total;             // samples pushed since the reset
static std::atomic<int> g_in_rate{VOICE_RATE};
static std::counting_semaphore<1 << 20> g_cap_wake(0);
// Where the echo reference stands against the capture position, as the latest microphone
// callback saw it: (reference head - both devices' reported latency) - capture position.
static std::atomic<int32_t> g_align;
static std::atomic<bool> g_align_known;
// Both devices' reported latency in 16 kHz samples: set at reset and when the speakers'
// stream reopens (main thread), read by the capture side.
static std::atomic<int> g_latency16;

// Capture thread: the chain's state.
static SpeexResamplerState *g_cap_rs;  // null when the microphone runs at 16 kHz
static SpeexEchoState *g_echo;
// After a move that kept the filter, a second canceller learns afresh at the new alignment
// (from the microphone kept) and runs beside it for ECHO_TRIAL_FRAMES; it takes over at the
// end when it has left clearly less of the echo.
static SpeexEchoState *g_echo_alt;
static int g_trial_frames;           // frames of the trial still to run (0: none)
static double g_trial_main, g_trial_alt;  // each one's output power, smoothed
// An underrun of the speakers moves their echo (the stream lost or gained time), and until
// the reference follows and the filter fits again the echo leaks through: for up to
// ECHO_DOUBT_FRAMES after one, and again after the move is found, frames where the far end
// plays and the canceller takes off less than ECHO_DOUBT_CANCELLED are sent at
// ECHO_DOUBT_GAIN; ECHO_DOUBT_GOOD frames cancelled in a row end the doubt.
static uint32_t g_underruns_seen;
static int g_doubt_frames;  // frames of doubt left (0: none)
static int g_doubt_good;    // frames in a row the canceller fitted
static SpeexPreprocessState *g_pre;
static int16_t g_chain_in[CHAIN_FRAME];
static int g_chain_n;
static uint32_t g_chain_pos;  // capture position just after the samples in g_chain_in
static int16_t g_block[VOICE_BLOCK];
static int g_block_n;
static bool g_block_speech;     // a frame of the block was speech
static bool g_block_rising;     // a frame of the block was rising towards speech
static double g_block_power;    // the block's sum of squares before the preprocessor
static bool g_was_speech;       // speex's detector's hysteresis
static bool g_frame_speech;     // the last frame before the preprocessor was speech
static float g_floor;           // the noise floor: a level, as the meter's
static bool g_echo_running;     // the canceller ran on the last frame
static const float FLOOR_RISE = std::pow(10.0f, 4.0f / 20.0f / (VOICE_RATE / CHAIN_FRAME));
static int g_pre_config = -1;   // the preprocessor's switches as last set (bit mask)
static int32_t g_align_used;    // the alignment the reference is read with
static bool g_align_set;
static int32_t g_align_low;     // the lowest alignment seen in this window...
static int g_align_frames;      // ...of this many frames
static int g_align_windows;     // windows since the alignment was first set
static int32_t g_align_last;    // the last window's lowest estimate
// The echo's delay as the signals show it: the loudness of the microphone and of the
// reference in bins of ECHO_BIN samples (rings indexed by position / ECHO_BIN).
static float g_mic_env[ECHO_ENV_RING], g_ref_env[ECHO_ENV_RING];
static uint32_t g_ref_bins;     // bins of the reference measured (the next one's index)
static uint32_t g_mic_first, g_ref_first;  // the first bin of each since the canceller (re)started
static int g_delay_wait;        // bins until the next search
static bool g_delay_found;      // the alignment comes from the signals
static int32_t g_delay_seen;    // the last match's alignment...
static int g_delay_streak;      // ...and how many matches in a row agree with it (0: none yet)
static int32_t g_echo_exact;     // where the echo was found, to the sample (echo_exact)
static std::atomic<bool> g_play_reopened;  // set by playback_check, taken by the capture thread
static int16_t g_mic_kept[MIC_KEPT];  // the microphone's last frames, by position % MIC_KEPT

// Playback thread: the mix at 16 kHz waiting for the device's resampler.
static SpeexResamplerState *g_play_rs;  // null when the speakers run at 16 kHz
static int16_t g_play16[MIX_MAX];
static int g_play16_n;
static int16_t g_play_dev[DEVICE_FRAMES_MAX];

static SpeexResamplerState *resampler(int from, int to) {
  int err = 0;
  SpeexResamplerState *r = speex_resampler_init(1, (spx_uint32_t)from, (spx_uint32_t)to,
                                                RESAMPLE_QUALITY, &err);
  if (r) speex_resampler_skip_zeros(r);  // output sample i stands at input time i * from / to
  return r;
}

static SpeexEchoState *echo_new() {
  SpeexEchoState *e = speex_echo_state_init(CHAIN_FRAME, ECHO_TAIL);
  spx_int32_t rate = VOICE_RATE;
  speex_echo_ctl(e, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  return e;
}

static int device_latency16(const VoiceDeviceIo &in, const VoiceDeviceIo &out) {
  return (int)std::lrint((std::max(0.0, in.latency) + std::max(0.0, out.latency)) * VOICE_RATE);
}

static void chain_free() {
  if (g_cap_rs) speex_resampler_destroy(g_cap_rs);
  if (g_play_rs) speex_resampler_destroy(g_play_rs);
  if (g_pre) speex_preprocess_state_destroy(g_pre);
  if (g_echo) speex_echo_state_destroy(g_echo);
  if (g_echo_alt) speex_echo_state_destroy(g_echo_alt);
  g_echo_alt = nullptr;
  g_trial_frames = 0;
  g_underruns_seen = 0;
  g_doubt_frames = g_doubt_good = 0;
  g_cap_rs = g_play_rs = nullptr;
  g_pre = nullptr;
  g_echo = nullptr;
}

void voice_io_reset(const VoiceDeviceIo &in, const VoiceDeviceIo &out) {
  chain_free();
  const int in_rate = in.rate > 0 ? in.rate : VOICE_RATE;
  const int out_rate = out.rate > 0 ? out.rate : VOICE_RATE;
  if (in_rate != VOICE_RATE) g_cap_rs = resampler(in_rate, VOICE_RATE);
  if (out_rate != VOICE_RATE) g_play_rs = resampler(VOICE_RATE, out_rate);
  g_echo = echo_new();
  g_pre = speex_preprocess_state_init(CHAIN_FRAME, VOICE_RATE);
  float agc_level = 7000.0f;
  spx_int32_t max_gain = 20, increment = 6, decrement = -30;
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &increment);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &decrement);
  spx_int32_t echo_suppress = ECHO_SUPPRESS_DB, echo_active = ECHO_SUPPRESS_ACTIVE_DB;
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo_suppress);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echo_active);
  g_pre_config = -1;

  g_in_rate = in_rate;
  g_raw_head = g_raw_tail = 0;
  g_raw_total = 0;
  g_ref_head = 0;
  for (auto &r : g_ref) r.store(0, std::memory_order_relaxed);
  g_align = 0;
  g_align_known = false;
  g_latency16.store(device_latency16(in, out), std::memory_order_relaxed);
  g_chain_n = g_block_n = 0;
  g_chain_pos = g_block_pos = 0;
  g_block_speech = g_block_rising = g_was_speech = g_frame_speech = false;
  g_echo_running = g_align_set = false;
  g_ref_bins = 0;
  g_delay_found = false;
  g_delay_streak = 0;
  g_delay_wait = ECHO_SEARCH_EVERY;
  g_block_power = 0;
  g_floor = 0;
  g_preroll_n = g_preroll_kept = 0;
  g_preroll_rising = false;
  g_gate_open = false;
  g_since_speech = 0;
  g_ptt = PTT_NEVER;
  g_play16_n = 0;
  g_limit_env = 0;
  g_limit_hold = 0;
  g_voice_played = 0;
  g_voice_counters.underruns = g_voice_counters.overflows = g_voice_counters.gaps = 0;
  g_echo_moves.count.store(0, std::memory_order_relaxed);
}

static uint32_t capture_position() {
  return (uint32_t)(g_raw_total.load(std::memory_order_relaxed) * VOICE_RATE / (uint64_t)g_in_rate.load());
}

void voice_capture_frames(const VoiceDeviceIo &io, const int16_t *frames, int n) {
  const int ch = io.channels > 0 ? io.channels : 1;
  uint32_t head = g_raw_head.load(std::memory_order_relaxed);
  const uint32_t tail = g_raw_tail.load(std::memory_order_acquire);
  int pushed = 0;
  for (; pushed < n && head - tail < (uint32_t)RAW_RING; ++pushed, ++head) {
    int sum = 0;
    for (int c = 0; c < ch; ++c) sum += frames[pushed * ch + c];
    g_raw_ring[head % RAW_RING] = (int16_t)(sum / ch);
  }
  if (pushed < n) g_voice_counters.overflows.fetch_add(1, std::memory_order_relaxed);  // full: newest dropped
  g_raw_head.store(head, std::memory_order_release);
  const uint64_t total = g_raw_total.load(std::memory_order_relaxed) + (uint64_t)pushed;
  g_raw_total.store(total, std::memory_order_relaxed);
  const uint32_t ref_head = g_ref_head.load(std::memory_order_acquire);
  if (ref_head != 0) {  // the speakers play: where their reference stands against us
    const uint32_t cap = (uint32_t)(total * VOICE_RATE / (uint64_t)g_in_rate.load(std::memory_order_relaxed));
    g_align.store((int32_t)(ref_head - (uint32_t)g_latency16.load(std::memory_order_relaxed) - cap),
                  std::memory_order_relaxed);
    g_align_known.store(true, std::memory_order_release);
  }
  g_cap_wake.release();
}

// n samples of the reference from position start (0 where not played yet, or too long ago);
// n samples of the microphone kept, from position start.
static void reference_at(int16_t *ref, uint32_t start, int n = CHAIN_FRAME) {
  const uint32_t head = g_ref_head.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const uint32_t p = start + (uint32_t)i, behind = head - p;
    ref[i] = behind >= 1 && behind <= (uint32_t)(REF_RING - MIX_MAX)
                 ? g_ref[p % REF_RING].load(std::memory_order_relaxed)
                 : 0;
  }
}

static void mic_kept_at(int16_t *mic, uint32_t start, int n) {
  for (int i = 0; i < n; ++i) mic[i] = g_mic_kept[(start + (uint32_t)i) % MIC_KEPT];
}

static void echo_move_note(uint32_t pos, char why, float score = 0) {
  const int n = g_echo_moves.count.load(std::memory_order_relaxed);
  if (n >= ECHO_MOVES_KEPT) return;
  g_echo_moves.moves[n] = EchoMove{pos, why, g_align_used, score};
  g_echo_moves.count.store(n + 1, std::memory_order_release);
}

// The reference for the capture frame that begins at capture position pos, read from
// pos + g_align_used. Until the echo's delay is found in the signals (echo_delay_search),
// the alignment comes from the devices' reported latencies, read REF_LEAD ahead: the
// canceller only finds echoes of what it was given before, so an echo that comes sooner
// than the latencies say would otherwise be out of its reach. The estimates jitter by tens
// of milliseconds (PulseAudio hands blocks over in bursts) and every move makes the
// canceller converge again, so the alignment follows the lowest estimate of a window only
// when that is more than ALIGN_MOVE away. Leads are at most the reported latency, so every
// sample read has been played.
static void reference_read(int16_t *ref, uint32_t pos) {
  const int32_t e = g_align.load(std::memory_order_relaxed) +
                    std::min(REF_LEAD, g_latency16.load(std::memory_order_relaxed));
  if (!g_align_set) {
    g_align_used = e;
    g_align_set = true;
    g_align_low = g_align_last = e;
    g_align_frames = g_align_windows = 0;
    echo_move_note(pos, 'i');
  }
  g_align_low = std::min(g_align_low, e);
  const int window = g_align_windows < ALIGN_SETTLE ? ALIGN_WINDOW / 4 : ALIGN_WINDOW;
  if (++g_align_frames >= window) {
    if (!g_delay_found) {
      if (std::abs(g_align_low - g_align_used) > ALIGN_MOVE) {
        g_align_used = g_align_low;
        echo_move_note(pos, 'l');
      }
    } else if (std::abs(g_align_low - g_align_last) > ALIGN_MOVE) {
      // The buffers between the devices changed (a stall, an underrun, samples lost): the
      // echo moved by as much, so the reference moves with it and the filter still fits.
      g_align_used += g_align_low - g_align_last;
      g_echo_exact += g_align_low - g_align_last;
      echo_move_note(pos, 'j');
    }
    g_align_last = g_align_low;
    g_align_low = INT32_MAX;
    g_align_frames = 0;
    g_align_windows = std::min(g_align_windows + 1, ALIGN_SETTLE);
  }
  reference_at(ref, pos + (uint32_t)g_align_used);
}

static float bin_level(const int16_t *x) {
  float sum = 0;
  for (int i = 0; i < ECHO_BIN; ++i) sum += (float)x[i] * (float)x[i];
  return std::sqrt(sum / ECHO_BIN);
}

// The echo's delay to the sample, near `lag` (a bin's accuracy, from echo_delay_search):
// the lag within `reach` samples of it at which the microphone's last ECHO_EXACT_SPAN
// samples before `end` follow the reference most closely, and how closely (*fit: the
// correlation coefficient, either sign). A filter moved by a bin's guess would be off by up
// to 2.5 ms, which undoes all it learnt.
static int32_t echo_exact(uint32_t end, int32_t lag, int reach, float *fit) {
  static int16_t mic[ECHO_EXACT_SPAN], ref[ECHO_EXACT_SPAN + 2 * ECHO_BIN];
  reach = std::min(reach, ECHO_BIN);
  const uint32_t from = end - (uint32_t)ECHO_EXACT_SPAN;
  mic_kept_at(mic, from, ECHO_EXACT_SPAN);
  reference_at(ref, from + (uint32_t)(lag - reach), ECHO_EXACT_SPAN + 2 * reach);
  double xx = 0;
  for (int i = 0; i < ECHO_EXACT_SPAN; ++i) xx += (double)mic[i] * mic[i];
  double best = 0;
  int32_t at = lag;
  for (int d = 0; d <= 2 * reach; ++d) {
    double xy = 0, yy = 0;
    for (int i = 0; i < ECHO_EXACT_SPAN; ++i) {
      xy += (double)mic[i] * ref[d + i];
      yy += (double)ref[d + i] * ref[d + i];
    }
    const double c = xx > 0 && yy > 0 ? std::fabs(xy) / std::sqrt(xx * yy) : 0;
    if (c > best) {
      best = c;
      at = lag - reach + d;
    }
  }
  *fit = (float)best;
  return at;
}

// Runs a canceller over the microphone kept for the `back` samples before `end` (whole
// frames) against the reference at alignment `align`, so it learns from them at once.
static void echo_replay(SpeexEchoState *e, uint32_t end, uint32_t back, int32_t align) {
  for (uint32_t p = end - back / CHAIN_FRAME * CHAIN_FRAME; p != end; p += CHAIN_FRAME) {
    int16_t m[CHAIN_FRAME], ref[CHAIN_FRAME], out[CHAIN_FRAME];
    mic_kept_at(m, p, CHAIN_FRAME);
    reference_at(ref, p + (uint32_t)align);
    speex_echo_cancellation(e, m, ref, out);
  }
}

// The echo's delay from the signals: the microphone's loudness over the last
// ECHO_SEARCH_BINS bins (all since the canceller started, once there are half as many) is
// correlated with the reference's at every alignment from ECHO_SEARCH_BEFORE before the
// latencies' estimate to ECHO_SEARCH_AFTER after it. Runs after each frame's cancellation
// (capture thread); restart: the canceller starts with this frame.
static void echo_delay_search(const int16_t *mic, uint32_t pos, bool restart) {
  const uint32_t head = g_ref_head.load(std::memory_order_acquire);
  const uint32_t oldest = head > (uint32_t)(REF_RING - MIX_MAX) ? (head - (REF_RING - MIX_MAX)) / ECHO_BIN + 1 : 0;
  if (restart) {
    g_mic_first = pos / ECHO_BIN;
    g_ref_first = g_ref_bins = oldest;
  }
  if ((int32_t)(oldest - g_ref_bins) > 0) g_ref_first = g_ref_bins = oldest;  // fell behind the ring
  for (int j = 0; j < CHAIN_FRAME / ECHO_BIN; ++j)
    g_mic_env[(pos / ECHO_BIN + (uint32_t)j) % ECHO_ENV_RING] = bin_level(mic + j * ECHO_BIN);
  for (; (g_ref_bins + 1) * (uint32_t)ECHO_BIN <= head; ++g_ref_bins) {
    int16_t x[ECHO_BIN];
    for (int i = 0; i < ECHO_BIN; ++i)
      x[i] = g_ref[(g_ref_bins * (uint32_t)ECHO_BIN + (uint32_t)i) % REF_RING].load(std::memory_order_relaxed);
    g_ref_env[g_ref_bins % ECHO_ENV_RING] = bin_level(x);
  }
  g_delay_wait -= CHAIN_FRAME / ECHO_BIN;
  if (g_delay_wait > 0) return;
  g_delay_wait = ECHO_SEARCH_EVERY;
  // The last ECHO_SEARCH_BINS bins, or all since the start once there are half as many.
  const uint32_t mic_bins = (pos + CHAIN_FRAME) / ECHO_BIN;
  const int n = (int)std::min<uint32_t>(mic_bins - g_mic_first, ECHO_SEARCH_BINS);
  if (n < ECHO_SEARCH_BINS / 2) return;
  const uint32_t m0 = mic_bins - (uint32_t)n;
  float mic_mean = 0;
  for (int i = 0; i < n; ++i) mic_mean += g_mic_env[(m0 + (uint32_t)i) % ECHO_ENV_RING];
  mic_mean /= (float)n;
  const int32_t center = g_align.load(std::memory_order_relaxed) / ECHO_BIN;
  // The lag the reference follows now, once found: a move must fit clearly better than it.
  const int32_t here = (int32_t)std::lround((double)g_echo_exact / ECHO_BIN);
  float best = 0, at_here = 0;
  int32_t best_lag = 0;
  for (int32_t lag = center - ECHO_SEARCH_BEFORE; lag <= center + ECHO_SEARCH_AFTER; ++lag) {
    const uint32_t r0 = m0 + (uint32_t)lag;
    if ((int32_t)(r0 + (uint32_t)n - g_ref_bins) > 0) continue;  // not played yet
    if ((int32_t)(r0 - g_ref_first) < 0 || (int32_t)(g_ref_bins - r0) > ECHO_ENV_RING) continue;  // gone
    float ref_mean = 0;
    for (int i = 0; i < n; ++i) ref_mean += g_ref_env[(r0 + (uint32_t)i) % ECHO_ENV_RING];
    ref_mean /= (float)n;
    if (ref_mean < ECHO_SEARCH_LEVEL) continue;  // the far end hardly played
    float xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < n; ++i) {
      const float x = g_mic_env[(m0 + (uint32_t)i) % ECHO_ENV_RING] - mic_mean;
      const float y = g_ref_env[(r0 + (uint32_t)i) % ECHO_ENV_RING] - ref_mean;
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const float c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (g_delay_found && std::abs(lag - here) <= 1) at_here = std::max(at_here, c);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  // Right after a stall the window holds the echo at two delays and the best fit can be
  // neither: the echo where it was found stays until another fits clearly better.
  if (best < ECHO_SEARCH_MATCH || best < at_here + ECHO_SEARCH_BETTER) {
    g_delay_streak = 0;
    return;
  }
  // The lead, as far as the speakers have been given samples beyond the echo (the
  // latencies can overstate that).
  const int32_t echo_at = best_lag * ECHO_BIN;
  const int32_t ahead = (int32_t)(head - pos - (uint32_t)CHAIN_FRAME) - echo_at;
  const int32_t found = echo_at + std::clamp(ahead, 0, ECHO_LEAD);
  // A move needs two matches in a row that agree to a bin (single matches jitter by a bin or
  // two). Once found, the echo moves only to where it fits clearly better than where it
  // is (above), and only by more than the matches drift: sooner than half the lead, or
  // more than ECHO_LATE_MOVE later. The filter would take seconds to follow such a move
  // by itself.
  g_delay_streak = g_delay_streak > 0 && std::abs(found - g_delay_seen) <= ECHO_BIN ? g_delay_streak + 1 : 1;
  g_delay_seen = found;
  const int32_t late = g_align_used - found;  // how much later than the lead the echo comes
  const bool far_off = !g_delay_found || late < -ECHO_LEAD / 2 || late > ECHO_LATE_MOVE;
  if (!far_off || g_delay_streak < 2) return;
  // Once found, the echo that moved is most often the same echo later or sooner (the
  // speakers' buffer lost or gained a block): the reference moves by as much and what the
  // filter learnt still fits, as long as its lead has been played.
  float fit = 0, fit_here = 0;
  const int32_t exact = echo_exact(pos + CHAIN_FRAME, echo_at, ECHO_BIN, &fit);
  if (g_delay_found) {
    // The loudness of voiced speech repeats with its pitch, so a match a few bins off can
    // fit as well as the echo's own: the samples themselves decide.
    echo_exact(pos + CHAIN_FRAME, g_echo_exact, 0, &fit_here);
    if (fit < fit_here + ECHO_EXACT_BETTER) {
      g_delay_streak = 0;
      return;
    }
  }
  const int32_t shifted = g_align_used + (exact - g_echo_exact);
  const int32_t played = (int32_t)(head - pos - (uint32_t)CHAIN_FRAME) - exact;  // beyond the echo
  const uint32_t end = pos + CHAIN_FRAME;
  const uint32_t back = std::min<uint32_t>({(uint32_t)n * ECHO_BIN, end - g_mic_first * ECHO_BIN,
                                            (uint32_t)(MIC_KEPT - CHAIN_FRAME)});
  if (g_delay_found && shifted - exact >= 0 && shifted - exact <= played) {
    g_align_used = shifted;
    g_echo_exact = exact;
    echo_move_note(pos, 'm', best);
    // While the reference was off, the filter kept adapting to it and may have lost what
    // it learnt: a fresh one, taught by the frames since the move, is tried beside it.
    if (!g_echo_alt) g_echo_alt = echo_new();
    speex_echo_state_reset(g_echo_alt);
    echo_replay(g_echo_alt, end, std::min<uint32_t>(back, (uint32_t)ECHO_EXACT_SPAN), g_align_used);
    g_trial_frames = ECHO_TRIAL_FRAMES;
    g_trial_main = g_trial_alt = 0;
    g_doubt_frames = ECHO_DOUBT_FRAMES;  // and the echo is in doubt until one of them fits
    g_doubt_good = 0;
    return;
  }
  // What the filter learnt belongs to the old alignment: it starts afresh, and learns at
  // once from the frames the match was found in (the microphone kept since), so the echo
  // is cancelled from the next frame on rather than a second later.
  speex_echo_state_reset(g_echo);
  g_trial_frames = 0;
  g_align_used = found;
  g_echo_exact = exact;
  echo_replay(g_echo, end, back, found);
  g_delay_found = true;
  echo_move_note(pos, 's', best);
}

static double frame_power(const int16_t *x) {
  double sum = 0;
  for (int i = 0; i < CHAIN_FRAME; ++i) sum += (double)x[i] * x[i];
  return sum / CHAIN_FRAME;
}

// The gain of this frame after the chain: below 1 while an underrun leaves the echo's
// place in doubt and the canceller does not fit (capture thread, after echo_frame).
static float echo_doubt(const int16_t *mic, const int16_t *ref, const int16_t *out) {
  const uint32_t underruns = g_voice_counters.underruns.load(std::memory_order_relaxed);
  if (underruns != g_underruns_seen) {
    g_underruns_seen = underruns;
    if (g_delay_found) {
      g_doubt_frames = ECHO_DOUBT_FRAMES;
      g_doubt_good = 0;
    }
  }
  if (g_doubt_frames <= 0) return 1;
  --g_doubt_frames;
  // The far end plays: in the frame's reference, or in what the speakers were given last
  // (the reference can lag behind an echo that moved later).
  int16_t last[CHAIN_FRAME];
  reference_at(last, g_ref_head.load(std::memory_order_acquire) - CHAIN_FRAME);
  const double far = std::max(frame_power(ref), frame_power(last));
  if (far < (double)ECHO_SEARCH_LEVEL * ECHO_SEARCH_LEVEL) return 1;
  if (frame_power(out) * ECHO_DOUBT_CANCELLED < frame_power(mic)) {
    if (++g_doubt_good >= ECHO_DOUBT_GOOD) g_doubt_frames = 0;
    return 1;
  }
  g_doubt_good = 0;
  return ECHO_DOUBT_GAIN;
}

// One frame through the canceller, or through both during a trial (capture thread).
static void echo_frame(const int16_t *mic, const int16_t *ref, int16_t *out) {
  speex_echo_cancellation(g_echo, mic, ref, out);
  if (g_trial_frames <= 0) return;
  int16_t alt[CHAIN_FRAME];
  speex_echo_cancellation(g_echo_alt, mic, ref, alt);
  g_trial_main = g_trial_main * ECHO_TRIAL_SMOOTH + frame_power(out);
  g_trial_alt = g_trial_alt * ECHO_TRIAL_SMOOTH + frame_power(alt);
  if (--g_trial_frames > 0 || g_trial_alt * ECHO_TRIAL_BETTER >= g_trial_main) return;
  std::swap(g_echo, g_echo_alt);
  g_pre_config = -1;  // the preprocessor is given the new g_echo
  echo_move_note(g_chain_pos - CHAIN_FRAME, 'f',
                 (float)(10 * std::log10((g_trial_main + 1) / (g_trial_alt + 1))));
}

// The preprocessor's switches: denoising also carries the residual echo suppression, so it
// runs for either; without noise suppression its noise floor is 0 dB (nothing taken away).
static void preprocess_configure(bool echo, bool noise, bool gain) {
  const int config = echo | noise << 1 | gain << 2;
  if (config == g_pre_config) return;
  g_pre_config = config;
  spx_int32_t denoise = echo || noise, suppress = noise ? NOISE_SUPPRESS_DB : 0, agc = gain;
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_AGC, &agc);
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? g_echo : nullptr);
}

// One frame of CHAIN_FRAME samples (g_chain_in) through the chain, into the block.
static void chain_frame() {
  int16_t out[CHAIN_FRAME];
  const uint32_t pos = g_chain_pos - CHAIN_FRAME;
  const bool echo = g_echo_on.load(std::memory_order_relaxed) && g_echo &&
                    g_align_known.load(std::memory_order_acquire);
  const bool noise = g_noise_on.load(std::memory_order_relaxed) && g_pre;
  const bool gain = g_gain_on.load(std::memory_order_relaxed) && g_pre;
  float doubt_gain = 1;  // below 1 while the echo's place is in doubt (echo_doubt)
  if (echo) {
    if (!g_echo_running) {
      speex_echo_state_reset(g_echo);
      g_trial_frames = g_doubt_frames = 0;
    }
    int16_t ref[CHAIN_FRAME];
    reference_read(ref, pos);
    for (int i = 0; i < CHAIN_FRAME; ++i) g_mic_kept[(pos + (uint32_t)i) % MIC_KEPT] = g_chain_in[i];
    echo_frame(g_chain_in, ref, out);
    doubt_gain = echo_doubt(g_chain_in, ref, out);
    // The speakers' stream reopened: the echo moved, so it is looked for in what the
    // microphone hears from now on.
    const bool reopened = g_play_reopened.exchange(false, std::memory_order_acquire);
    if (reopened) echo_move_note(pos, 'r');
    echo_delay_search(g_chain_in, pos, !g_echo_running || reopened);
  } else {
    memcpy(out, g_chain_in, sizeof out);
  }
  g_echo_running = echo;
  // The frame's level before the preprocessor, so its gain does not move it: what the meter
  // shows and the voice-activation threshold is compared with.
  double power = 0;
  for (int i = 0; i < CHAIN_FRAME; ++i) power += (double)out[i] * out[i];
  g_block_power += power;
  const float level = (float)std::min(1.0, std::sqrt(power / CHAIN_FRAME) / 32768.0);
  bool vad = false;
  int delay = 0;  // the preprocessor hands each frame on one frame later
  if (g_pre && (echo || noise || gain)) {
    preprocess_configure(echo, noise, gain);
    speex_preprocess_run(g_pre, out);
    // Speech probability, with the start and continue thresholds of speex's own detector.
    spx_int32_t prob = 0;
    speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_GET_PROB, &prob);
    vad = g_was_speech = prob >= (g_was_speech ? 20 : 35);
    delay = CHAIN_FRAME;
  }
  if (doubt_gain < 1)
    for (int16_t &x : out) x = (int16_t)std::lrint(x * doubt_gain);
  // Speech, per frame: the level at least the threshold and well above the noise floor
  // (the lowest level lately, rising 4 dB a second so steady noise becomes floor). Once the
  // gate is open half the threshold keeps it open, and so does speex's detector at half
  // the threshold, so the soft ends of words do not close it.
  g_floor = g_floor <= 0 || level < g_floor ? std::max(level, 1e-5f) : g_floor * FLOOR_RISE;
  const float threshold = g_activation_level.load(std::memory_order_relaxed);
  const bool speech = g_gate_open ? level >= threshold * 0.5f && (level >= g_floor * 2 || vad)
                                  : level >= threshold && level >= g_floor * 3;
  // With the preprocessor's delay the frame coming out is the one before this: it counts
  // as speech when either is (this one a look ahead at its onset).
  const bool out_speech = speech || (delay > 0 && g_frame_speech);
  g_frame_speech = speech;
  // Rising: clearly above the floor on its way up to the threshold (a soft onset).
  g_block_rising = g_block_rising || (level >= threshold * 0.25f && level >= g_floor * 4);
  memcpy(g_block + g_block_n, out, sizeof out);
  g_block_n += CHAIN_FRAME;
  g_block_speech = g_block_speech || out_speech;
  if (g_block_n < VOICE_BLOCK) return;
  g_block_pos = g_chain_pos - (uint32_t)delay - VOICE_BLOCK;
  const float block_level = (float)std::min(1.0, std::sqrt(g_block_power / VOICE_BLOCK) / 32768.0);
  capture_block(g_block, (int)sizeof g_block, g_block_speech, block_level, g_block_rising);
  g_block_n = 0;
  g_block_speech = g_block_rising = false;
  g_block_power = 0;
}

static void chain_push(const int16_t *s, int n) {
  while (n > 0) {
    const int take = std::min(n, CHAIN_FRAME - g_chain_n);
    memcpy(g_chain_in + g_chain_n, s, (size_t)take * sizeof(int16_t));
    g_chain_n += take;
    g_chain_pos += (uint32_t)take;
    s += take;
    n -= take;
    if (g_chain_n == CHAIN_FRAME) {
      chain_frame();
      g_chain_n = 0;
    }
  }
}

void voice_capture_drain() {
  constexpr int PART = 1024;
  int16_t raw[PART], at16[PART * 2 + 64];  // 8 kHz devices double
  for (;;) {
    uint32_t tail = g_raw_tail.load(std::memory_order_relaxed);
    const uint32_t head = g_raw_head.load(std::memory_order_acquire);
    const int n = (int)std::min<uint32_t>(head - tail, PART);
    if (n == 0) return;
    for (int i = 0; i < n; ++i, ++tail) raw[i] = g_raw_ring[tail % RAW_RING];
    g_raw_tail.store(tail, std::memory_order_release);
    if (!g_cap_rs) {
      chain_push(raw, n);
      continue;
    }
    spx_uint32_t in_len = (spx_uint32_t)n, out_len = (spx_uint32_t)(sizeof at16 / sizeof at16[0]);
    speex_resampler_process_int(g_cap_rs, 0, raw, &in_len, at16, &out_len);
    chain_push(at16, (int)out_len);
  }
}

void voice_playback_frames(const VoiceDeviceIo &io, int16_t *frames, int n) {
  const int ch = io.channels > 0 ? io.channels : 1;
  const int want = std::clamp(n, 0, DEVICE_FRAMES_MAX);
  int done = 0;
  if (!g_play_rs) {
    while (done < want) {
      const int m = std::min(want - done, MIX_MAX);
      out_mix(g_play_dev + done, m);
      done += m;
    }
  } else {
    const int rate = io.rate > 0 ? io.rate : VOICE_RATE;
    for (int guard = 0; done < want && guard < 64; ++guard) {
      // Mix as much as the rest of the block needs (and a few samples more), no further.
      const int need = (int)((int64_t)(want - done) * VOICE_RATE / rate) + 4;
      const int add = std::min(need - g_play16_n, MIX_MAX - g_play16_n);
      if (add > 0) {
        out_mix(g_play16 + g_play16_n, add);
        g_play16_n += add;
      }
      spx_uint32_t in_len = (spx_uint32_t)g_play16_n, out_len = (spx_uint32_t)(want - done);
      speex_resampler_process_int(g_play_rs, 0, g_play16, &in_len, g_play_dev + done, &out_len);
      g_play16_n -= (int)in_len;
      memmove(g_play16, g_play16 + in_len, (size_t)g_play16_n * sizeof(int16_t));
      done += (int)out_len;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c) frames[i * ch + c] = i < done ? g_play_dev[i] : 0;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Devices, start and stop (main thread)
// ---------------------------------------------------------------------------------------

const char *g_pa_library = "libportaudio.so.2";
int g_voice_device_rate;

// The PortAudio functions the engine calls, resolved from g_pa_library on first use (main
// thread; complete once pa_ready has answered true, never changed after).
struct PaFunctions {
  decltype(&Pa_Initialize) initialize;
  decltype(&Pa_Terminate) terminate;
  decltype(&Pa_GetDeviceCount) device_count;
  decltype(&Pa_GetDeviceInfo) device_info;
  decltype(&Pa_GetDefaultInputDevice) default_input;
  decltype(&Pa_GetDefaultOutputDevice) default_output;
  decltype(&Pa_IsFormatSupported) is_format_supported;
  decltype(&Pa_OpenStream) open_stream;
  decltype(&Pa_StartStream) start_stream;
  decltype(&Pa_AbortStream) abort_stream;
  decltype(&Pa_CloseStream) close_stream;
  decltype(&Pa_GetStreamInfo) stream_info;
  void (*alsa_realtime)(PaStream *, int);  // PaAlsa_EnableRealtimeScheduling; may be null
};
static PaFunctions g_pa;

static bool g_pa_ready, g_pa_failed;
static PaStream *g_in, *g_out;
static std::thread g_cap_thread;
static std::atomic<bool> g_cap_quit;

// Loads g_pa_library and fills g_pa; false (g_pa left empty, one line on stderr) when the
// library or any of its functions is missing. The library stays loaded.
static bool pa_load() {
  void *lib = dlopen(g_pa_library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "parlane: voice without audio devices: cannot load %s: %s\n",
            g_pa_library, dlerror());
    return false;
  }
  PaFunctions f{};
  const struct {
    const char *name;
    void **slot;
  } syms[] = {
      {"Pa_Initialize", (void **)&f.initialize},
      {"Pa_Terminate", (void **)&f.terminate},
      {"Pa_GetDeviceCount", (void **)&f.device_count},
      {"Pa_GetDeviceInfo", (void **)&f.device_info},
      {"Pa_GetDefaultInputDevice", (void **)&f.default_input},
      {"Pa_GetDefaultOutputDevice", (void **)&f.default_output},
      {"Pa_IsFormatSupported", (void **)&f.is_format_supported},
      {"Pa_OpenStream", (void **)&f.open_stream},
      {"Pa_StartStream", (void **)&f.start_stream},
      {"Pa_AbortStream", (void **)&f.abort_stream},
      {"Pa_CloseStream", (void **)&f.close_stream},
      {"Pa_GetStreamInfo", (void **)&f.stream_info},
  };
  for (const auto &s : syms) {
    dlerror();
    *s.slot = dlsym(lib, s.name);
    if (!*s.slot) {
      const char *why = dlerror();
      fprintf(stderr, "parlane: voice without audio devices: %s in %s: %s\n", s.name,
              g_pa_library, why ? why : "null symbol");
      dlclose(lib);
      return false;
    }
  }
  // Only the ALSA host has it, and nothing depends on it.
  f.alsa_realtime = (void (*)(PaStream *, int))dlsym(lib, "PaAlsa_EnableRealtimeScheduling");
  g_pa = f;
  return true;
}

static bool pa_ready() {
  if (g_pa_ready || g_pa_failed) return g_pa_ready;
  if (!pa_load()) {
    g_pa_failed = true;
    return false;
  }
  // PortAudio probes every sound system it was built with; those that are not running
  // (JACK, on most desktops) print their complaints to stderr. Quiet for the probe only.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  g_pa_ready = g_pa.initialize() == paNoError;
  if (saved >= 0 && null_fd >= 0) dup2(saved, STDERR_FILENO);
  if (null_fd >= 0) close(null_fd);
  if (saved >= 0) close(saved);
  g_pa_failed = !g_pa_ready;
  if (g_pa_ready) QObject::connect(qApp, &QCoreApplication::aboutToQuit, voice_shutdown);
  return g_pa_ready;
}

void voice_shutdown() {
  voice_stop();
  chain_free();
  if (g_pa_ready) g_pa.terminate();
  g_pa_ready = false;
}

static int device_channels(const PaDeviceInfo *d, bool input) {
  return input ? d->maxInputChannels : d->maxOutputChannels;
}

QStringList voice_device_names(bool input) {
  QStringList names{QString()};
  if (!pa_ready()) return names;
  const int n = g_pa.device_count();
  for (int i = 0; i < n; ++i) {
    const PaDeviceInfo *d = g_pa.device_info(i);
    if (d && device_channels(d, input) > 0) names.append(QString::fromUtf8(d->name));
  }
  return names;
}

// The stored device when it is still there, else the system default.
static PaDeviceIndex pick_device(bool input) {
  const QString want = def_get(input ? VOICE_INPUT_KEY : VOICE_OUTPUT_KEY);
  if (!want.isEmpty()) {
    const int n = g_pa.device_count();
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo *d = g_pa.device_info(i);
      if (d && device_channels(d, input) > 0 && want == QString::fromUtf8(d->name)) return i;
    }
  }
  return input ? g_pa.default_input() : g_pa.default_output();
}

static int pa_in_cb(const void *in, void *, unsigned long n, const PaStreamCallbackTimeInfo *,
                    PaStreamCallbackFlags flags, void *) {
  if (flags & paInputOverflow) g_voice_counters.overflows.fetch_add(1, std::memory_order_relaxed);
  if (in && g_run) voice_capture_frames(g_voice_in_io, (const int16_t *)in, (int)n);
  return paContinue;
}

static int pa_out_cb(const void *, void *out, unsigned long n, const PaStreamCallbackTimeInfo *,
                     PaStreamCallbackFlags flags, void *) {
  if (flags & paOutputUnderflow) g_voice_counters.underruns.fetch_add(1, std::memory_order_relaxed);
  voice_playback_frames(g_voice_out_io, (int16_t *)out, (int)n);
  return paContinue;
}

// Opens a stream at 16 kHz mono where the device allows it, else at the device's own rate
// (and stereo where it has no mono); the engine converts. Blocks of DEVICE_BLOCK_MS, with
// the device's low latency but at least `least`: through PulseAudio's ALSA plugin on a
// loaded machine, 10 ms blocks with 20 ms of playback buffer underran every few seconds
// once the senders' rings ran dry as often as not; with 40 ms the speakers' side held some
// 120 ms. Playback asks for 20 ms first (two blocks, the least PortAudio's ALSA host
// gives): each sender's cushion grows after a gap instead, and the stream itself reopens
// with more after a burst of underruns (playback_check). Null when nothing opens.
constexpr int DEVICE_BLOCK_MS = 10;
constexpr double CAPTURE_LATENCY_MIN = 0.020;
static PaStream *open_stream(bool input, VoiceDeviceIo *io, double least) {
  *io = {0, 0, 0.0};
  const PaDeviceIndex dev = pick_device(input);
  const PaDeviceInfo *d = dev == paNoDevice ? nullptr : g_pa.device_info(dev);
  if (!d || device_channels(d, input) < 1) return nullptr;
  const int stereo = device_channels(d, input) >= 2 ? 2 : 1;
  const int own_rate = g_voice_device_rate > 0 ? g_voice_device_rate : (int)d->defaultSampleRate;
  const VoiceDeviceIo tries[] = {{VOICE_RATE, 1, 0.0}, {VOICE_RATE, stereo, 0.0},
                                 {own_rate, 1, 0.0}, {own_rate, stereo, 0.0}};
  for (const VoiceDeviceIo &t : tries) {
    if (t.rate < 8000 || t.rate > DEVICE_RATE_MAX) continue;
    if (g_voice_device_rate > 0 && t.rate != g_voice_device_rate) continue;
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = t.channels;
    p.sampleFormat = paInt16;
    const double low = input ? d->defaultLowInputLatency : d->defaultLowOutputLatency;
    p.suggestedLatency = low > least ? low : least;
    const PaStreamParameters *ip = input ? &p : nullptr, *op = input ? nullptr : &p;
    if (g_pa.is_format_supported(ip, op, t.rate) != paFormatIsSupported) continue;
    const unsigned long frames = (unsigned long)(t.rate * DEVICE_BLOCK_MS / 1000);
    PaStream *s = nullptr;
    if (g_pa.open_stream(&s, ip, op, t.rate, frames, paClipOff | paDitherOff,
                      input ? pa_in_cb : pa_out_cb, nullptr) == paNoError) {
      *io = t;
      // The callbacks run at realtime priority where the system lets the process have it
      // (else as before): a busy machine then delays them less, and the speakers starve
      // less often, each time moving the echo.
      if (g_pa.alsa_realtime) g_pa.alsa_realtime(s, 1);
      const PaStreamInfo *info = g_pa.stream_info(s);
      if (info) io->latency = input ? info->inputLatency : info->outputLatency;
      return s;
    }
  }
  return nullptr;
}

static void capture_loop() {
  while (!g_cap_quit) {
    g_cap_wake.acquire();
    voice_capture_drain();
  }
}

// The speakers' least latency: PLAYBACK_LATENCY_MIN, doubled each time a check finds a
// burst of underruns, up to PLAYBACK_LATENCY_MAX (main thread).
static double g_play_least = PLAYBACK_LATENCY_MIN;
static uint32_t g_underruns_checked;
static int g_play_checks;  // checks since the stream (re)opened
static QTimer *g_play_timer;

// A storm of underruns (a machine too busy for the buffer: through PulseAudio's ALSA plugin
// each one also drops what was queued, so they come in storms that chop the far end and
// move its echo by seconds) reopens the speakers' stream with twice the latency. Reopening
// holds this thread while PortAudio connects again and moves the echo, so lesser bursts
// are left alone. The capture side then looks for the echo afresh.
static void playback_check() {
  const uint32_t now = g_voice_counters.underruns.load(std::memory_order_relaxed);
  const uint32_t burst = now - g_underruns_checked;
  g_underruns_checked = now;
  // A stream that has just started underruns a few times while the server fills its
  // buffers: the first second does not count.
  if (++g_play_checks <= PLAYBACK_SETTLE_CHECKS) return;
  if (!g_out || burst < UNDERRUN_BURST || g_play_least >= PLAYBACK_LATENCY_MAX) return;
  g_pa.abort_stream(g_out);
  g_pa.close_stream(g_out);
  g_play_least = std::min(g_play_least * 2, PLAYBACK_LATENCY_MAX);
  VoiceDeviceIo io;
  g_out = open_stream(false, &io, g_play_least);
  // The playback thread is stopped: its converter can change hands.
  if (g_out && io.rate != g_voice_out_io.rate) {
    if (g_play_rs) speex_resampler_destroy(g_play_rs);
    g_play_rs = io.rate != VOICE_RATE ? resampler(VOICE_RATE, io.rate) : nullptr;
  }
  g_play16_n = 0;
  g_voice_out_io = g_out ? io : VoiceDeviceIo{0, 0, 0.0};
  g_latency16.store(device_latency16(g_voice_in_io, io), std::memory_order_relaxed);
  if (g_out && g_pa.start_stream(g_out) != paNoError) {
    g_pa.close_stream(g_out);
    g_out = nullptr;
    g_voice_out_io = {0, 0, 0.0};
  }
  g_underruns_checked = g_voice_counters.underruns.load(std::memory_order_relaxed);
  g_play_checks = 0;
  g_play_reopened.store(true, std::memory_order_release);
}

void voice_start() {
  if (g_run) return;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    memset(g_peers, 0, sizeof g_peers);
  }
  voice_settings_changed();
  volumes_load();
  g_run = true;
  if (g_voice_no_devices || !pa_ready()) {
    g_voice_in_io = g_voice_out_io = {VOICE_RATE, 1, 0.0};
    voice_io_reset(g_voice_in_io, g_voice_out_io);
    return;
  }
  VoiceDeviceIo in_io, out_io;
  g_play_least = PLAYBACK_LATENCY_MIN;
  g_out = open_stream(false, &out_io, g_play_least);
  g_in = open_stream(true, &in_io, CAPTURE_LATENCY_MIN);
  g_voice_in_io = in_io;
  g_voice_out_io = out_io;
  voice_io_reset(in_io, out_io);
  if (g_out && g_pa.start_stream(g_out) != paNoError) {
    g_pa.close_stream(g_out);
    g_out = nullptr;
  }
  if (g_out) {
    g_underruns_checked = 0;
    g_play_checks = 0;
    g_play_timer = new QTimer;
    QObject::connect(g_play_timer, &QTimer::timeout, playback_check);
    g_play_timer->start(PLAYBACK_CHECK_MS);
  }
  if (!g_in) return;  // playback keeps running
  g_cap_quit = false;
  g_cap_thread = std::thread(capture_loop);
  if (g_pa.start_stream(g_in) != paNoError) {
    g_pa.close_stream(g_in);
    g_in = nullptr;
  }
}

void voice_stop() {
  if (!g_run) return;
  g_run = false;
  delete g_play_timer;
  g_play_timer = nullptr;
  if (g_in) {
    g_pa.abort_stream(g_in);
    g_pa.close_stream(g_in);
    g_in = nullptr;
  }
  if (g_cap_thread.joinable()) {
    g_cap_quit = true;
    g_cap_wake.release();
    g_cap_thread.join();
  }
  if (g_out) {
    g_pa.abort_stream(g_out);
    g_pa.close_stream(g_out);
    g_out = nullptr;
  }
  g_voice_in_io = g_voice_out_io = {0, 0, 0.0};
  g_level = 0;
}
