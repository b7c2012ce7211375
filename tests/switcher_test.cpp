// The quick switcher: channels of every server and people to message, filtered by name;
// Return opens the highlighted one, the arrows move the highlight, Escape closes.
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "testutil.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <gtest/gtest.h>

namespace {

// Each test starts from a fixed snapshot written straight into A, so the lists it expects don't
// depend on a server reply. The user is id 7, with channel 11 of server 1 open.
class QuickSwitcher : public ::testing::Test {
protected:
  // The ids go in last because test_reset_client sets them to -1. test_main_screen marks the
  // client as signed in, without which app_quick_switcher returns null.
  void SetUp() override {
    test_reset_client();
    test_main_screen();
    A.snapshot = QJsonDocument::fromJson(R"({
      "servers": [
        {"id": 1, "name": "Home", "channels": [
          {"id": 11, "name": "general", "kind": "TEXT"},
          {"id": 12, "name": "Lounge", "kind": "VOICE"},
          {"id": 13, "name": "random", "kind": "TEXT"}]},
        {"id": 2, "name": "Work", "channels": [
          {"id": 21, "name": "dev-general", "kind": "TEXT"},
          {"id": 22, "name": "Generators", "kind": "TEXT"}]}],
      "users": [
        {"id": 7, "display_name": "Me"},
        {"id": 8, "display_name": "Alice"},
        {"id": 9, "display_name": "Gene", "is_bot": true},
        {"id": 10, "display_name": "Bob"}]})").object();
    A.me = QJsonObject{{"id", 7}};
    A.cur_server_id = 1;
    A.cur_channel_id = 11;
  }
  // Also closes a dialog that a failed ASSERT left open, so the next test doesn't meet it. Pending
  // events run before the main window is deleted.
  void TearDown() override {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName().isEmpty() && w->windowTitle() == "Go to Conversation") w->close();
    QCoreApplication::processEvents();
    test_window_close();
  }
  static QStringList labels(const QString &filter) {
    QStringList out;
    for (const SwitchTarget &t : app_switch_targets(filter)) out << t.label;
    return out;
  }
};

// With "gen", #general and #Generators begin with the filter and so precede #dev-general, though
// the snapshot has that one before #Generators. Letter case and outer spaces don't count, and an
// empty filter lists channels before people.
TEST_F(QuickSwitcher, FiltersByNamePrefixesFirst) {
  struct Case {
    const char *filter;
    QStringList want;
  } cases[] = {
      {"", {"#general", "#random", "#dev-general", "#Generators", "Alice", "Bob"}},
      {"gen", {"#general", "#Generators", "#dev-general"}},  // no voice rooms, no bots
      {"ALI", {"Alice"}},
      {"  bob ", {"Bob"}},
      {"me", {}},  // not oneself
      {"zzz", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(labels(c.filter), c.want) << c.filter;
}

TEST_F(QuickSwitcher, ReturnOpensTheHighlightedOneAndEscapeCloses) {
  QWidget *dlg = app_quick_switcher();
  ASSERT_TRUE(dlg);
  auto *field = dlg->findChild<QLineEdit *>("switcher_filter");
  auto *list = dlg->findChild<QListWidget *>("switcher_list");
  ASSERT_TRUE(field && list);
  EXPECT_EQ(app_quick_switcher(), dlg);  // one at a time
  QApplication::setActiveWindow(dlg);  // keys go where a user's would: the focused filter
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg));
  ASSERT_EQ(QApplication::focusWidget(), field);

  // A channel of another server: that server is selected with it.
  field->setText("gen");
  ASSERT_EQ(list->count(), 3);
  // Row 0 starts highlighted, so one step down reaches #Generators, id 22 of server 2.
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_EQ(list->currentRow(), 1);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(A.cur_server_id, 2);
  EXPECT_EQ(A.cur_channel_id, 22);
  EXPECT_EQ(A.cur_dm_peer_id, -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }, 2000));

  // A person.
  dlg = app_quick_switcher();
  field = dlg->findChild<QLineEdit *>("switcher_filter");
  field->setText("ali");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(A.cur_dm_peer_id, 8);

  // Escape changes nothing.
  QPointer<QWidget> third = app_quick_switcher();
  field = third->findChild<QLineEdit *>("switcher_filter");
  field->setText("random");
  QTest::keyClick(field, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_TRUE(!third || !third->isVisible());
  // Still Alice from the step before; opening #random would have left her conversation.
  EXPECT_EQ(A.cur_dm_peer_id, 8);
}

TEST_F(QuickSwitcher, CtrlKAndCtrlTInTheMenuAndNothingWhenSignedOut) {
  QAction *go = nullptr;
  for (QAction *a : A.window->findChildren<QAction *>())
    if (a->text() == "Go to Conversation...") go = a;
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->shortcuts().contains(QKeySequence("Ctrl+K")));
  EXPECT_TRUE(go->shortcuts().contains(QKeySequence("Ctrl+T")));
  // Clearing the flag by hand also makes test_window_close skip local_logout in TearDown.
  A.signed_in = 0;
  EXPECT_EQ(app_quick_switcher(), nullptr);
}

}  // namespace
