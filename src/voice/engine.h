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
constexpr int PEER_STALE_S = 6;          // a sender silent this long frees its slot
constexpr double SPEAKING_POWER = 360000.0;  // mean square above which a block is speech

struct PeerBuffer {
  char peer_id[PEER_ID_MAX];
  int16_t samples[PEER_RING];
  uint32_t read_pos;
  uint32_t write_pos;
  int64_t last_heard;  // wall-clock seconds
  uint8_t active;
};

extern PeerBuffer g_peers[PEER_SLOTS];  // guarded by g_lock
extern std::mutex g_lock;               // the engine's only lock; never nested
// Engine flags, read and written without the lock: a late view costs at most one block.
extern std::atomic<bool> g_run, g_muted, g_deaf, g_speaking;

// One captured block of n bytes of 16 kHz samples: speaking detection and sending
// (the capture thread).
void in_cb(const void *data, int nbytes);
// Mixes every sender into one block of VOICE_BLOCK samples (the playback thread).
void out_fill(int16_t *out);

// Standard base64 ("=" and anything outside the alphabet skipped); returns the byte count.
// out must hold (len / 4) * 3 + 4 bytes.
int voice_b64_decode(QStringView text, uint8_t *out);
// Writes the base64 of n bytes with "=" padding; returns the character count.
int voice_b64_encode(const uint8_t *data, int n, char *out);

// Rate conversion between a device's rate and 16 kHz: linear interpolation, streaming
// (the position carries over from one call to the next).
struct VoiceResampler {
  double step;   // input samples per output sample
  double frac;   // where the next output sample lies after `prev`, in input samples
  int16_t prev;  // the last input sample consumed
};
void voice_resampler_init(VoiceResampler *r, int from_rate, int to_rate);
// Consumes n samples; returns how many were written to out (at most out_cap).
int voice_resample(VoiceResampler *r, const int16_t *in, int n, int16_t *out, int out_cap);

// Device callbacks' block paths, without the device: n frames of `channels` interleaved
// samples at `rate` in, 16 kHz blocks out to in_cb (capture) or pulled from out_fill
// (playback). Exposed so tests can run the conversions of devices that do not open at
// 16 kHz.
struct VoiceDeviceIo {
  int rate, channels;
};
void voice_capture_frames(const VoiceDeviceIo &io, const int16_t *frames, int n);
void voice_playback_frames(const VoiceDeviceIo &io, int16_t *frames, int n);
// Resets the conversion state of both directions for a device format.
void voice_io_reset(const VoiceDeviceIo &in, const VoiceDeviceIo &out);
// Runs in_cb for every complete block captured so far (the capture thread's loop body).
void voice_capture_drain();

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
