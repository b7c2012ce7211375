// Audio engine: microphone blocks out as "voice_pcm" text frames, received frames into
// per-sender playback buffers, and their mix out to the speakers.
//
// Threads:
//   main      voice_start, voice_stop, voice_set_muted, voice_set_deafened, devices
//   network   voice_on_pcm (decodes, resamples and stores a received frame under g_lock)
//   capture   in_cb: speaking detection and sending, fed 640-sample blocks by the
//             microphone's device callback through a lock-free ring
//   devices   PortAudio's own callback threads, one per stream: they convert between the
//             device's format and 16 kHz, take g_lock briefly (playback), and never
//             allocate, log or wait for anything else.
//
// PortAudio is loaded with dlopen the first time voice needs devices (a room joined, the
// device list shown), so a start that never uses voice does not load it and the sound
// libraries it pulls in. Without the library, voice runs as with no sound system.
//
// [SECTION] Tables and flags
// [SECTION] Base64
// [SECTION] Received frames
// [SECTION] Capture: speaking and sending
// [SECTION] Playback: the mix
// [SECTION] Rate conversion and device blocks
// [SECTION] Devices, start and stop
#include "voice/voice.h"
#include "voice/engine.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/ws.h"

#include <QCoreApplication>
#include <portaudio.h>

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

static std::atomic<int> g_mode{VOICE_MODE_CONTINUOUS};
static std::atomic<bool> g_ptt_held;

void voice_settings_changed() {
  const QString m = def_get(VOICE_MODE_KEY);
  g_mode = m == QLatin1String("activation")     ? VOICE_MODE_ACTIVATION
           : m == QLatin1String("push_to_talk") ? VOICE_MODE_PUSH_TO_TALK
                                                : VOICE_MODE_CONTINUOUS;
}
VoiceMode voice_mode() { return (VoiceMode)g_mode.load(); }
void voice_set_push_to_talk(bool held) { g_ptt_held = held; }

static QByteArray volume_key(QStringView user_id) {
  return QByteArray(VOICE_VOLUME_PREFIX) + user_id.toUtf8();
}
void voice_set_peer_volume(QStringView user_id, float db) {
  if (db > VOICE_VOLUME_MAX_DB) db = VOICE_VOLUME_MAX_DB;
  def_set(volume_key(user_id).constData(), std::isinf(db) ? QStringLiteral("-inf") : QString::number(db));
}
float voice_peer_volume(QStringView user_id) {
  const QString v = def_get(volume_key(user_id).constData());
  if (v == QLatin1String("-inf")) return -INFINITY;
  bool ok = false;
  const float db = v.toFloat(&ok);
  return ok && std::isfinite(db) ? std::min(db, VOICE_VOLUME_MAX_DB) : 0.0f;
}

void voice_set_deafened(bool on) {
  g_deaf = on;
  if (!on) return;
  std::lock_guard<std::mutex> hold(g_lock);
  for (PeerBuffer &p : g_peers) p.active = 0;
}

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
// [SECTION] Capture: speaking and sending (capture thread)
// ---------------------------------------------------------------------------------------

static char g_frame[2 * VOICE_BLOCK * 2 + 128];  // the text of one frame; capture thread

void in_cb(const void *data, int n) {
  if (!g_run || n <= 0) return;
  const int16_t *s = (const int16_t *)data;
  const int count = n / 2;
  double power = 0;
  for (int i = 0; i < count; ++i) power += (double)s[i] * s[i];
  if (count > 0) power /= count;
  g_level.store((float)std::min(1.0, std::sqrt(power) / 32768.0), std::memory_order_relaxed);

  const bool speaking = n > 1 && !g_muted && power > SPEAKING_POWER;
  if (speaking != g_speaking) {
    g_speaking = speaking;
    g_voice_send(QByteArray::fromRawData(speaking ? SPEAKING_TRUE : SPEAKING_FALSE,
                                         speaking ? sizeof SPEAKING_TRUE - 1
                                                  : sizeof SPEAKING_FALSE - 1));
  }
  if (!g_run || g_muted) return;
  if (2 * n + 128 > (int)sizeof g_frame) return;  // larger than any block: skipped
  int len = snprintf(g_frame, sizeof g_frame, PCM_PREFIX, VOICE_RATE);
  len += voice_b64_encode((const uint8_t *)data, n, g_frame + len);
  g_frame[len++] = '"';
  g_frame[len++] = '}';
  g_voice_send(QByteArray::fromRawData(g_frame, len));
}

// ---------------------------------------------------------------------------------------
// [SECTION] Playback: the mix (playback device thread)
// ---------------------------------------------------------------------------------------

void out_fill(int16_t *out) {
  memset(out, 0, VOICE_BLOCK * sizeof(int16_t));
  if (g_deaf) return;
  std::lock_guard<std::mutex> hold(g_lock);
  for (PeerBuffer &p : g_peers) {
    if (!p.active) continue;
    for (int i = 0; i < VOICE_BLOCK && p.read_pos != p.write_pos; ++i, ++p.read_pos) {
      int sum = out[i] + p.samples[p.read_pos % PEER_RING];
      out[i] = (int16_t)(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
  }
}

// ---------------------------------------------------------------------------------------
// [SECTION] Rate conversion and device blocks
// ---------------------------------------------------------------------------------------

void voice_resampler_init(VoiceResampler *r, int from_rate, int to_rate) {
  r->step = (double)from_rate / to_rate;
  r->frac = 1.0;  // the first output sample falls on the first input sample
  r->prev = 0;
}

int voice_resample(VoiceResampler *r, const int16_t *in, int n, int16_t *out, int out_cap) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    const int cur = in[i];
    while (r->frac <= 1.0) {
      if (o < out_cap) out[o++] = (int16_t)lrint(r->prev + (cur - r->prev) * r->frac);
      r->frac += r->step;
    }
    r->frac -= 1.0;
    r->prev = (int16_t)cur;
  }
  return o;
}

constexpr int DEVICE_FRAMES_MAX = 8192;  // frames per device callback handled at once
constexpr int DEVICE_RATE_MAX = 192000;
constexpr int CAPTURE_RING = 16384;      // 16 kHz samples between the device and in_cb
constexpr int PLAY_FIFO = DEVICE_FRAMES_MAX + VOICE_BLOCK * (DEVICE_RATE_MAX / VOICE_RATE) + 8;

VoiceDeviceIo g_voice_in_io, g_voice_out_io;

// Capture: the device thread converts and pushes, the capture thread pops whole blocks.
static VoiceResampler g_cap_rs;
static int16_t g_cap_mono[DEVICE_FRAMES_MAX];
static int16_t g_cap_16k[DEVICE_FRAMES_MAX + 8];
static int16_t g_cap_ring[CAPTURE_RING];
static std::atomic<uint32_t> g_cap_head, g_cap_tail;  // written by the pusher / the popper
static std::counting_semaphore<1 << 20> g_cap_wake(0);

// Playback: 16 kHz blocks from out_fill, converted to the device's rate.
static VoiceResampler g_play_rs;
static int16_t g_play_fifo[PLAY_FIFO];
static int g_play_have;

void voice_io_reset(const VoiceDeviceIo &in, const VoiceDeviceIo &out) {
  voice_resampler_init(&g_cap_rs, in.rate > 0 ? in.rate : VOICE_RATE, VOICE_RATE);
  voice_resampler_init(&g_play_rs, VOICE_RATE, out.rate > 0 ? out.rate : VOICE_RATE);
  g_cap_head = g_cap_tail = 0;
  g_play_have = 0;
}

static void capture_push(const int16_t *s, int n) {
  uint32_t head = g_cap_head.load(std::memory_order_relaxed);
  const uint32_t tail = g_cap_tail.load(std::memory_order_acquire);
  for (int i = 0; i < n && head - tail < (uint32_t)CAPTURE_RING; ++i, ++head)
    g_cap_ring[head % CAPTURE_RING] = s[i];  // a full ring drops the newest samples
  g_cap_head.store(head, std::memory_order_release);
}

void voice_capture_frames(const VoiceDeviceIo &io, const int16_t *frames, int n) {
  const int ch = io.channels > 0 ? io.channels : 1;
  // Parts small enough that their 16 kHz samples fit the scratch buffer.
  const int rate = io.rate > 0 ? io.rate : VOICE_RATE;
  const int max_part =
      rate >= VOICE_RATE ? DEVICE_FRAMES_MAX
                         : std::max(1, (int)((int64_t)DEVICE_FRAMES_MAX * rate / VOICE_RATE) - 2);
  while (n > 0) {
    const int part = n < max_part ? n : max_part;
    for (int i = 0; i < part; ++i) {
      int sum = 0;
      for (int c = 0; c < ch; ++c) sum += frames[i * ch + c];
      g_cap_mono[i] = (int16_t)(sum / ch);
    }
    int got = voice_resample(&g_cap_rs, g_cap_mono, part, g_cap_16k, DEVICE_FRAMES_MAX + 8);
    capture_push(g_cap_16k, got);
    frames += part * ch;
    n -= part;
  }
  g_cap_wake.release();
}

void voice_capture_drain() {
  int16_t block[VOICE_BLOCK];
  for (;;) {
    uint32_t tail = g_cap_tail.load(std::memory_order_relaxed);
    const uint32_t head = g_cap_head.load(std::memory_order_acquire);
    if (head - tail < (uint32_t)VOICE_BLOCK) return;
    for (int i = 0; i < VOICE_BLOCK; ++i, ++tail) block[i] = g_cap_ring[tail % CAPTURE_RING];
    g_cap_tail.store(tail, std::memory_order_release);
    in_cb(block, (int)sizeof block);
  }
}

void voice_playback_frames(const VoiceDeviceIo &io, int16_t *frames, int n) {
  const int ch = io.channels > 0 ? io.channels : 1;
  const int want = n < DEVICE_FRAMES_MAX ? n : DEVICE_FRAMES_MAX;
  int16_t block[VOICE_BLOCK];
  while (g_play_have < want) {
    out_fill(block);
    g_play_have += voice_resample(&g_play_rs, block, VOICE_BLOCK, g_play_fifo + g_play_have,
                                  PLAY_FIFO - g_play_have);
  }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c) frames[i * ch + c] = i < want ? g_play_fifo[i] : 0;
  g_play_have -= want;
  memmove(g_play_fifo, g_play_fifo + want, (size_t)g_play_have * sizeof(int16_t));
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
                    PaStreamCallbackFlags, void *) {
  if (in && g_run) voice_capture_frames(g_voice_in_io, (const int16_t *)in, (int)n);
  return paContinue;
}

static int pa_out_cb(const void *, void *out, unsigned long n, const PaStreamCallbackTimeInfo *,
                     PaStreamCallbackFlags, void *) {
  voice_playback_frames(g_voice_out_io, (int16_t *)out, (int)n);
  return paContinue;
}

// Opens a stream at 16 kHz mono where the device allows it, else at the device's own rate
// (and stereo where it has no mono); the engine converts. Null when nothing opens.
static PaStream *open_stream(bool input, VoiceDeviceIo *io) {
  *io = {0, 0};
  const PaDeviceIndex dev = pick_device(input);
  const PaDeviceInfo *d = dev == paNoDevice ? nullptr : g_pa.device_info(dev);
  if (!d || device_channels(d, input) < 1) return nullptr;
  const int stereo = device_channels(d, input) >= 2 ? 2 : 1;
  const int own_rate = g_voice_device_rate > 0 ? g_voice_device_rate : (int)d->defaultSampleRate;
  const VoiceDeviceIo tries[] = {{VOICE_RATE, 1}, {VOICE_RATE, stereo}, {own_rate, 1},
                                 {own_rate, stereo}};
  for (const VoiceDeviceIo &t : tries) {
    if (t.rate < 8000 || t.rate > DEVICE_RATE_MAX) continue;
    if (g_voice_device_rate > 0 && t.rate != g_voice_device_rate) continue;
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = t.channels;
    p.sampleFormat = paInt16;
    const double low = input ? d->defaultLowInputLatency : d->defaultLowOutputLatency;
    p.suggestedLatency = low > 0.04 ? low : 0.04;
    const PaStreamParameters *ip = input ? &p : nullptr, *op = input ? nullptr : &p;
    if (g_pa.is_format_supported(ip, op, t.rate) != paFormatIsSupported) continue;
    const unsigned long frames = (unsigned long)((int64_t)t.rate * VOICE_BLOCK / VOICE_RATE);
    PaStream *s = nullptr;
    if (g_pa.open_stream(&s, ip, op, t.rate, frames, paClipOff | paDitherOff,
                      input ? pa_in_cb : pa_out_cb, nullptr) == paNoError) {
      *io = t;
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

void voice_start() {
  if (g_run) return;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    memset(g_peers, 0, sizeof g_peers);
  }
  g_run = true;
  if (g_voice_no_devices || !pa_ready()) {
    g_voice_in_io = g_voice_out_io = {VOICE_RATE, 1};
    voice_io_reset(g_voice_in_io, g_voice_out_io);
    return;
  }
  VoiceDeviceIo in_io, out_io;
  g_out = open_stream(false, &out_io);
  g_in = open_stream(true, &in_io);
  g_voice_in_io = in_io;
  g_voice_out_io = out_io;
  voice_io_reset(in_io, out_io);
  if (g_out && g_pa.start_stream(g_out) != paNoError) {
    g_pa.close_stream(g_out);
    g_out = nullptr;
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
  g_voice_in_io = g_voice_out_io = {0, 0};
  g_level = 0;
}
