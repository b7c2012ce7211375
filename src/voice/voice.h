// The audio engine's entry points used by the rest of the client.
#pragma once

#include <QString>
#include <atomic>

// Network thread: one incoming voice frame.
void voice_on_pcm(const QString &from_peer_id, const QString &pcm_b64, int sample_rate);
void voice_start();
void voice_stop();
void voice_set_muted(bool on);
void voice_set_deafened(bool on);

// Frames handed to the engine so far and the last one's sample rate (any thread).
extern std::atomic<long> g_voice_frames_in;
extern std::atomic<int> g_voice_last_rate;
