// Test entry point: a QApplication on the offscreen platform, with the per-user folders
// moved into a fresh temporary directory so no test touches the real settings.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "testutil.h"

int main(int argc, char **argv) {
  static QTemporaryDir home(QDir::tempPath() + "/parlane-test-XXXXXX");
  QByteArray root = home.path().toUtf8();
  qputenv("XDG_CONFIG_HOME", root + "/config");
  qputenv("XDG_CACHE_HOME", root + "/cache");
  qputenv("XDG_DATA_HOME", root + "/data");
  qputenv("PARLANE_TEST_HOME", root);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  test_shutdown();
  return rc;
}
