// The audio test rig: tone detection on made-up signals, and recording the devices that
// scripts/with-audio provides.
#include "audio_rig.h"

#include <QDateTime>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The phase is counted from offset, so the sine starts at zero there, and the samples before it
// keep the vector's initial 0. The cast does not clamp, so amplitude must stay within int16_t.
std::vector<int16_t> tone(int n, double freq, double amplitude, int offset = 0) {
  std::vector<int16_t> s(n);
  for (int i = offset; i < n; ++i)
    s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * freq * (i - offset) / RIG_RATE)));
  return s;
}

// The fixed seed gives the same noise on each run, so the ratio limits cannot fail by chance. The
// sum is not clamped: 8000 plus 4000 still fits.
std::vector<int16_t> with_noise(std::vector<int16_t> s, int spread) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> noise(-spread, spread);
  for (auto &v : s) v = int16_t(v + noise(gen));
  return s;
}

// Both bounds are inclusive, so 0 and 0 demand an exact zero.
struct RatioCase {
  const char *what;
  std::vector<int16_t> signal;
  double freq;
  double low, high;
};

}  // namespace

TEST(AudioRig, ToneRatio) {
  const int n = 640;
  const RatioCase cases[] = {
      {"tone at the frequency", tone(n, 1000, 8000), 1000, 0.97, 1.03},
      {"quiet tone at the frequency", tone(n, 1000, 60), 1000, 0.95, 1.05},
      {"tone between bins", tone(n, 1010, 8000), 1010, 0.95, 1.05},
      {"another tone", tone(n, 700, 8000), 1000, 0, 0.01},
      {"the tone, asked about a neighbour", tone(n, 1000, 8000), 1100, 0, 0.01},
      {"digital silence", std::vector<int16_t>(n), 1000, 0, 0},
      // Tone power 32e6 against noise power about 5.3e6.
      {"tone and noise", with_noise(tone(n, 1000, 8000), 4000), 1000, 0.75, 0.95},
      {"noise alone", with_noise(std::vector<int16_t>(n), 4000), 1000, 0, 0.05},
  };
  // For tone and noise the expected share is 32 / (32 + 5.3), about 0.86, inside the row's 0.75 to
  // 0.95.
  for (const auto &c : cases) {
    double r = rig_tone_ratio(c.signal.data(), int(c.signal.size()), RIG_RATE, c.freq);
    EXPECT_GE(r, c.low) << c.what;
    EXPECT_LE(r, c.high) << c.what;
  }
  EXPECT_EQ(rig_tone_ratio(nullptr, 0, RIG_RATE, 1000), 0);
}

TEST(AudioRig, Rms) {
  auto sine = tone(1600, 1000, 10000);
  // A sine's RMS is its amplitude over the root of two, here about 7071; the tolerance of 5
  // absorbs rounding to whole samples.
  EXPECT_NEAR(rig_rms(sine.data(), int(sine.size())), 10000 / std::sqrt(2.0), 5);
  std::vector<int16_t> dc(100, -1000);
  // The mean is not subtracted: a constant -1000 has level 1000.
  EXPECT_DOUBLE_EQ(rig_rms(dc.data(), int(dc.size())), 1000);
  std::vector<int16_t> zero(100);
  EXPECT_EQ(rig_rms(zero.data(), int(zero.size())), 0);
  EXPECT_EQ(rig_rms(nullptr, 0), 0);
}

TEST(AudioRig, FirstToneBlock) {
  const int block = 640, n = 20 * block;
  // Silence, then the tone from block 5 on.
  auto s = tone(n, 1000, 8000, 5 * block);
  EXPECT_EQ(rig_first_tone_block(s.data(), n, RIG_RATE, 1000, block, 0.8, 500), 5);
  // Starting half way through block 5, that block holds half the tone (ratio about 0.5).
  s = tone(n, 1000, 8000, 5 * block + block / 2);
  // The half-filled block still has an RMS near 4000, far above the floor of 500, so it is the
  // ratio limit alone that decides between 6 and 5.
  EXPECT_EQ(rig_first_tone_block(s.data(), n, RIG_RATE, 1000, block, 0.8, 500), 6);
  EXPECT_EQ(rig_first_tone_block(s.data(), n, RIG_RATE, 1000, block, 0.4, 500), 5);
  // Too quiet, the wrong frequency, or only in a trailing partial block: never.
  s = tone(n, 1000, 100, 5 * block);
  // Amplitude 100 gives an RMS near 71. The tone is pure, but it stays under the floor of 500.
  EXPECT_EQ(rig_first_tone_block(s.data(), n, RIG_RATE, 1000, block, 0.8, 500), -1);
  s = tone(n, 700, 8000, 5 * block);
  EXPECT_EQ(rig_first_tone_block(s.data(), n, RIG_RATE, 1000, block, 0.8, 500), -1);
  s = tone(n, 1000, 8000, 5 * block);
  EXPECT_EQ(rig_first_tone_block(s.data(), 5 * block + block / 2, RIG_RATE, 1000, block, 0.8, 500), -1);
}

TEST(AudioRig, RecordsTheToneSource) {
  if (!rig_audio_available())
    GTEST_SKIP() << "no private PulseAudio server: run the tests under scripts/with-audio";
  qint64 before = QDateTime::currentMSecsSinceEpoch();
  QProcess *rec = rig_record_source_start("parlane_tone");
  // Of these 400 ms, 200 ms of samples are enough below, which leaves room for the recorder to
  // start.
  QThread::msleep(400);
  RigRecording r = rig_record_stop(rec);
  ASSERT_GE(r.count(), RIG_RATE / 5) << "the recorder delivered too little";
  EXPECT_GE(r.started_ms, before);
  EXPECT_LE(r.started_ms, QDateTime::currentMSecsSinceEpoch());
  EXPECT_EQ(rig_first_tone_block(r.samples(), r.count(), RIG_RATE, 1000, 640, 0.9, 1000), 0);
  EXPECT_GT(rig_tone_ratio(r.samples(), r.count(), RIG_RATE, 1000), 0.9);
  EXPECT_LT(rig_tone_ratio(r.samples(), r.count(), RIG_RATE, 700), 0.01);
}

TEST(AudioRig, HearsWhatIsPlayedIntoASinkAndNowhereElse) {
  if (!rig_audio_available())
    GTEST_SKIP() << "no private PulseAudio server: run the tests under scripts/with-audio";
  // Both recorders run before anything is played; the one on parlane_a_out is the control that
  // must stay silent.
  QProcess *a = rig_record_start("parlane_a_out");
  QProcess *b = rig_record_start("parlane_b_out");
  auto played = tone(RIG_RATE / 2, 700, 8000);
  QProcess pacat;
  pacat.start("pacat", {"--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                        "-d", "parlane_b_out"});
  ASSERT_TRUE(pacat.waitForStarted(5000));
  pacat.write(reinterpret_cast<const char *>(played.data()), qint64(played.size() * 2));
  // End of input is what lets pacat finish; otherwise it would wait for more samples.
  pacat.closeWriteChannel();
  EXPECT_TRUE(pacat.waitForFinished(10000));
  RigRecording heard_b = rig_record_stop(b);
  RigRecording heard_a = rig_record_stop(a);
  ASSERT_GT(heard_b.count(), 0);
  // An empty recording also has RMS 0, so without this the silence check at the end could pass on
  // nothing.
  ASSERT_GT(heard_a.count(), 0);
  // Any block will do, since recording began before playback.
  EXPECT_GE(rig_first_tone_block(heard_b.samples(), heard_b.count(), RIG_RATE, 700, 640, 0.9, 1000), 0);
  EXPECT_EQ(rig_first_tone_block(heard_b.samples(), heard_b.count(), RIG_RATE, 1000, 640, 0.5, 100), -1);
  EXPECT_EQ(rig_rms(heard_a.samples(), heard_a.count()), 0);
}
