// The audio engine without devices: received frames into the sender table, the mix, the
// capture texts, and the conversions for devices that do not open at 16 kHz.
#include "voice/engine.h"
#include "voice/voice.h"

#include <QByteArray>
#include <QList>
#include <cmath>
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

TEST_F(VoiceEngine, MixSaturatesAndRunsOutToSilence) {
  feed("a", constant(640, 30000));
  feed("b", constant(300, 30000));
  feed("c", constant(640, -20000));
  int16_t out[VOICE_BLOCK];
  out_fill(out);
  // a + b clip at the top before c is added; once b runs out, a + c.
  EXPECT_EQ(out[0], 32767 - 20000);
  EXPECT_EQ(out[299], 32767 - 20000);
  EXPECT_EQ(out[300], 10000);
  out_fill(out);
  EXPECT_EQ(out[0], 0);  // everything played: silence

  feed("a", constant(640, -30000));
  feed("b", constant(640, -30000));
  out_fill(out);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[639], -32768);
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
    EXPECT_NEAR(freq_of(left, c.rate), 400.0, 5.0);
    if (c.rate == 16000) {  // at the wire's own rate the samples pass unchanged
      for (int i = 0; i < 640; ++i) ASSERT_EQ(left[i], tone[i]);
    }
  }
}

}  // namespace
