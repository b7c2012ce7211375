// Test support for real audio devices: records PulseAudio sources with parec and measures
// what was heard. The devices come from scripts/with-audio (null sinks parlane_a_out,
// parlane_b_out and parlane_silence, a 1000 Hz source parlane_tone); a test that needs them
// skips when rig_audio_available() is false.
#pragma once

#include "devserver.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <cstdint>
#include <memory>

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

// ---- sounds to play -------------------------------------------------------------------
// All PCM below is signed 16-bit little endian, mono.

// The sentence spoken by espeak-ng (American English voice, default speed), at 16 kHz,
// normalised to a peak of -3 dBFS; made once and kept in speech-cache/ beside the test
// program, so every run plays the same samples. Empty when espeak-ng or sox fail.
QByteArray rig_speech(const QString &text);
QByteArray rig_silence(int ms, int rate = RIG_RATE);
QByteArray rig_sine(int ms, int rate, double freq, double amplitude);
// White noise of the given rms, the same for the same seed.
QByteArray rig_noise(int samples, double rms, quint32 seed);
// a + gain * b, sample by sample, with saturation; as long as the longer of the two.
QByteArray rig_mix(const QByteArray &a, const QByteArray &b, double gain = 1.0);
// The same PCM resampled by sox to rate (for feeding a 48 kHz microphone).
QByteArray rig_resample(const QByteArray &pcm, int from_rate, int to_rate);
// Writes a WAV file (for listening and spectrograms); false when it cannot.
bool rig_write_wav(const QString &path, const QByteArray &pcm, int rate = RIG_RATE);

// Plays pcm at `rate` into a sink with pacat; returns once the player runs, with the
// wall-clock time it was launched in property "rig_started_ms". rig_play_wait waits for the
// end (up to ms), stops and frees the player.
QProcess *rig_play_start(const char *sink, const QByteArray &pcm, int rate = RIG_RATE);
bool rig_play_wait(QProcess *player, int ms);

// ---- measuring ------------------------------------------------------------------------

// Mean square (power) of n samples, and decibels of a power ratio.
double rig_power(const int16_t *s, int n);
double rig_db(double power_ratio);
// Amplitude of the sine component at freq (Goertzel): a pure sine of amplitude A gives A.
double rig_tone_amplitude(const int16_t *s, int n, int rate, double freq);
// The same, and rig_tone_ratio, as the median over whole blocks of `block` samples: a gap
// or a jump in the wave (a buffer lost on a busy machine) spoils one block, not the whole.
double rig_tone_amplitude_median(const int16_t *s, int n, int rate, double freq, int block);
double rig_tone_ratio_median(const int16_t *s, int n, int rate, double freq, int block);
// Root mean square per bin of `bin` samples.
QVector<double> rig_envelope(const int16_t *s, int n, int bin);
// Where needle lies in haystack (both envelopes of the same bin): the offset in bins, from
// lo to hi, at which their normalised correlation (means removed) is highest; the
// correlation in *score. -1 when no offset in range fits.
int rig_align(const QVector<double> &haystack, const QVector<double> &needle, int lo, int hi,
              double *score = nullptr);

// The frames a client sent, as the dev server received them (ds_voice_recorded), one after
// another: their samples, and each frame's arrival time and first sample.
struct RigSent {
  QByteArray pcm;
  QList<qint64> ms;     // arrival time of frame k
  QList<int> first;     // index of frame k's first sample in pcm
  const int16_t *samples() const { return reinterpret_cast<const int16_t *>(pcm.constData()); }
  int count() const { return int(pcm.size() / 2); }
  // The first frame that arrived at or after ms (frames.size() if none).
  int frame_at(qint64 ms) const;
  // For frames sent without a break (the continuous mode): the sample that was captured at
  // about wall-clock time ms (clamped to the samples there are). A frame leaves as soon as
  // its last sample is captured, but a busy machine delays some frames and then sends them
  // in a burst, so the samples are placed by the median of (arrival time - the time its
  // last sample has in the stream) over all frames, in zero_ms.
  int sample_at(qint64 ms) const;
  qint64 zero_ms = 0;
};
RigSent rig_sent(const QList<DsVoiceFrame> &frames);

// ---- a voice client in a process of its own ------------------------------------------

// parlane_voice_peer (tests/peer/): signs in with the token, joins the room and then takes
// commands. source and sink are the PulseAudio devices it records and plays; args go to
// the peer after the room (settings as KEY=VALUE, --device-rate=N); each peer keeps its
// settings in a folder of its own named by `name`.
struct RigPeer {
  std::unique_ptr<QProcess> proc;
  QByteArray out;
  RigPeer();
  ~RigPeer();
  // Waits until the peer printed this line (10 s at most by default).
  bool wait_line(const QByteArray &line, int ms = 10000);
  // Sends a command and waits for its "ok"; the lines it printed before that are in *said.
  bool command(const char *cmd, QList<QByteArray> *said = nullptr);
};
std::unique_ptr<RigPeer> rig_peer_start(const QString &base_url, const QString &token,
                                        int64_t room, const char *source, const char *sink,
                                        const QStringList &args = {},
                                        const QString &name = QString());
