// Screen readers on the real window: the painted elements reached through Qt's
// accessibility interfaces from the window down, found by role and name as a screen reader
// finds them; a button's press action makes the click the mouse makes; rebuilt panels leave
// no interface that reads freed elements (ASan runs this suite).
#include "app/actions.h"
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QAccessible>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "testutil.h"
#include <string>
#include <vector>

namespace {

struct Found {
  QAccessible::Role role;
  QString name;
  QAccessibleInterface *iface;
};

// Every interface under iface, depth first in child order.
void walk(QAccessibleInterface *iface, std::vector<Found> *out, int depth = 0) {
  ASSERT_LT(depth, 40) << "the tree loops";
  for (int i = 0; i < iface->childCount(); i++) {
    QAccessibleInterface *c = iface->child(i);
    if (!c || !c->isValid()) continue;
    EXPECT_EQ(iface->indexOfChild(c), i) << c->text(QAccessible::Name).toStdString();
    QAccessibleInterface *p = c->parent();
    EXPECT_TRUE(p && (p == iface || p->object() == iface->object()))
        << "parent of " << c->text(QAccessible::Name).toStdString();
    out->push_back({c->role(), c->text(QAccessible::Name), c});
    walk(c, out, depth + 1);
  }
}

std::vector<Found> window_tree() {
  std::vector<Found> out;
  auto *win = static_cast<PLWindow *>(A.window);
  QAccessibleInterface *top = QAccessible::queryAccessibleInterface(win);
  EXPECT_TRUE(top);
  if (top) walk(top, &out);
  return out;
}

// The tree as lines of role and name, for failure messages.
std::string listing(const std::vector<Found> &tree) {
  std::string all;
  for (const Found &f : tree)
    all += std::to_string(f.role) + " '" + f.name.toStdString() + "'\n";
  return all;
}

QAccessibleInterface *find(const std::vector<Found> &tree, QAccessible::Role role,
                           const QString &name) {
  for (const Found &f : tree)
    if (f.role == role && f.name == name) return f.iface;
  return nullptr;
}

void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  pl_collect();
}

struct Click {
  std::string action;
  int64_t tag;
  PLView *sender;
  bool operator==(const Click &o) const = default;
};
std::vector<Click> g_clicks;

void record(const char *action, int64_t tag, PLView *sender) {
  g_clicks.push_back({action, tag, sender});
}
void restore_dispatch() {
  pl_set_dispatch([](const char *action, int64_t tag, PLView *) { app_dispatch(action, tag); });
}

QJsonValue J(const char *text) { return net_parse_reply(QByteArray(text)); }

const char *SNAPSHOT = R"({
  "user": {"id": 1, "username": "me", "display_name": "Mia"},
  "servers": [{"id": 10, "name": "Game Night", "my_role": "OWNER", "channels": [
      {"id": 101, "kind": "TEXT", "name": "general"},
      {"id": 102, "kind": "TEXT", "name": "random"},
      {"id": 103, "kind": "TEXT", "name": "dev"}], "members": []}],
  "users": [{"id": 1, "display_name": "Mia"}, {"id": 2, "display_name": "Ann"}]
})";

}  // namespace

// ---- Sign-in screen ------------------------------------------------------------------------

class Access : public ::testing::Test {
protected:
  void TearDown() override {
    restore_dispatch();
    g_clicks.clear();
    if (A.window) test_window_close();
    A.snapshot = A.me = QJsonValue(QJsonValue::Undefined);
    A.messages = QJsonArray();
    settle();
  }
  // The main screen with the test snapshot, its first server chosen.
  static void main_screen() {
    test_reset_client();
    theme_set(0);
    test_main_screen();
    A.snapshot = J(SNAPSHOT);
    A.me = dict_get(A.snapshot, "user");
    A.cur_server_id = 10;
  }
};

TEST_F(Access, SignInCardFieldsAndButtonsByRoleAndName) {
  test_window_signed_out();
  static_cast<PLWindow *>(A.window)->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(static_cast<PLWindow *>(A.window)));
  settle();
  std::vector<Found> tree = window_tree();
  struct Want {
    QAccessible::Role role;
    const char *name;
  } wants[] = {
      {QAccessible::StaticText, "Parlane"},
      {QAccessible::StaticText, "Invite-only chat and voice"},
      {QAccessible::EditableText, "Server url"},
      {QAccessible::EditableText, "Username"},
      {QAccessible::EditableText, "Password"},
      {QAccessible::EditableText, "Invite code (new accounts only)"},
      {QAccessible::Button, "Sign In"},
      {QAccessible::Button, "Create Account"},
  };
  const std::string all = listing(tree);
  int last = -1;
  for (const Want &w : wants) {
    QAccessibleInterface *i = find(tree, w.role, w.name);
    ASSERT_TRUE(i) << w.name << " not among:\n" << all;
    // In the order the card draws them.
    int at = 0;
    while (tree[at].iface != i) at++;
    EXPECT_GT(at, last) << w.name;
    last = at;
  }

  QAccessibleInterface *pw = find(tree, QAccessible::EditableText, "Password");
  EXPECT_TRUE(pw->state().passwordEdit);
  QAccessibleInterface *sign = find(tree, QAccessible::Button, "Sign In");
  EXPECT_TRUE(sign->state().focusable);
  EXPECT_FALSE(sign->state().invisible);
  EXPECT_EQ(sign->parent()->object(), static_cast<PLWindow *>(A.window)->content());

  // The rectangle on the screen is the element's: the host's top-left plus its window
  // rectangle (the card is drawn from its bottom-left corner).
  PLHost *host = static_cast<PLWindow *>(A.window)->content();
  PLRect r = pl_window_rect(A.sign_in_button);
  QPoint o = host->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(sign->rect(), QRect(o.x() + (int)r.x, o.y() + (int)r.y, (int)r.w, (int)r.h));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(host)->childAt(sign->rect().center().x(),
                                                                 sign->rect().center().y()),
            sign);

  // Hidden elements are not children; an interface still held reads as invisible.
  pl_set_hidden(A.register_button, true);
  QAccessibleInterface *create = find(tree, QAccessible::Button, "Create Account");
  EXPECT_TRUE(create->state().invisible);
  EXPECT_FALSE(find(window_tree(), QAccessible::Button, "Create Account"));
  pl_set_hidden(A.register_button, false);
}

TEST_F(Access, PressActsAsTheMouseClick) {
  test_window_signed_out();
  settle();
  pl_set_dispatch(record);
  PLHost *host = static_cast<PLWindow *>(A.window)->content();
  for (PLView *button : {A.sign_in_button, A.register_button}) {
    g_clicks.clear();
    QAccessibleInterface *i =
        find(window_tree(), QAccessible::Button, ui_text(button));
    ASSERT_TRUE(i) << ui_text(button).toStdString();
    QAccessibleActionInterface *act = i->actionInterface();
    ASSERT_TRUE(act);
    EXPECT_EQ(act->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    act->doAction(QAccessibleActionInterface::pressAction());
    PLRect r = pl_window_rect(button);
    QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(int(r.x + r.w / 2), int(r.y + r.h / 2)));
    ASSERT_EQ(g_clicks.size(), 2u);
    EXPECT_EQ(g_clicks[0], g_clicks[1]) << "the press and the mouse click differ";
    EXPECT_EQ(g_clicks[0].action, button->action);
    EXPECT_EQ(g_clicks[0].sender, button);
  }
  // Labels have no actions.
  QAccessibleInterface *title = find(window_tree(), QAccessible::StaticText, "Parlane");
  ASSERT_TRUE(title);
  EXPECT_FALSE(title->actionInterface());
}

// ---- Main screen -----------------------------------------------------------------------------

TEST_F(Access, MainScreenChannelListAndTranscript) {
  main_screen();
  A.cur_channel_id = 102;
  render_left();
  A.messages = J(R"([{"id":1,"user_id":2,"display_name":"Ann","content":"first one"},
                     {"id":2,"user_id":1,"display_name":"Mia","content":"the last word"}])")
                   .toArray();
  render_chat();
  settle();

  std::vector<Found> tree = window_tree();
  const std::string all = listing(tree);
  // Channel rows are list items named by their labels, with the row's action.
  QAccessibleInterface *general = find(tree, QAccessible::ListItem, "general");
  ASSERT_TRUE(general) << all;
  EXPECT_EQ(general->parent()->role(), QAccessible::List);
  EXPECT_EQ(general->parent()->object(), pl_host_of(A.left_list));
  pl_set_dispatch(record);
  ASSERT_TRUE(general->actionInterface());
  general->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_EQ(g_clicks.size(), 1u);
  EXPECT_EQ(g_clicks[0].action, "onChannel:");
  EXPECT_EQ(g_clicks[0].tag, 101);
  EXPECT_TRUE(find(tree, QAccessible::ListItem, "dev"));
  // The labels a row names itself by are not listed again.
  EXPECT_FALSE(find(tree, QAccessible::StaticText, "general"));

  // The transcript is a list of messages: each one item, named by its author, time and
  // text; the last message is its last item.
  QAccessibleInterface *last = find(tree, QAccessible::ListItem, "Mia, the last word");
  ASSERT_TRUE(last) << all;
  EXPECT_TRUE(find(tree, QAccessible::ListItem, "Ann, first one")) << all;
  EXPECT_FALSE(find(tree, QAccessible::ListItem, "the last word")) << all;
  QAccessibleInterface *list = last->parent();
  EXPECT_EQ(list->role(), QAccessible::List);
  EXPECT_EQ(list->object(), pl_host_of(A.chat_list));
  QString last_text;
  for (int i = 0; i < list->childCount(); i++) {
    QAccessibleInterface *c = list->child(i);
    if (c->role() == QAccessible::ListItem && !c->actionInterface())
      last_text = c->text(QAccessible::Name);
  }
  EXPECT_EQ(last_text, "Mia, the last word");
  // Its rectangle covers the row, in the flipped document, as hit testing does.
  PLHost *doc = pl_host_of(A.chat_list);
  const QRect r = last->rect();
  for (QPoint corner : {r.topLeft() + QPoint(20, 20), r.bottomRight() - QPoint(20, 4)}) {
    QPoint local = doc->mapFromGlobal(corner);
    PLView *hit = pl_hit_test(doc->root(), local.x(), local.y());
    ASSERT_TRUE(hit);
  }
  QPoint local = doc->mapFromGlobal(r.topLeft() + QPoint(62 - 16 + 4, 4));
  PLView *hit = pl_hit_test(doc->root(), local.x(), local.y());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->text, "Mia");
}

// A row of the transcript with a file: the download line is an item of its own (the button
// that opens it) and not heard again in the row; a system notice is a row of its own.
TEST_F(Access, TranscriptRowsReadAsWholeMessages) {
  main_screen();
  A.cur_channel_id = 102;
  A.messages = J(R"([{"id":1,"user_id":2,"display_name":"Ann","content":"report",
                      "attachment":{"url":"http://127.0.0.1:9/f.txt","name":"f.txt",
                                    "mime":"text/plain","size":2048}},
                     {"is_system":true,"content":"Call declined."}])")
                   .toArray();
  render_chat();
  settle();
  std::vector<Found> tree = window_tree();
  const std::string all = listing(tree);
  EXPECT_TRUE(find(tree, QAccessible::ListItem, "Ann, report")) << all;
  QAccessibleInterface *download = find(tree, QAccessible::ListItem, "Download: f.txt (2 KB)");
  ASSERT_TRUE(download) << all;
  EXPECT_TRUE(download->actionInterface());
  EXPECT_TRUE(find(tree, QAccessible::ListItem, "Call declined.")) << all;
}

TEST_F(Access, RebuildsLeaveNoStaleInterface) {
  main_screen();
  render_left();
  settle();
  std::vector<Found> tree = window_tree();
  QAccessibleInterface *dev = find(tree, QAccessible::ListItem, "dev");
  ASSERT_TRUE(dev);
  QAccessibleInterface *list = dev->parent();
  int before = list->childCount();
  pl_set_dispatch(record);

  // Drawn again the same: a screen reader keeps the same interfaces.
  QAccessibleInterface *general = find(tree, QAccessible::ListItem, "general");
  render_left();
  settle();
  EXPECT_EQ(find(window_tree(), QAccessible::ListItem, "general"), general);

  // Rebuilt from scratch, the old elements freed: "dev" gave way to "ops", drawn at the
  // same place by a button with another tag; then the server loses two channels. The
  // interface held for "dev" stands for nothing after either.
  const char *rebuilt[] = {
      R"({"user": {"id": 1}, "servers": [{"id": 10, "name": "Game Night", "channels": [
          {"id": 101, "kind": "TEXT", "name": "general"},
          {"id": 102, "kind": "TEXT", "name": "random"},
          {"id": 104, "kind": "TEXT", "name": "ops"}]}]})",
      R"({"user": {"id": 1}, "servers": [{"id": 10, "name": "Game Night",
          "channels": [{"id": 101, "kind": "TEXT", "name": "general"}]}]})",
  };
  for (const char *snapshot : rebuilt) {
    A.snapshot = J(snapshot);
    render_left();
    settle();
    EXPECT_FALSE(dev->isValid());
    EXPECT_EQ(dev->text(QAccessible::Name), "");
    EXPECT_TRUE(dev->state().invisible);
    (void)dev->role();
    (void)dev->rect();
    if (QAccessibleActionInterface *a = dev->actionInterface())
      a->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(g_clicks.empty()) << g_clicks[0].action << g_clicks[0].tag;
    g_clicks.clear();
  }
  // The list saw the change through its host's counter and lists what is there now.
  EXPECT_LT(list->childCount(), before);
  EXPECT_TRUE(find(window_tree(), QAccessible::ListItem, "general"));
  EXPECT_FALSE(find(window_tree(), QAccessible::ListItem, "dev"));

  // The whole screen rebuilt (a theme change): the old scroll views and their hosts go,
  // and with them their interfaces; the tree read afresh has the rows again.
  app_apply_theme();
  render_left();
  settle();
  tree = window_tree();
  general = find(tree, QAccessible::ListItem, "general");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->parent()->object(), pl_host_of(A.left_list));
  for (const Found &f : tree) (void)f.iface->rect();
}

TEST_F(Access, HostIsAListOnlyForDocuments) {
  test_window_signed_out();
  PLHost *content = static_cast<PLWindow *>(A.window)->content();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(content)->role(), QAccessible::Client);
  PLView *doc = pl_new(PL_PLAIN, {0, 0, 100, 100});
  auto *scroll = new PLScrollArea(nullptr, doc, true);
  PLView *label = pl_add(doc, pl_new(PL_LABEL, {0, 0, 50, 20}));
  label->text = "row";
  QAccessibleInterface *i = QAccessible::queryAccessibleInterface(scroll->doc_host());
  EXPECT_EQ(i->role(), QAccessible::List);
  ASSERT_EQ(i->childCount(), 1);
  EXPECT_EQ(i->child(0)->role(), QAccessible::ListItem);
  EXPECT_EQ(i->child(0)->text(QAccessible::Name), "row");
  delete scroll;
  settle();
}

// ---- AT-SPI ----------------------------------------------------------------------------------
// The real program under Xvfb, read over the accessibility bus by tests/atspi_check.py
// (pyatspi) inside a session bus of its own. Skipped only when AT-SPI is not installed.

TEST(AccessAtspi, SignInCardOverTheAccessibilityBus) {
  const QString python = QStringLiteral("/usr/bin/python3");
  QString script = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/atspi_check.py";
  QString binary = QCoreApplication::applicationDirPath() + "/parlane";
  ASSERT_TRUE(QFileInfo::exists(script)) << script.toStdString();
  ASSERT_TRUE(QFileInfo(binary).isExecutable()) << "build the parlane target: " << binary.toStdString();
  // Whatever the session bus starts (the keyring, asked by the program) keeps its files
  // in a home of its own.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_CACHE_HOME", home.path() + "/cache");
  env.remove("DISPLAY");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("dbus-run-session"), {"--", python, script, binary});
  ASSERT_TRUE(p.waitForStarted()) << "dbus-run-session is missing";
  ASSERT_TRUE(p.waitForFinished(90000)) << "the checker did not finish";
  QString out = QString::fromUtf8(p.readAll());
  if (p.exitCode() == 77) GTEST_SKIP() << out.toStdString();
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
}
