/*
 * Drives PulseAudio command-line tools and does the signal arithmetic with which tests play
 * sounds, record what comes out and judge it. Recorders and players are child processes that
 * exchange samples through temporary files; a start call hands out a QProcess that the matching
 * stop or wait call must take back and delete. Samples travel as raw 16-bit mono bytes in a
 * QByteArray, and the measuring functions read them through a pointer and a sample count.
 * Wall-clock milliseconds place recordings and received frames on one time line. A peer process is
 * steered by lines on its stdin and answers on its stdout.
 */
#include "audio_rig.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

bool rig_audio_available() {
  // The lambda runs once per process and its result is kept, so a sound server that comes or goes
  // later is not noticed.
  static const bool available = [] {
    if (qEnvironmentVariableIsEmpty("PARLANE_AUDIO")) return false;
    QProcess pactl;
    pactl.start("pactl", {"info"});
    if (!pactl.waitForFinished(5000)) {
      pactl.kill();
      pactl.waitForFinished();
      return false;
    }
    // The exit code means nothing after a crash, so the exit status is tested first.
    return pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
  }();
  return available;
}

// The caller owns the returned process and must pass it to rig_record_stop. The temporary file is
// a child of the process, so it lives exactly as long as the process object.
QProcess *rig_record_source_start(const char *source) {
  auto *recorder = new QProcess;
  // The samples go to a file rather than a pipe, so a test that blocks the event loop
  // for a while loses nothing.
  auto *file = new QTemporaryFile(recorder);
  // The file has no name until it is opened, and parec's output is redirected by name.
  file->open();
  recorder->setStandardOutputFile(file->fileName());
  recorder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  recorder->start("parec", {"--raw", "--format=s16le", "--rate=16000", "--channels=1",
                            "-d", QString::fromUtf8(source), "--latency-msec=10"});
  const qint64 launched = QDateTime::currentMSecsSinceEpoch();
  qint64 started = launched;
  if (recorder->waitForStarted(5000)) {
    // Recording began as long before the first samples showed up as they last (but not
    // before the recorder was launched, should a source hand over older samples).
    for (int waited = 0; waited < 5000; waited += 2) {
      // A new QFileInfo each time round, because one object would keep returning the size it
      // cached.
      qint64 bytes = QFileInfo(file->fileName()).size();
      started = QDateTime::currentMSecsSinceEpoch();
      if (bytes > 0) {
        // Two bytes make a sample: 640 bytes are 320 samples or 20 ms, so the start is put 20 ms
        // before now.
        started = qMax(launched, started - bytes / 2 * 1000 / RIG_RATE);
        break;
      }
      // A recorder that has already exited will deliver nothing more, so the 5 s are not waited
      // out.
      if (recorder->state() != QProcess::Running) break;
      QThread::msleep(2);
    }
  }
  // rig_record_stop reads this property back, so the start time travels with the process.
  recorder->setProperty("rig_started_ms", started);
  return recorder;
}

QProcess *rig_record_start(const char *sink) {
  return rig_record_source_start((QByteArray(sink) + ".monitor").constData());
}

RigRecording rig_record_stop(QProcess *recorder) {
  RigRecording rec;
  rec.started_ms = recorder->property("rig_started_ms").toLongLong();
  // parec runs until it is told to stop; kill is the fallback when it ignores terminate for 5 s. A
  // recorder that never started skips this and yields an empty recording.
  if (recorder->state() != QProcess::NotRunning) {
    recorder->terminate();
    if (!recorder->waitForFinished(5000)) {
      recorder->kill();
      recorder->waitForFinished();
    }
  }
  // The file is read only after the process has ended, so that all it wrote is there, and before
  // the delete below, which removes the file too.
  if (auto *file = recorder->findChild<QTemporaryFile *>()) {
    QFile in(file->fileName());
    if (in.open(QIODevice::ReadOnly)) rec.pcm = in.readAll();
  }
  // Clears the lowest bit of the size: a recorder stopped in mid-sample may leave 641 bytes, which
  // become 640.
  rec.pcm.truncate(rec.pcm.size() & ~qsizetype(1));
  delete recorder;
  return rec;
}

// Goertzel recurrence: s1 and s2 are the last two outputs of a resonator tuned to freq, and their
// final values give the power there without a full transform. For a pure sine the result is 2 (A n
// / 2)^2 / (n A^2 n / 2) = 1, so the level cancels out. That is exact when the samples hold whole
// cycles and approximate otherwise.
double rig_tone_ratio(const int16_t *s, int n, int rate, double freq) {
  if (n <= 0) return 0;
  const double coeff = 2 * std::cos(2 * M_PI * freq / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (int i = 0; i < n; ++i) {
    const double x = s[i];
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  // Digital silence would otherwise divide zero by zero and return NaN.
  if (energy == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A gives power (A n / 2)^2 and energy A^2 n / 2.
  return 2 * power / (double(n) * energy);
}

double rig_rms(const int16_t *s, int n) {
  if (n <= 0) return 0;
  double energy = 0;
  for (int i = 0; i < n; ++i) energy += double(s[i]) * s[i];
  return std::sqrt(energy / n);
}

// The result counts blocks, not samples; multiply by block for the sample offset. A tone that
// starts inside a block may only pass in the next one.
int rig_first_tone_block(const int16_t *s, int n, int rate, double freq, int block,
                         double min_ratio, double min_rms) {
  if (block <= 0) return -1;
  // Only whole blocks are tried: with n = 1000 and block = 320, blocks 0 to 2 are tested and the
  // last 40 samples are ignored. The 64-bit product keeps the bound from overflowing.
  for (int b = 0; (b + 1) * qint64(block) <= n; ++b) {
    const int16_t *p = s + qint64(b) * block;
    // The ratio does not depend on level, so the rms floor is what keeps a faint trace of the tone
    // from counting.
    if (rig_rms(p, block) >= min_rms && rig_tone_ratio(p, block, rate, freq) >= min_ratio)
      return b;
  }
  return -1;
}


// ---- sounds to play -------------------------------------------------------------------

static const int16_t *pcm_samples(const QByteArray &pcm) {
  return reinterpret_cast<const int16_t *>(pcm.constData());
}

// Runs a program to its end (60 s at most); true when it exited with 0.
static bool run_tool(const QString &program, const QStringList &args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, args);
  // This also fails at once when the program could not be started, for example because it is not
  // installed.
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Raw files have no header, so sox must be told the format. Its format options apply to the file
// named after them, so this list goes right before that name.
static const QStringList RAW_16K = {"-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                                    "-e", "signed-integer"};

// The cache key is the first 16 hex digits of the hash of the text alone. After a change to the
// espeak-ng or sox arguments, sentences already cached keep their old samples until speech-cache
// is emptied.
QByteArray rig_speech(const QString &text) {
  const QString dir = QCoreApplication::applicationDirPath() + "/speech-cache";
  const QString name =
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
  const QString path = dir + "/" + name + ".raw";
  QFile cached(path);
  // A cached sentence needs neither tool.
  if (cached.open(QIODevice::ReadOnly)) return cached.readAll();
  QTemporaryDir tmp;
  if (!tmp.isValid() || !QDir().mkpath(dir)) return QByteArray();
  const QString wav = tmp.filePath("speech.wav"), raw = tmp.filePath("speech.raw");
  if (!run_tool("espeak-ng", {"-v", "en-us", "-w", wav, text})) return QByteArray();
  // -D: no dither, so the samples are the same on every run.
  if (!run_tool("sox", QStringList{"-D", wav} + RAW_16K + QStringList{raw, "norm", "-3"}))
    return QByteArray();
  QFile made(raw);
  if (!made.open(QIODevice::ReadOnly)) return QByteArray();
  const QByteArray pcm = made.readAll();
  // QSaveFile puts the file in place only on commit, so an interrupted run leaves no partial file
  // to be taken for a cached sentence. Failing to save costs only the cache; the samples are still
  // returned.
  QSaveFile out(path);
  if (out.open(QIODevice::WriteOnly)) {
    out.write(pcm);
    out.commit();
  }
  return pcm;
}

// Doubling comes last so that the size is even: 1 ms at 44100 Hz is 44 samples, 88 bytes.
QByteArray rig_silence(int ms, int rate) { return QByteArray(qsizetype(rate) * ms / 1000 * 2, '\0'); }

// The wave starts at phase 0. Values are not clamped, so amplitude must stay within 32767.
QByteArray rig_sine(int ms, int rate, double freq, double amplitude) {
  const int n = int(qint64(rate) * ms / 1000);
  QByteArray pcm(n * 2, Qt::Uninitialized);
  auto *s = reinterpret_cast<int16_t *>(pcm.data());
  for (int i = 0; i < n; ++i)
    s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return pcm;
}

QByteArray rig_noise(int samples, double rms, quint32 seed) {
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  auto *s = reinterpret_cast<int16_t *>(pcm.data());
  // Zero is a fixed point of xorshift and would yield a constant, so seed 0 gives the same noise
  // as seed 1.
  quint32 x = seed ? seed : 1;
  auto uniform = [&x] {  // xorshift32, in [-0.5, 0.5)
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return double(x) / 4294967296.0 - 0.5;
  };
  // The sum of four uniform values is close to normal, with variance 4/12.
  const double scale = rms / std::sqrt(4.0 / 12.0);
  // Four values in [-0.5, 0.5) sum to at most 2 in size, so peaks stay within about 3.46 times
  // rms: for rms 1000 the scale is 1732 and the limit 3464. Clamping matters only for rms above
  // about 9400.
  for (int i = 0; i < samples; ++i) {
    const double v = (uniform() + uniform() + uniform() + uniform()) * scale;
    s[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return pcm;
}

QByteArray rig_mix(const QByteArray &a, const QByteArray &b, double gain) {
  const int na = int(a.size() / 2), nb = int(b.size() / 2), n = std::max(na, nb);
  QByteArray out(n * 2, Qt::Uninitialized);
  auto *o = reinterpret_cast<int16_t *>(out.data());
  for (int i = 0; i < n; ++i) {
    // Past its end the shorter input counts as silence. The sum is saturated rather than wrapped:
    // 30000 + 0.5 * 10000 = 35000 becomes 32767.
    const double v = (i < na ? pcm_samples(a)[i] : 0) + gain * (i < nb ? pcm_samples(b)[i] : 0);
    o[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

QByteArray rig_resample(const QByteArray &pcm, int from_rate, int to_rate) {
  QTemporaryDir tmp;
  QFile in(tmp.filePath("in.raw"));
  if (!tmp.isValid() || !in.open(QIODevice::WriteOnly)) return QByteArray();
  in.write(pcm);
  // Closing flushes the samples to disk before sox opens the file by name.
  in.close();
  QStringList args{"-D", "-t", "raw", "-r", QString::number(from_rate), "-c", "1", "-b", "16",
                   "-e", "signed-integer", in.fileName(), "-t", "raw", "-r",
                   QString::number(to_rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                   tmp.filePath("out.raw")};
  if (!run_tool("sox", args)) return QByteArray();
  QFile out(tmp.filePath("out.raw"));
  return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

bool rig_write_wav(const QString &path, const QByteArray &pcm, int rate) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // Copies the value's bytes as they lie in memory, which matches WAV's little-endian fields on a
  // little-endian host.
  auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
  const quint32 bytes = quint32(pcm.size());
  // The 44-byte header of a PCM mono file. The RIFF size leaves out its own first 8 bytes, hence
  // 36 + bytes: 32000 bytes of samples give 32036. Bytes per second are rate * 2 because a frame
  // is one 2-byte sample.
  QByteArray head = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                    u32(quint32(rate)) + u32(quint32(rate) * 2) + u16(2) + u16(16) + "data" +
                    u32(bytes);
  f.write(head);
  f.write(pcm);
  // Commit also reports an earlier failed write, so the writes above need no checks of their own.
  return f.commit();
}

// The caller owns the player and hands it to rig_play_wait. The file belongs to the player because
// pacat reads from it while playing.
QProcess *rig_play_start(const char *sink, const QByteArray &pcm, int rate) {
  auto *player = new QProcess;
  auto *file = new QTemporaryFile(player);
  file->open();
  file->write(pcm);
  // pacat opens the file by name, so samples still in Qt's buffer would be missing from the
  // playback.
  file->flush();
  player->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  player->start("pacat", {"--playback", "--raw", "--format=s16le",
                          "--rate=" + QString::number(rate), "--channels=1", "--latency-msec=20",
                          "-d", QString::fromUtf8(sink), file->fileName()});
  player->waitForStarted(5000);
  player->setProperty("rig_started_ms", QDateTime::currentMSecsSinceEpoch());
  return player;
}

bool rig_play_wait(QProcess *player, int ms) {
  // qWaitFor keeps the event loop running, so clients and servers in the test process go on
  // working while the sound plays.
  const bool done = QTest::qWaitFor([player] { return player->state() == QProcess::NotRunning; }, ms);
  if (!done) {
    player->kill();
    player->waitForFinished();
  }
  // The player is freed on both paths and must not be used afterwards. True means it ended by
  // itself in time, whatever its exit code.
  delete player;
  return done;
}

// ---- measuring ------------------------------------------------------------------------

double rig_power(const int16_t *s, int n) {
  if (n <= 0) return 0;
  double energy = 0;
  for (int i = 0; i < n; ++i) energy += double(s[i]) * s[i];
  return energy / n;
}

// Takes a ratio of powers: 100 gives 20 dB. Square a ratio of amplitudes first. Zero or less gives
// minus infinity, which still compares as lower than every finite level.
double rig_db(double power_ratio) {
  return power_ratio > 0 ? 10 * std::log10(power_ratio) : -INFINITY;
}

double rig_tone_amplitude(const int16_t *s, int n, int rate, double freq) {
  if (n <= 0) return 0;
  const double coeff = 2 * std::cos(2 * M_PI * freq / rate);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can leave a tiny negative power when the tone is absent, and its square root would be
  // NaN.
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  return 2 * std::sqrt(power) / n;  // a sine of amplitude A gives power (A n / 2)^2
}

// The callback gets the index of a block's first sample, not the number of the block.
static double block_median(int n, int block, const std::function<double(int)> &at) {
  QVector<double> v;
  // Testing block > 0 here keeps a zero step from looping for ever; the result is then 0, as for
  // input shorter than one block.
  for (int i = 0; block > 0 && i + block <= n; i += block) v.append(at(i));
  if (v.isEmpty()) return 0;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values, not their mean.
  return v[v.size() / 2];
}

double rig_tone_amplitude_median(const int16_t *s, int n, int rate, double freq, int block) {
  return block_median(n, block, [&](int i) { return rig_tone_amplitude(s + i, block, rate, freq); });
}

double rig_tone_ratio_median(const int16_t *s, int n, int rate, double freq, int block) {
  return block_median(n, block, [&](int i) { return rig_tone_ratio(s + i, block, rate, freq); });
}

// Samples after the last whole bin are dropped: 16000 samples in bins of 160 give 100 values, and
// fewer samples than one bin give an empty envelope.
QVector<double> rig_envelope(const int16_t *s, int n, int bin) {
  QVector<double> env;
  for (int i = 0; bin > 0 && i + bin <= n; i += bin) env.append(rig_rms(s + i, bin));
  return env;
}

int rig_align(const QVector<double> &haystack, const QVector<double> &needle, int lo, int hi,
              double *score) {
  const int m = int(needle.size());
  lo = std::max(lo, 0);
  // The needle must fit entirely: 100 bins of haystack and 30 of needle allow offsets up to 70.
  hi = std::min(hi, int(haystack.size()) - m);
  int best = -1;
  // Below the lowest possible correlation of -1, so the first offset tried is accepted. If the
  // range is empty, *score receives this -2.
  double best_r = -2;
  // One value has no shape to correlate. This return leaves *score untouched.
  if (m <= 1) return -1;
  double nmean = 0;
  for (double v : needle) nmean += v;
  nmean /= m;
  double nvar = 0;
  for (double v : needle) nvar += (v - nmean) * (v - nmean);
  for (int off = lo; off <= hi; ++off) {
    double hmean = 0;
    for (int i = 0; i < m; ++i) hmean += haystack[off + i];
    hmean /= m;
    double cov = 0, hvar = 0;
    for (int i = 0; i < m; ++i) {
      const double h = haystack[off + i] - hmean;
      cov += h * (needle[i] - nmean);
      hvar += h * h;
    }
    // A flat window or needle has no variance to divide by and is given the worst score.
    const double r = hvar > 0 && nvar > 0 ? cov / std::sqrt(hvar * nvar) : -1;
    // Strictly greater, so the earliest of equally good offsets wins.
    if (r > best_r) {
      best_r = r;
      best = off;
    }
  }
  if (score) *score = best_r;
  return best;
}

int RigSent::frame_at(qint64 at) const {
  // A binary search, which relies on the arrival times being in ascending order.
  return int(std::lower_bound(ms.begin(), ms.end(), at) - ms.begin());
}

int RigSent::sample_at(qint64 at) const {
  // With zero_ms = 1000, time 1250 is 250 ms into the stream, sample 4000. Times outside the
  // stream give 0 or count().
  return int(std::clamp<qint64>((at - zero_ms) * RIG_RATE / 1000, 0, count()));
}

RigSent rig_sent(const QList<DsVoiceFrame> &frames) {
  RigSent sent;
  for (const DsVoiceFrame &f : frames) {
    sent.ms.append(f.ms);
    // Taken before the samples are appended, so count() is still the index where this frame
    // begins.
    sent.first.append(sent.count());
    // An odd trailing byte would shift all later frames by half a sample.
    sent.pcm.append(f.pcm.left(f.pcm.size() & ~qsizetype(1)));
  }
  QVector<qint64> zero;
  for (int k = 0; k < sent.ms.size(); ++k) {
    // Each frame estimates when sample 0 was captured: its arrival time minus the stream time of
    // its end. Frames of 320 samples arriving at 1020, 1040 and 1100 end at 20, 40 and 60 ms and
    // give 1000, 1000 and 1040; the median, 1000, ignores the late one.
    const int end = k + 1 < sent.first.size() ? sent.first[k + 1] : sent.count();
    zero.append(sent.ms[k] - qint64(end) * 1000 / RIG_RATE);
  }
  if (!zero.isEmpty()) {
    std::sort(zero.begin(), zero.end());
    sent.zero_ms = zero[zero.size() / 2];
  }
  return sent;
}

// ---- a voice client in a process of its own ------------------------------------------

#ifndef PARLANE_VOICE_PEER
#define PARLANE_VOICE_PEER ""  // the build names the peer program
#endif

RigPeer::RigPeer() : proc(std::make_unique<QProcess>()) {}

// Asks the peer to quit so that it can shut down in order, and kills it after 3 s so that no peer
// outlives its test.
RigPeer::~RigPeer() {
  if (proc->state() != QProcess::NotRunning) {
    proc->write("quit\n");
    if (!proc->waitForFinished(3000)) proc->kill();
    proc->waitForFinished(1000);
  }
}

// Matches a whole line anywhere in out and consumes nothing, so a line that was read earlier
// satisfies the wait at once.
bool RigPeer::wait_line(const QByteArray &line, int ms) {
  return QTest::qWaitFor([&] {
    out += proc->readAllStandardOutput();
    return out.split('\n').contains(line);
  }, ms);
}

// On success, everything up to the answer is cut from out, so a line printed before the "ok" can
// be found only in *said, not by a later wait_line. For the command "mute" the cut ends 7 bytes
// after the start of "ok mute"; the newline left over is just an empty line.
bool RigPeer::command(const char *cmd, QList<QByteArray> *said) {
  const qsizetype from = out.size();
  proc->write(QByteArray(cmd) + "\n");
  const bool ok = wait_line(QByteArray("ok ") + cmd);
  if (said) {
    *said = out.mid(from).split('\n');
    said->removeIf([&](const QByteArray &l) { return l.isEmpty() || l == "ok " + QByteArray(cmd); });
  }
  // The lines up to this answer are read; later waits look at what follows it.
  if (ok) out = out.mid(out.indexOf("ok " + QByteArray(cmd), from) + qsizetype(strlen(cmd)) + 3);
  // After a timeout out is kept whole, so a late answer can still be found by wait_line.
  return ok;
}

// Returns without waiting for the peer to start or sign in; use wait_line for that.
std::unique_ptr<RigPeer> rig_peer_start(const QString &base_url, const QString &token,
                                        int64_t room, const char *source, const char *sink,
                                        const QStringList &args, const QString &name) {
  auto p = std::make_unique<RigPeer>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The PulseAudio client library takes its default devices from these two variables. They are set
  // for the child only.
  env.insert("PULSE_SOURCE", source);
  env.insert("PULSE_SINK", sink);
  // Without a name the folder is called after the sink, so two peers on one sink need different
  // names to keep their settings apart.
  env.insert("XDG_CONFIG_HOME", qEnvironmentVariable("PARLANE_TEST_HOME") + "/peer-" +
                                    (name.isEmpty() ? QString::fromUtf8(sink) : name));
  p->proc->setProcessEnvironment(env);
  p->proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->proc->start(PARLANE_VOICE_PEER, QStringList{base_url, token, QString::number(room)} + args);
  return p;
}
