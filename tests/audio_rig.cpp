#include "audio_rig.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>

#include <cmath>

bool rig_audio_available() {
  static const bool available = [] {
    if (qEnvironmentVariableIsEmpty("PARLANE_AUDIO")) return false;
    QProcess pactl;
    pactl.start("pactl", {"info"});
    if (!pactl.waitForFinished(5000)) {
      pactl.kill();
      pactl.waitForFinished();
      return false;
    }
    return pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
  }();
  return available;
}

QProcess *rig_record_source_start(const char *source) {
  auto *recorder = new QProcess;
  // The samples go to a file rather than a pipe, so a test that blocks the event loop
  // for a while loses nothing.
  auto *file = new QTemporaryFile(recorder);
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
      qint64 bytes = QFileInfo(file->fileName()).size();
      started = QDateTime::currentMSecsSinceEpoch();
      if (bytes > 0) {
        started = qMax(launched, started - bytes / 2 * 1000 / RIG_RATE);
        break;
      }
      if (recorder->state() != QProcess::Running) break;
      QThread::msleep(2);
    }
  }
  recorder->setProperty("rig_started_ms", started);
  return recorder;
}

QProcess *rig_record_start(const char *sink) {
  return rig_record_source_start((QByteArray(sink) + ".monitor").constData());
}

RigRecording rig_record_stop(QProcess *recorder) {
  RigRecording rec;
  rec.started_ms = recorder->property("rig_started_ms").toLongLong();
  if (recorder->state() != QProcess::NotRunning) {
    recorder->terminate();
    if (!recorder->waitForFinished(5000)) {
      recorder->kill();
      recorder->waitForFinished();
    }
  }
  if (auto *file = recorder->findChild<QTemporaryFile *>()) {
    QFile in(file->fileName());
    if (in.open(QIODevice::ReadOnly)) rec.pcm = in.readAll();
  }
  rec.pcm.truncate(rec.pcm.size() & ~qsizetype(1));
  delete recorder;
  return rec;
}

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

int rig_first_tone_block(const int16_t *s, int n, int rate, double freq, int block,
                         double min_ratio, double min_rms) {
  if (block <= 0) return -1;
  for (int b = 0; (b + 1) * qint64(block) <= n; ++b) {
    const int16_t *p = s + qint64(b) * block;
    if (rig_rms(p, block) >= min_rms && rig_tone_ratio(p, block, rate, freq) >= min_ratio)
      return b;
  }
  return -1;
}
