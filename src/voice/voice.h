// The audio engine's entry points used by the rest of the client.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Network thread: one incoming voice frame ("from_peer_id", "pcm_b64", "sample_rate").
void voice_on_pcm(QStringView from_peer_id, QStringView pcm_b64, int sample_rate);

// Main thread.
void voice_start();
void voice_stop();
void voice_set_muted(bool on);
void voice_set_deafened(bool on);
bool voice_running();

// Level of the last captured block, 0 (silence) to 1 (full scale), as a meter shows it.
// Any thread.
float voice_input_level();

// Audio devices by name, the system default first (as ""): main thread. The chosen devices
// are stored under the settings keys below; a stored device that is gone means the default.
constexpr char VOICE_INPUT_KEY[] = "audio_input";
constexpr char VOICE_OUTPUT_KEY[] = "audio_output";
QStringList voice_device_names(bool input);

// Releases the audio service at quit (main thread; runs by itself when the application quits).
void voice_shutdown();
