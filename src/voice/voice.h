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

// Level of the last block the capture chain handed on (what is sent, or would be), 0
// (silence) to 1 (full scale), as a meter shows it; the voice-activation threshold is
// compared with it.
// Any thread.
float voice_input_level();

// Audio devices by name, the system default first (as ""): main thread. The chosen devices
// are stored under the settings keys below; a stored device that is gone means the default.
constexpr char VOICE_INPUT_KEY[] = "audio_input";
constexpr char VOICE_OUTPUT_KEY[] = "audio_output";
QStringList voice_device_names(bool input);

// How the microphone reaches the room, and the capture chain's switches. voice_start reads
// these settings keys; voice_settings_changed reads them again (main thread).
//   VOICE_MODE_KEY         "continuous" (default), "activation" or "push_to_talk"
//   VOICE_ECHO_KEY, VOICE_NOISE_KEY, VOICE_GAIN_KEY   "1" (default) or "0"
//   VOICE_ACTIVATION_KEY   the voice-activation threshold as a meter level, "0.05" default
//   VOICE_PTT_KEY_KEY      the push-to-talk key, as QKeySequence's portable text
//   VOICE_VOLUME_PREFIX + user id   that person's playback gain in dB ("-inf" = muted,
//                          at most +12; absent = 0 dB)
enum VoiceMode : int { VOICE_MODE_CONTINUOUS = 0, VOICE_MODE_ACTIVATION = 1, VOICE_MODE_PUSH_TO_TALK = 2 };
constexpr char VOICE_MODE_KEY[] = "voice_mode";
constexpr char VOICE_ECHO_KEY[] = "voice_echo_cancellation";
constexpr char VOICE_NOISE_KEY[] = "voice_noise_suppression";
constexpr char VOICE_GAIN_KEY[] = "voice_auto_gain";
constexpr char VOICE_ACTIVATION_KEY[] = "voice_activation_level";
constexpr char VOICE_PTT_KEY_KEY[] = "voice_push_to_talk_key";
constexpr char VOICE_VOLUME_PREFIX[] = "voice_volume_";
constexpr float VOICE_VOLUME_MAX_DB = 12.0f;
void voice_settings_changed();
VoiceMode voice_mode();
// The push-to-talk key went down (true) or up (false). Any thread.
void voice_set_push_to_talk(bool held);
// One person's playback gain in dB (-INFINITY = muted, clamped to +12), stored under
// VOICE_VOLUME_PREFIX + user id and applied to that sender's slot in the mix (main thread).
void voice_set_peer_volume(QStringView user_id, float db);
float voice_peer_volume(QStringView user_id);

// Releases the audio service at quit (main thread; runs by itself when the application quits).
void voice_shutdown();
