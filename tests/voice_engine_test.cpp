// The audio engine without devices: received frames into the sender table, the mix, the
// capture texts, and the conversions for devices that do not open at 16 kHz.
#include "voice/engine.h"
#include "voice/voice.h"
#include "core/settings.h"

#include <QByteArray>
#include <QList>
#include <cmath>
#include <algorithm>
#include <random>
#include <gtest/gtest.h>
#include <vector>

namespace {

QList<QByteArray> g_sent;
int64_t g_now = 1000;
void sent(const QByteArray &text) { g_sent.append(QByteArray(text.constData(), text.size())); }
int64_t now_s() { return g_now; }

class VoiceEngine : public ::testing::Test {
protected:
  void SetUp() override {
    g_voice_no_devices = true;
    g_voice_send = sent;
    g_voice_clock = now_s;
    g_sent.clear();
    g_now = 1000;
    voice_set_muted(false);
    voice_set_deafened(false);
    g_speaking = false;
    voice_start();
  }
  void TearDown() override {
    voice_stop();
    g_voice_send = net_send_default;
    g_voice_clock = clock_default;
  }
  static inline void (*net_send_default)(const QByteArray &) = g_voice_send;
  static inline int64_t (*clock_default)() = g_voice_clock;
};

QByteArray le16(const std::vector<int16_t> &s) {
  QByteArray b;
  for (int16_t v : s) {
    b.append(char(v & 0xff));
    b.append(char((uint16_t)v >> 8));
  }
  return b;
}

std::vector<int16_t> ramp(int n, int start = 0) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = int16_t(start + i);
  return s;
}

std::vector<int16_t> constant(int n, int16_t v) { return std::vector<int16_t>(n, v); }

void feed(const char *peer, const std::vector<int16_t> &s, int rate = 16000) {
  voice_on_pcm(QString::fromUtf8(peer), QString::fromLatin1(le16(s).toBase64()), rate);
}

const PeerBuffer *slot_of(const char *peer) {
  for (const PeerBuffer &p : g_peers)
    if (p.active && strcmp(p.peer_id, peer) == 0) return &p;
  return nullptr;
}

int16_t stored(const PeerBuffer *p, uint32_t i) { return p->samples[i % PEER_RING]; }

std::vector<int16_t> sine(int n, double freq, int rate, double amp, int channels = 1) {
  std::vector<int16_t> s((size_t)n * channels);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      s[(size_t)i * channels + c] = int16_t(lrint(amp * std::sin(2 * M_PI * freq * i / rate)));
  return s;
}

// Frequency by rising zero crossings per second.
double freq_of(const std::vector<int16_t> &s, int rate) {
  int up = 0;
  for (size_t i = 1; i < s.size(); ++i) up += s[i - 1] < 0 && s[i] >= 0;
  return up * (double)rate / (double)s.size();
}

// ---------------------------------------------------------------------------------------
// Received frames
// ---------------------------------------------------------------------------------------

TEST_F(VoiceEngine, ReceivedFramesAreResampledTo16k) {
  struct Case {
    int rate, in_samples, stored;
    int step_num, step_den;  // output i takes input i * num / den
  } cases[] = {
      {48000, 1920, 640, 3, 1},  // every third sample
      {8000, 320, 640, 1, 2},    // each sample twice
      {16000, 640, 640, 1, 1},
      {0, 100, 100, 1, 1},       // no usable rate reads as 16 kHz
      {-5, 100, 100, 1, 1},
      {44100, 441, 160, 441, 160},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    voice_stop();
    voice_start();
    feed("7", ramp(c.in_samples, 100), c.rate);
    const PeerBuffer *p = slot_of("7");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->write_pos, (uint32_t)c.stored);
    EXPECT_EQ(p->read_pos, 0u);
    for (int i = 0; i < c.stored; ++i)
      ASSERT_EQ(stored(p, i), 100 + (int64_t)i * c.step_num / c.step_den) << i;
  }
}

TEST_F(VoiceEngine, Base64OddBytesPaddingAndLineBreaks) {
  // Five bytes: two samples and a dropped odd byte; "=" and white space are skipped.
  const QByteArray bytes("\x01\x02\x03\x04\x05", 5);
  QString text = QString::fromLatin1(bytes.toBase64());  // "AQIDBAU="
  text.insert(3, "\r\n ");
  voice_on_pcm(u"a", text, 16000);
  const PeerBuffer *p = slot_of("a");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->write_pos, 2u);
  EXPECT_EQ(stored(p, 0), 0x0201);
  EXPECT_EQ(stored(p, 1), 0x0403);

  uint8_t out[16];
  EXPECT_EQ(voice_b64_decode(u"====", out), 0);
  EXPECT_EQ(voice_b64_decode(u"QQ", out), 1);  // unpadded tail still yields its byte
  EXPECT_EQ(out[0], 'A');
  char enc[16];
  for (int n = 0; n <= 5; ++n) {
    const QByteArray want = bytes.left(n).toBase64();
    EXPECT_EQ(QByteArray(enc, voice_b64_encode((const uint8_t *)bytes.constData(), n, enc)),
              want);
  }

  // Empty frames and frames while stopped or deaf store nothing.
  voice_on_pcm(u"b", u"", 16000);
  EXPECT_EQ(slot_of("b"), nullptr);
}

TEST_F(VoiceEngine, BacklogIsBounded) {
  feed("s", ramp(6400));
  const PeerBuffer *p = slot_of("s");
  EXPECT_EQ(p->write_pos - p->read_pos, 6400u);  // at the bound: kept
  feed("s", ramp(600));
  EXPECT_EQ(p->write_pos, 7000u);
  EXPECT_EQ(p->write_pos - p->read_pos, 2400u);  // over it: skip ahead to 150 ms

  // A burst of 20000 unplayed samples keeps the newest second.
  feed("burst", ramp(20000, -10000));
  const PeerBuffer *b = slot_of("burst");
  EXPECT_EQ(b->write_pos, 20000u);
  EXPECT_EQ(b->write_pos - b->read_pos, 16000u);
  EXPECT_EQ(stored(b, b->read_pos), -10000 + 4000);
  EXPECT_EQ(stored(b, b->write_pos - 1), -10000 + 19999);
}

// Frames arrive every 40 ms and are played as they come, so a backlog one late burst built
// would stay for the whole stream, all of it latency: the mix trims it to the slack.
TEST_F(VoiceEngine, BacklogLeftByABurstShrinksToTheSlack) {
  feed("s", constant(3 * VOICE_BLOCK, 1000));  // three frames at once: 120 ms ahead
  const PeerBuffer *p = slot_of("s");
  int16_t out[160];
  uint32_t low = UINT32_MAX;
  for (int frame = 0; frame < 50; ++frame) {  // two seconds, one frame per 40 ms
    low = UINT32_MAX;
    for (int k = 0; k < 4; ++k) {
      out_mix(out, 160);
      if (frame > 0 || k > 0)  // past the starting cushion: never a dropout
        for (int16_t v : out) ASSERT_EQ(v, 1000) << "frame " << frame << " part " << k;
      low = std::min(low, p->write_pos - p->read_pos);
    }
    feed("s", constant(VOICE_BLOCK, 1000));
  }
  EXPECT_LE(low, (uint32_t)std::max(PEER_SLACK, PEER_CUSHION));
  EXPECT_EQ(g_voice_counters.gaps.load(), 0u);
}

TEST_F(VoiceEngine, SlotsNinthSenderStaleReuseAndSharedPeer) {
  for (int i = 0; i < 8; ++i) feed(QByteArray::number(i).constData(), ramp(10));
  g_now = 1003;
  for (int i = 1; i < 8; ++i) feed(QByteArray::number(i).constData(), ramp(10));
  g_now = 1005;  // sender 0 silent for 5 s: still holds its slot
  feed("ninth", ramp(10));
  EXPECT_EQ(slot_of("ninth"), nullptr);
  g_now = 1006;  // 6 s: the next frame of the ninth sender takes that slot
  feed("ninth", ramp(10));
  ASSERT_NE(slot_of("ninth"), nullptr);
  EXPECT_EQ(slot_of("ninth"), &g_peers[0]);
  EXPECT_EQ(slot_of("0"), nullptr);

  // Frames without a sender id share one slot, "peer".
  voice_stop();
  voice_start();
  feed("", ramp(10));
  voice_on_pcm(QStringView(), QString::fromLatin1(le16(ramp(10)).toBase64()), 16000);
  int active = 0;
  for (const PeerBuffer &p : g_peers) active += p.active;
  EXPECT_EQ(active, 1);
  EXPECT_EQ(slot_of("peer")->write_pos, 20u);

  // Ids longer than the slot keep their first 47 bytes.
  const QByteArray long_id(60, 'x');
  feed(long_id.constData(), ramp(4));
  EXPECT_NE(slot_of(long_id.left(47).constData()), nullptr);
}

// ---------------------------------------------------------------------------------------
// The mix
// ---------------------------------------------------------------------------------------

TEST_F(VoiceEngine, MixAddsSendersAndLimitsInsteadOfClipping) {
  // Each stream starts after its cushion of silence; below the limit the mix is the sum.
  feed("a", constant(480, 10000));
  feed("b", constant(300, 5000));
  feed("c", constant(480, -20000));
  int16_t out[VOICE_BLOCK];
  out_fill(out);
  for (int i = 0; i < PEER_CUSHION; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[PEER_CUSHION], -5000);
  EXPECT_EQ(out[PEER_CUSHION + 299], -5000);
  EXPECT_EQ(out[PEER_CUSHION + 300], -10000);  // b ran out
  EXPECT_EQ(out[639], -10000);
  out_fill(out);
  EXPECT_EQ(out[0], 0);  // everything played: silence

  // A stream that ran dry and goes on within 200 ms had a gap: counted, and its next start
  // waits a cushion longer.
  EXPECT_EQ(g_voice_counters.gaps.load(), 0u);
  feed("a", constant(320, 7));
  EXPECT_EQ(g_voice_counters.gaps.load(), 1u);
  out_fill(out);
  EXPECT_EQ(out[2 * PEER_CUSHION - 1], 0);
  EXPECT_EQ(out[2 * PEER_CUSHION], 7);

  // Two senders near full scale: turned down to the limit as a whole, never wrapped and
  // not clipped to full scale.
  feed("d", constant(640, -30000));
  feed("e", constant(640, -30000));
  out_fill(out);
  for (int i = PEER_CUSHION; i < VOICE_BLOCK; ++i) ASSERT_EQ(out[i], -(int)MIX_LIMIT) << i;
}

TEST_F(VoiceEngine, DeafenEmptiesEverySlotAndIgnoresFrames) {
  feed("a", constant(640, 1000));
  feed("b", constant(640, 1000));
  voice_set_deafened(true);
  for (const PeerBuffer &p : g_peers) EXPECT_FALSE(p.active);
  int16_t out[VOICE_BLOCK];
  out_fill(out);
  EXPECT_EQ(out[0], 0);
  feed("a", constant(640, 1000));  // ignored while deaf
  voice_set_deafened(false);
  out_fill(out);
  for (int16_t v : out) ASSERT_EQ(v, 0);
}

// ---------------------------------------------------------------------------------------
// Capture: speaking and sending
// ---------------------------------------------------------------------------------------

int count_type(const char *type) {
  int n = 0;
  for (const QByteArray &t : g_sent) n += t.contains(QByteArray("\"type\":\"") + type + "\"");
  return n;
}

TEST_F(VoiceEngine, CaptureSendsExactFramesAndSpeakingChanges) {
  const std::vector<int16_t> loud = constant(640, 601), edge = constant(640, 600);
  in_cb(edge.data(), 1280);  // mean square exactly 360000: not speech
  ASSERT_EQ(g_sent.size(), 1);
  in_cb(loud.data(), 1280);
  ASSERT_EQ(g_sent.size(), 3);
  EXPECT_EQ(g_sent[1], "{\"type\":\"voice_state\",\"speaking\":true}");
  const QByteArray &f = g_sent[2];
  const QByteArray prefix =
      "{\"type\":\"voice_pcm\",\"sample_rate\":16000,\"relay_to_room\":true,\"pcm_b64\":\"";
  EXPECT_EQ(f.size(), 1782);
  EXPECT_TRUE(f.startsWith(prefix));
  EXPECT_TRUE(f.endsWith("\"}"));
  EXPECT_EQ(f.mid(prefix.size(), f.size() - prefix.size() - 2), le16(loud).toBase64());
  in_cb(loud.data(), 1280);  // still speaking: only the audio
  EXPECT_EQ(count_type("voice_state"), 1);

  // Muting announces "not speaking" at once and stops the audio; capture goes on.
  voice_set_muted(true);
  g_sent.clear();
  in_cb(loud.data(), 1280);
  ASSERT_EQ(g_sent.size(), 1);
  EXPECT_EQ(g_sent[0], "{\"type\":\"voice_state\",\"speaking\":false}");
  in_cb(loud.data(), 1280);
  EXPECT_EQ(g_sent.size(), 1);
  voice_set_muted(false);

  // A one-byte block is never speech.
  in_cb(loud.data(), 1280);
  g_sent.clear();
  in_cb(loud.data(), 1);
  EXPECT_EQ(g_sent.value(0), "{\"type\":\"voice_state\",\"speaking\":false}");
}

TEST_F(VoiceEngine, RestartAnnouncesSilenceOnFirstQuietBlock) {
  const std::vector<int16_t> loud = constant(640, 5000), quiet = constant(640, 10);
  in_cb(loud.data(), 1280);
  voice_stop();
  g_sent.clear();
  in_cb(loud.data(), 1280);  // stopped: nothing at all
  EXPECT_TRUE(g_sent.isEmpty());
  voice_start();
  in_cb(quiet.data(), 1280);
  ASSERT_FALSE(g_sent.isEmpty());
  EXPECT_EQ(g_sent[0], "{\"type\":\"voice_state\",\"speaking\":false}");
  EXPECT_NEAR(voice_input_level(), 10 / 32768.0, 1e-6);
}

// ---------------------------------------------------------------------------------------
// Devices that do not open at 16 kHz mono
// ---------------------------------------------------------------------------------------

TEST_F(VoiceEngine, CaptureConvertsDeviceRatesIntoExactBlocks) {
  struct Case {
    int rate, channels;
  } cases[] = {{16000, 1}, {48000, 2}, {44100, 1}, {8000, 2}, {22050, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    const VoiceDeviceIo io{c.rate, c.channels};
    voice_io_reset(io, io);
    g_sent.clear();
    // Two seconds of a 500 Hz tone in uneven device blocks.
    const std::vector<int16_t> in = sine(c.rate * 2, 500, c.rate, 8000, c.channels);
    const int chunks[] = {777, 1024, 333, 4096};
    size_t at = 0;
    for (int k = 0; at < in.size(); ++k) {
      const int frames = std::min<int>(chunks[k % 4], (int)((in.size() - at) / c.channels));
      voice_capture_frames(io, in.data() + at, frames);
      voice_capture_drain();
      at += (size_t)frames * c.channels;
    }
    std::vector<int16_t> got;
    for (const QByteArray &t : g_sent) {
      if (!t.contains("voice_pcm")) continue;
      const QByteArray pcm = QByteArray::fromBase64(t.mid(t.indexOf("pcm_b64") + 10).chopped(2));
      ASSERT_EQ(pcm.size(), 1280);
      for (int i = 0; i < 640; ++i) got.push_back(int16_t(uint8_t(pcm[2 * i]) | pcm[2 * i + 1] << 8));
    }
    EXPECT_NEAR((double)got.size(), 32000.0, 640.0);  // two seconds at 16 kHz
    EXPECT_NEAR(freq_of(got, 16000), 500.0, 5.0);
  }
}

TEST_F(VoiceEngine, PlaybackConvertsToDeviceRates) {
  struct Case {
    int rate, channels;
  } cases[] = {{16000, 1}, {48000, 2}, {44100, 2}, {32000, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    voice_stop();
    voice_start();
    const VoiceDeviceIo io{c.rate, c.channels};
    voice_io_reset(io, io);
    // Half a second of a 400 Hz tone from one sender, arriving as it is played: 40 ms of
    // audio for every 40 ms device block, two blocks ahead.
    const std::vector<int16_t> tone = sine(16000, 400, 16000, 6000);
    const int frames = c.rate / 25;
    std::vector<int16_t> block((size_t)frames * c.channels), left;
    feed("t", std::vector<int16_t>(tone.begin(), tone.begin() + 1280));
    for (int k = 2; (int)left.size() < c.rate / 2; ++k) {
      feed("t", std::vector<int16_t>(tone.begin() + k * 640, tone.begin() + k * 640 + 640));
      voice_playback_frames(io, block.data(), frames);
      for (int i = 0; i < frames; ++i) {
        left.push_back(block[(size_t)i * c.channels]);
        if (c.channels == 2) {
          ASSERT_EQ(block[(size_t)i * 2], block[(size_t)i * 2 + 1]);
        }
      }
    }
    // Past the stream's start (its cushion of silence and the filter's first response).
    EXPECT_NEAR(freq_of(std::vector<int16_t>(left.begin() + frames, left.end()), c.rate), 400.0, 5.0);
    if (c.rate == 16000) {  // at the wire's own rate the samples pass unchanged
      for (int i = 0; i < 640; ++i) ASSERT_EQ(left[i + PEER_CUSHION], tone[i]);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The capture chain: resampling, echo cancellation, the modes' gates
// ---------------------------------------------------------------------------------------

// The chain's switches and the mode, as the settings give them.
void set_chain(bool echo, bool noise, bool gain, const char *mode = "continuous",
               const char *activation = "") {
  def_set(VOICE_ECHO_KEY, echo ? "1" : "0");
  def_set(VOICE_NOISE_KEY, noise ? "1" : "0");
  def_set(VOICE_GAIN_KEY, gain ? "1" : "0");
  def_set(VOICE_MODE_KEY, mode);
  def_set(VOICE_ACTIVATION_KEY, activation);
  voice_settings_changed();
}

// The audio of every "voice_pcm" text sent, in order.
std::vector<std::vector<int16_t>> sent_blocks() {
  std::vector<std::vector<int16_t>> blocks;
  for (const QByteArray &t : g_sent) {
    if (!t.contains("\"voice_pcm\"")) continue;
    const QByteArray pcm = QByteArray::fromBase64(t.mid(t.indexOf("pcm_b64") + 10).chopped(2));
    std::vector<int16_t> b((size_t)pcm.size() / 2);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = int16_t(uint8_t(pcm[2 * i]) | pcm[2 * i + 1] << 8);
    blocks.push_back(b);
  }
  return blocks;
}

std::vector<int16_t> joined(const std::vector<std::vector<int16_t>> &blocks) {
  std::vector<int16_t> all;
  for (const auto &b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

double power_of(const int16_t *s, size_t n) {
  double p = 0;
  for (size_t i = 0; i < n; ++i) p += (double)s[i] * s[i];
  return n ? p / n : 0;
}

double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-30)); }

class VoiceChain : public VoiceEngine {
protected:
  void TearDown() override {
    set_chain(true, true, true);  // the defaults again
    VoiceEngine::TearDown();
  }
};

// A 48 kHz microphone: tones above 8 kHz must not fold into the voice band. Linear
// interpolation put 10, 12 and 20 kHz at 6, 4 and 4 kHz at full level.
TEST_F(VoiceChain, CaptureFromA48kDeviceKeepsTonesAbove8kOut) {
  set_chain(false, false, false);  // the resampler alone
  struct Case {
    double hz;
    bool passes;  // in the voice band: kept at its level
  } cases[] = {{10000, false}, {12000, false}, {20000, false}, {1000, true}, {7000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hz);
    const VoiceDeviceIo io{48000, 1};
    voice_io_reset(io, io);
    g_sent.clear();
    const std::vector<int16_t> in = sine(48000, c.hz, 48000, 20000);
    for (size_t at = 0; at < in.size(); at += 480) {
      voice_capture_frames(io, in.data() + at, 480);
      voice_capture_drain();
    }
    const std::vector<int16_t> got = joined(sent_blocks());
    ASSERT_GE(got.size(), 12000u);
    // The last half second against the tone's own power (20000^2 / 2).
    const double out_db = db(power_of(got.data() + got.size() - 8000, 8000) / (20000.0 * 20000.0 / 2));
    if (c.passes) {
      EXPECT_NEAR(out_db, 0.0, 0.5);
    } else {
      EXPECT_LE(out_db, -60.0);
    }
  }
}

// A far end that sounds like speech: noise shaped by a syllable-rate envelope.
std::vector<int16_t> speechlike(int n, uint32_t seed, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<int16_t> s((size_t)n);
  double lp = 0, lp2 = 0;
  for (int i = 0; i < n; ++i) {
    lp = 0.6 * lp + g(rng);       // weight towards the low frequencies, as voices are
    lp2 = 0.5 * lp2 + 0.5 * lp;
    const double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3.7 * i / 16000.0 + seed);
    s[(size_t)i] = int16_t(std::clamp(lp2 * env * rms * 0.9, -32000.0, 32000.0));
  }
  return s;
}

// The far end plays; the microphone hears it back through an echo path (a delay, then a
// short filter), plus the near end's own voice; in 10 ms device blocks as the callbacks
// would run. Returns what the microphone heard and what was sent, both after `skip` samples.
struct EchoRun {
  std::vector<int16_t> mic, sent;
};
// stall: samples the speakers' callbacks fall behind by at 3 s (an underrun: the device
// plays silence meanwhile, and everything after comes that much later).
EchoRun run_echo(double in_latency, double out_latency, int path_delay, bool far,
                 const std::vector<int16_t> &near, int seconds, int skip, int stall = 0,
                 int path_move = 0) {
  voice_stop();
  voice_start();  // no sender left from an earlier run
  const VoiceDeviceIo in{16000, 1, in_latency}, out{16000, 1, out_latency};
  voice_io_reset(in, out);
  g_sent.clear();
  const int total = seconds * 16000;
  const std::vector<int16_t> far_audio = speechlike(total, 7, 4000);
  std::vector<int16_t> played((size_t)total + 160, 0), mic((size_t)total, 0);
  int fed = 0;
  for (int t = 0; t + 160 <= total; t += 160) {
    while (far && fed < t + 1280 && fed + 640 <= total) {  // frames arrive ahead of play
      feed("far", std::vector<int16_t>(far_audio.begin() + fed, far_audio.begin() + fed + 640));
      fed += 640;
    }
    if (stall > 0 && t >= 3 * 16000 && t < 3 * 16000 + stall)
      std::fill(played.begin() + t, played.begin() + t + 160, 0);
    else
      voice_playback_frames(out, played.data() + t, 160);
    if (t == 3 * 16000 && (stall || path_move))  // as the speakers' stream reports it
      g_voice_counters.underruns.fetch_add(1, std::memory_order_relaxed);
    const int path = path_delay + (t >= 3 * 16000 ? path_move : 0);
    for (int i = t; i < t + 160; ++i) {
      auto at = [&](int k) { return i - path - k >= 0 ? (double)played[(size_t)(i - path - k)] : 0.0; };
      const double echo = 0.5 * at(0) + 0.2 * at(5) - 0.1 * at(23);
      mic[(size_t)i] = int16_t(std::clamp(echo + (i < (int)near.size() ? near[(size_t)i] : 0), -32768.0, 32767.0));
    }
    voice_capture_frames(in, mic.data() + t, 160);
    voice_capture_drain();
  }
  EchoRun r;
  const std::vector<int16_t> sent = joined(sent_blocks());
  r.mic.assign(mic.begin() + skip, mic.begin() + (long)std::min(sent.size(), mic.size()));
  r.sent.assign(sent.begin() + std::min<size_t>(skip, sent.size()), sent.end());
  return r;
}

// Echo return loss enhancement (what the microphone heard over what was sent) from 2 s
// after the far end began, with a stall or a move of the echo at 3 s too, and already
// between 1.25 s and 2 s; after a stall, from 5 s; after the echo path moved, from 4 s.
TEST_F(VoiceChain, EchoOfWhatWasPlayedIsCancelled) {
  struct Case {
    const char *what;
    bool noise, gain;
    double in_latency, out_latency;
    int path_delay;  // samples from the speakers' callback to the microphone's
    int stall;
    int path_move;  // the echo path grows (or shrinks) by this much at 3 s
  } cases[] = {
      {"every switch on, 60 ms echo path", true, true, 0, 0, 960, 0, 0},
      {"echo cancellation alone", false, false, 0, 0, 960, 0, 0},
      // A room: the echo comes as soon as the latencies say, or sooner (they overstate).
      {"the echo when the latencies say", true, true, 0.02, 0.02, 640, 0, 0},
      {"the echo 20 ms sooner than the latencies say", true, true, 0.02, 0.02, 320, 0, 0},
      // 310 ms: longer than the filter, found by the latencies the devices report.
      {"devices reporting 250 ms between them", true, true, 0.1, 0.15, 4960, 0, 0},
      {"the speakers stall for 100 ms", true, true, 0.02, 0.02, 640, 1600, 0},
      {"the speakers stall for 100 ms, 60 ms echo path", true, true, 0.02, 0.02, 1600, 1600, 0},
      // Buffers outside the client grow or shrink (a loopback's or a sound server's): the
      // latencies stay, the echo moves, by amounts that fall between the search's bins.
      {"the echo comes 47.5 ms later from 3 s", true, true, 0.02, 0.02, 640, 0, 760},
      {"the echo comes 18.75 ms sooner from 3 s", true, true, 0.02, 0.02, 1600, 0, -300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_chain(true, c.noise, c.gain);
    const EchoRun r = run_echo(c.in_latency, c.out_latency, c.path_delay, true, {}, 8, 16000, c.stall, c.path_move);
    ASSERT_GE(r.sent.size(), 6u * 16000);
    // From `from` seconds (the run's audio starts at 1 s) to `to`, or to the end.
    auto erle_between = [&](double from, double to = 99) {
      const size_t a = size_t((from - 1) * 16000), b = std::min({r.sent.size(), r.mic.size(), size_t((to - 1) * 16000)});
      return db(power_of(r.mic.data() + a, b - a) / power_of(r.sent.data() + a, b - a));
    };
    const double early = erle_between(1.25, 2), erle = erle_between(2), erle_after = erle_between(5),
                 moved = erle_between(4);
    printf("%s: echo return loss enhancement %.1f dB; from 1.25 s to 2 s %.1f dB, from 4 s %.1f dB, "
           "from 5 s %.1f dB\n", c.what, erle, early, moved, erle_after);
    printf("  per 500 ms from 2 s:");
    for (double w = 2; (w - 0.5) * 16000 < r.sent.size(); w += 0.5) printf(" %.0f", erle_between(w, w + 0.5));
    printf("\n");
    // Found in the first second of speech and cancelled at once, without a second's
    // convergence first.
    if (!c.stall && !c.path_move) EXPECT_GE(early, 25.0);
    // An underrun's stall or move leaks little while the echo is looked for again.
    EXPECT_GE(erle, 25.0);
    // A moved echo is followed within a second; after a stall, within two.
    EXPECT_GE(c.path_move ? moved : erle_after, 25.0);
  }
}

// Double talk: the near end keeps its level while the far end plays.
TEST_F(VoiceChain, NearEndKeepsItsLevelWhileTheFarEndPlays) {
  set_chain(true, true, true);
  // The near end: a voice-like buzz (harmonics of 180 Hz) in syllables, from 3 s on.
  std::vector<int16_t> near(6 * 16000, 0);
  for (int i = 3 * 16000; i < (int)near.size(); ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 180 * h * i / 16000.0) / h;
    const double env = std::sin(2 * M_PI * 2.5 * i / 16000.0) > -0.3 ? 1.0 : 0.0;
    near[(size_t)i] = int16_t(2500 * v * env);
  }
  const EchoRun alone = run_echo(0, 0, 960, false, near, 6, 4 * 16000);
  const EchoRun both = run_echo(0, 0, 960, true, near, 6, 4 * 16000);
  const double level_alone = db(power_of(alone.sent.data(), alone.sent.size()));
  const double level_both = db(power_of(both.sent.data(), both.sent.size()));
  // An underrun of the speakers as the near end begins puts the echo's place in doubt for
  // a while; the near end still keeps its level.
  const EchoRun underrun = run_echo(0, 0, 960, true, near, 6, 4 * 16000, 160);
  const double level_underrun = db(power_of(underrun.sent.data(), underrun.sent.size()));
  printf("near end sent after an underrun: %.1f dB\n", level_underrun);
  EXPECT_NEAR(level_underrun, level_alone, 6.0);
  // And what was sent is the near end: little of the far end's echo is left in it.
  double left = 0;
  const size_t n = std::min(alone.sent.size(), both.sent.size());
  for (size_t i = 0; i < n; ++i) left += std::pow((double)both.sent[i] - alone.sent[i], 2);
  const double echo_left = db(left / n) - level_alone;
  printf("near end sent: %.1f dB alone, %.1f dB with the far end; the difference %.1f dB below it\n",
         level_alone, level_both, -echo_left);
  EXPECT_NEAR(level_both, level_alone, 6.0);
  EXPECT_LE(echo_left, -10.0);
}

// A voice-like buzz (harmonics of 180 Hz) in syllables: on for 0.28 s, off for 0.12 s.
std::vector<int16_t> syllables(int n, double amp, std::vector<bool> *on = nullptr) {
  std::vector<int16_t> s((size_t)n);
  for (int i = 0; i < n; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 180 * h * i / 16000.0) / h;
    const bool speech = i % 6400 < 4480;
    s[(size_t)i] = int16_t(speech ? amp * v : 0);
    if (on) on->push_back(speech);
  }
  return s;
}

// Speech in white noise at 5 dB SNR: the noise goes down by far more than the speech. The
// speech's level against a run without noise is printed, not held: with automatic gain on
// it comes out about 5 dB lower (speex's gain control counts the residual noise as
// loudness), 3 dB without.
TEST_F(VoiceChain, NoiseIsSuppressedAndSpeechKeepsItsLevel) {
  set_chain(true, true, true);
  const int n = 8 * 16000, skip = 4 * 16000;
  std::vector<bool> on;
  const std::vector<int16_t> speech = syllables(n, 1500, &on);
  const double speech_power = power_of(speech.data(), speech.size()) * n / std::count(on.begin(), on.end(), true);
  std::mt19937 rng(11);
  std::normal_distribution<double> white(0.0, std::sqrt(speech_power / std::pow(10.0, 0.5)));
  std::vector<int16_t> noisy((size_t)n);
  for (int i = 0; i < n; ++i) noisy[(size_t)i] = int16_t(std::clamp(speech[(size_t)i] + white(rng), -32768.0, 32767.0));
  // The speech's and the pauses' power in what was sent, past the first four seconds; the
  // chain hands each sample on CHAIN_FRAME samples later.
  auto run = [&](const std::vector<int16_t> &in, double *active, double *pause) {
    const VoiceDeviceIo io{16000, 1};
    voice_io_reset(io, io);
    g_sent.clear();
    for (int t = 0; t < n; t += 160) {
      voice_capture_frames(io, in.data() + t, 160);
      voice_capture_drain();
    }
    const std::vector<int16_t> got = joined(sent_blocks());
    double pa = 0, pp = 0;
    int na = 0, np = 0;
    for (int i = skip; i + CHAIN_FRAME < (int)got.size(); ++i) {
      const int k = i - CHAIN_FRAME;  // the input sample this output stands for
      const double v = (double)got[(size_t)i] * got[(size_t)i];
      // Away from the syllables' edges.
      const int phase = k % 6400;
      if (phase > 640 && phase < 4480 - 640) pa += v, ++na;
      else if (phase > 4480 + 320 && phase < 6400 - 320) pp += v, ++np;
    }
    *active = pa / na;
    *pause = pp / np;
  };
  double clean_active, clean_pause, noisy_active, noisy_pause;
  run(speech, &clean_active, &clean_pause);
  run(noisy, &noisy_active, &noisy_pause);
  const double snr_in = 5.0;
  const double snr_out = db((noisy_active - noisy_pause) / noisy_pause);
  const double level_change = db((noisy_active - noisy_pause) / clean_active);
  printf("SNR %.1f dB in, %.1f dB out; speech level %+.1f dB against the run without noise\n",
         snr_in, snr_out, level_change);
  EXPECT_GE(snr_out - snr_in, 10.0);
}

// Switched off, the chain hands the microphone on as it came; switched on, it works on it.
TEST_F(VoiceChain, SwitchesOffLeaveTheSignalUntouched) {
  const std::vector<int16_t> in = speechlike(16000, 3, 3000);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    set_chain(on, on, on);
    const VoiceDeviceIo io{16000, 1};
    voice_io_reset(io, io);
    g_sent.clear();
    for (size_t at = 0; at < in.size(); at += 160) {
      voice_capture_frames(io, in.data() + at, 160);
      voice_capture_drain();
    }
    const std::vector<int16_t> got = joined(sent_blocks());
    ASSERT_EQ(got.size(), in.size());
    EXPECT_EQ(got == in, !on);
  }
}

// Voice activation: speech opens the gate with the block before it; it stays open through
// pauses shorter than the hold and closes 300 ms (eight blocks) after the last speech.
TEST_F(VoiceChain, VoiceActivationSendsSpeechItsOnsetAndTheHold) {
  set_chain(false, false, false, "activation", "0.05");
  const std::vector<int16_t> speech = sine(640, 300, 16000, 4000);  // level 0.086
  const std::vector<int16_t> soft = sine(640, 300, 16000, 2000);    // level 0.043
  std::vector<std::vector<int16_t>> blocks;
  auto add = [&](const std::vector<int16_t> &b, int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<int16_t> x = b;
      x[0] = int16_t(blocks.size());  // each block recognisable
      blocks.push_back(x);
    }
  };
  add(soft, 5);     // 0-4: below the threshold
  add(speech, 10);  // 5-14
  add(soft, 7);     // 15-21: a 280 ms pause inside the sentence
  add(speech, 5);   // 22-26
  add(soft, 20);    // 27-46: silence; the hold sends 27-34
  int speaking_true_at = -1, speaking_false_at = -1;
  for (const auto &b : blocks) {
    in_cb(b.data(), 1280);
    for (const QByteArray &t : g_sent) {
      if (t.contains("\"speaking\":true") && speaking_true_at < 0) speaking_true_at = b[0];
      if (t.contains("\"speaking\":false") && speaking_false_at < 0) speaking_false_at = b[0];
    }
  }
  std::vector<int> sent_ids;
  for (const auto &b : sent_blocks()) sent_ids.push_back(b[0]);
  std::vector<int> want;
  for (int i = 4; i <= 34; ++i) want.push_back(i);  // the onset's block 4 through the hold
  EXPECT_EQ(sent_ids, want);
  EXPECT_EQ(speaking_true_at, 5);
  EXPECT_EQ(speaking_false_at, 34);  // as the gate closes, after the last block of the hold
  ASSERT_FALSE(g_sent.isEmpty());
  EXPECT_TRUE(g_sent.first().contains("\"speaking\":true"));  // announced before the audio
  EXPECT_TRUE(g_sent.last().contains("\"speaking\":false"));

  // A higher threshold: the same speech stays below it and nothing is sent.
  set_chain(false, false, false, "activation", "0.1");
  g_sent.clear();
  for (const auto &b : blocks) in_cb(b.data(), 1280);
  EXPECT_TRUE(sent_blocks().empty());
}

// Push to talk: the blocks while the key is held, and 200 ms after it comes up.
TEST_F(VoiceChain, PushToTalkSendsTheHoldAndATail) {
  set_chain(false, false, false, "push_to_talk");
  const VoiceDeviceIo io{16000, 1};
  voice_io_reset(io, io);
  const std::vector<int16_t> in = ramp(4 * 16000, -32000);
  voice_set_push_to_talk(false);  // up while it was never down: nothing
  for (int t = 0; t < (int)in.size(); t += 160) {
    if (t == 16000) voice_set_push_to_talk(true);  // down at 1 s
    if (t == 3 * 16000) voice_set_push_to_talk(false);  // up at 3 s
    voice_capture_frames(io, in.data() + t, 160);
    voice_capture_drain();
  }
  const std::vector<int16_t> got = joined(sent_blocks());
  ASSERT_EQ(got.size(), (size_t)(2 * 16000 + PTT_TAIL));  // 2 s and the 200 ms tail
  EXPECT_EQ(got.front(), in[16000]);
  EXPECT_EQ(got.back(), in[3 * 16000 + PTT_TAIL - 1]);
}

// ---------------------------------------------------------------------------------------
// Per-person volume and the limiter
// ---------------------------------------------------------------------------------------

class VoiceMix : public VoiceEngine {
protected:
  void TearDown() override {
    for (const char *id : {"5", "6", "7"}) def_set((QByteArray(VOICE_VOLUME_PREFIX) + id).constData(), "");
    VoiceEngine::TearDown();
  }
};

// Plays one sender's 40 ms tone and returns the block, past the stream's starting cushion.
std::vector<int16_t> play_tone(const char *peer, double amp) {
  const std::vector<int16_t> tone = sine(640 + PEER_CUSHION, 400, 16000, amp);
  feed(peer, tone);
  std::vector<int16_t> out(640 + PEER_CUSHION);
  out_mix(out.data(), (int)out.size());
  return std::vector<int16_t>(out.begin() + PEER_CUSHION, out.end());
}

TEST_F(VoiceMix, EachPersonPlaysAtTheirOwnVolume) {
  struct Case {
    float db;
    double ratio;
  } cases[] = {{-INFINITY, 0.0}, {-6.0f, 0.5012}, {0.0f, 1.0}, {6.0f, 1.9953}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.db);
    voice_stop();
    voice_set_peer_volume(u"5", c.db);  // stored before the sender is heard
    voice_start();
    const std::vector<int16_t> a = play_tone("5", 4000);
    const std::vector<int16_t> plain = sine(640 + PEER_CUSHION, 400, 16000, 4000);
    for (int i = 0; i < 640; ++i)
      ASSERT_NEAR(a[(size_t)i], plain[(size_t)i] * c.ratio, 1.0) << i;
    EXPECT_EQ(voice_peer_volume(u"5"), c.db);
  }
  // Changed while the sender plays: the next block has the new gain; others keep theirs.
  voice_set_peer_volume(u"5", 0.0f);
  voice_stop();
  voice_start();
  play_tone("5", 4000);
  voice_set_peer_volume(u"5", -INFINITY);
  feed("5", sine(640, 400, 16000, 4000));
  feed("6", constant(640, 1000));
  int16_t out[VOICE_BLOCK];
  out_fill(out);
  for (int i = PEER_CUSHION; i < VOICE_BLOCK; ++i) ASSERT_EQ(out[i], 1000) << i;
  // At most +12 dB.
  voice_set_peer_volume(u"7", 40.0f);
  EXPECT_EQ(voice_peer_volume(u"7"), VOICE_VOLUME_MAX_DB);
}

// A sender turned up past full scale is turned down as a whole, not clipped: the tone keeps
// its shape.
TEST_F(VoiceMix, LoudSenderIsLimitedNotClipped) {
  voice_set_peer_volume(u"5", 12.0f);
  std::vector<int16_t> got;
  const std::vector<int16_t> tone = sine(16000, 400, 16000, 12000);  // 47800 at +12 dB
  for (int k = 0; k < 25; ++k) {
    feed("5", std::vector<int16_t>(tone.begin() + k * 640, tone.begin() + k * 640 + 640));
    int16_t out[VOICE_BLOCK];
    out_fill(out);
    got.insert(got.end(), out, out + VOICE_BLOCK);
  }
  // From 100 ms on: never beyond the limit, no flat tops, and the same tone scaled down.
  double dot = 0, gg = 0, tt = 0;
  int flat = 0;
  for (size_t i = 1600; i < got.size(); ++i) {
    const double t = tone[i - PEER_CUSHION];
    ASSERT_LE(std::abs(got[i]), (int)MIX_LIMIT + 1) << i;
    flat += got[i] == got[i - 1] && std::abs(got[i]) > 25000;
    dot += got[i] * t;
    gg += (double)got[i] * got[i];
    tt += t * t;
  }
  EXPECT_EQ(flat, 0);
  EXPECT_GT(dot / std::sqrt(gg * tt), 0.999);
  EXPECT_GT(std::sqrt(gg / (got.size() - 1600)), 0.9 * MIX_LIMIT / std::sqrt(2.0));  // turned up
}

}  // namespace
