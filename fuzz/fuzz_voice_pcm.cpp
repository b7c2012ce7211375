// Received voice frames as the network thread hands them to the audio engine
// (voice_on_pcm: base64 decoding, the sender's slot, the mapping to 16 kHz and the backlog
// bound), with the playback side draining the senders through the rate conversion of a
// device that does not open at 16 kHz. No sound device: the engine runs without one and
// its clock is the fuzzer's.
//
// Input, through FuzzedDataProvider (texts from the front, numbers from the back): the
// playback device's rate and channels, then up to 12 frames, each the seconds the clock
// moves on, the frame's sample rate, the sender id, the base64 text and how many frames the
// device asks for after it.
#include "fuzz_common.h"

#include "voice/engine.h"
#include "voice/voice.h"

#include <QString>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

static int64_t g_now = 1000;
static int64_t fuzz_clock() { return g_now; }

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  g_voice_no_devices = true;
  g_voice_clock = fuzz_clock;
  g_voice_send = [](const QByteArray &) {};
  return 0;
}

static void check_peers() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const PeerBuffer &p : g_peers) {
    if (!p.active) continue;
    if (strnlen(p.peer_id, PEER_ID_MAX) >= (size_t)PEER_ID_MAX) abort();
    if (p.write_pos - p.read_pos > (uint32_t)PEER_RING) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  voice_start();  // clears every sender
  VoiceDeviceIo out_io{in.ConsumeIntegralInRange<int>(8000, 192000),
                       in.ConsumeIntegralInRange<int>(1, 2)};
  voice_io_reset({VOICE_RATE, 1}, out_io);
  std::vector<int16_t> device(8192 * 2);
  for (int frame = 0; frame < 12 && in.remaining_bytes() > 0; frame++) {
    g_now += in.ConsumeIntegralInRange<int>(0, 7);
    const int rate = in.ConsumeIntegral<int32_t>();
    const std::string from = in.ConsumeRandomLengthString(64);
    const std::string pcm = in.ConsumeRandomLengthString(1 << 16);
    voice_on_pcm(QString::fromUtf8(from.data(), (qsizetype)from.size()),
                 QString::fromUtf8(pcm.data(), (qsizetype)pcm.size()), rate);
    check_peers();
    const int n = in.ConsumeIntegralInRange<int>(0, 8192);
    voice_playback_frames(out_io, device.data(), n);
  }
  voice_stop();
  return 0;
}
