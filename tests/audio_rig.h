// Test support for real audio devices: records PulseAudio sources with parec and measures
// what was heard. The devices come from scripts/with-audio (null sinks parlane_a_out,
// parlane_b_out and parlane_silence, a 1000 Hz source parlane_tone); a test that needs them
// skips when rig_audio_available() is false.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

class QProcess;

// True when scripts/with-audio set up a PulseAudio server (PARLANE_AUDIO) and it answers.
bool rig_audio_available();

// What a recording heard: signed 16-bit little-endian, mono, 16 kHz.
struct RigRecording {
  QByteArray pcm;
  // QDateTime::currentMSecsSinceEpoch() at the first recorded sample (to within ~10 ms):
  // sample i was heard at about started_ms + i / 16.
  qint64 started_ms = 0;

  const int16_t *samples() const { return reinterpret_cast<const int16_t *>(pcm.constData()); }
  int count() const { return int(pcm.size() / 2); }
};

constexpr int RIG_RATE = 16000;

// Starts recording what is played into a sink (its .monitor source), or a source itself.
// Both return once the recorder delivers samples (or after 5 s if it never does).
QProcess *rig_record_start(const char *sink);
QProcess *rig_record_source_start(const char *source);
// Stops the recorder, frees it and returns what it heard.
RigRecording rig_record_stop(QProcess *recorder);

// Goertzel power at freq over the total power of the n samples: about 1 for a pure tone
// at freq (whatever its level), about 0 for other frequencies, 0 for digital silence.
double rig_tone_ratio(const int16_t *s, int n, int rate, double freq);

// Root mean square, in sample units (a full-scale sine is about 23170).
double rig_rms(const int16_t *s, int n);

// Index of the first whole block of `block` samples whose tone ratio at freq is at least
// min_ratio and whose rms is at least min_rms; -1 if none.
int rig_first_tone_block(const int16_t *s, int n, int rate, double freq, int block,
                         double min_ratio, double min_rms);
