// Benchmark entry point: a QApplication on the offscreen platform (fonts, painting).
#include <QApplication>
#include <benchmark/benchmark.h>

#include "core/settings.h"
#include "net/http.h"

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  net_shutdown();
  def_keyring_shutdown();
  return 0;
}
