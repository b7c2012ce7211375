// Audio engine. Capture and playback arrive with voice rooms; until then incoming frames
// are counted and dropped, and the switches only record their state.
#include "voice/voice.h"

std::atomic<long> g_voice_frames_in;
std::atomic<int> g_voice_last_rate;
static bool g_running, g_muted, g_deafened;  // main thread

void voice_on_pcm(const QString &, const QString &, int sample_rate) {
  g_voice_last_rate.store(sample_rate);
  g_voice_frames_in.fetch_add(1);
}

void voice_start() { g_running = true; }
void voice_stop() { g_running = false; }
void voice_set_muted(bool on) { g_muted = on; }
void voice_set_deafened(bool on) { g_deafened = on; }
