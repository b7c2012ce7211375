// The quick switcher (Ctrl+K or Ctrl+T): every text channel of every server and every person
// to message, filtered by name as the user types. Return opens the highlighted one, the
// arrow keys move the highlight, Escape closes. Main thread.
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "ui/render.h"

#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

static QPointer<QDialog> g_switcher;  // the open switcher, if any

std::vector<SwitchTarget> app_switch_targets(const QString &filter) {
  std::vector<SwitchTarget> all;
  for (const QJsonValue &s : jarr(A.snapshot, "servers")) {
    const int64_t sid = jint(s, "id", -1);
    const QString server = jstr(s, "name");
    for (const QJsonValue &c : jarr(s, "channels")) {
      QJsonValue kind = dict_get(c, "kind");
      if (kind.isString() && kind.toString() == QLatin1StringView("TEXT"))
        all.push_back({"#" + jstr(c, "name"), server, sid, jint(c, "id", -1), false});
    }
  }
  const int64_t me = jint(A.me, "id", -1);
  for (const QJsonValue &u : jarr(A.snapshot, "users")) {
    const int64_t id = jint(u, "id", 0);
    if (id == me || jbool(u, "is_bot")) continue;
    all.push_back({jstr(u, "display_name"), "Direct message", 0, id, true});
  }
  // Names containing the filter, case aside; those that start with it first.
  const QString q = filter.trimmed();
  auto name = [](const SwitchTarget &t) { return t.dm ? t.label : t.label.mid(1); };
  std::vector<SwitchTarget> out;
  for (const SwitchTarget &t : all)
    if (q.isEmpty() || name(t).contains(q, Qt::CaseInsensitive)) out.push_back(t);
  std::stable_sort(out.begin(), out.end(), [&](const SwitchTarget &a, const SwitchTarget &b) {
    return name(a).startsWith(q, Qt::CaseInsensitive) > name(b).startsWith(q, Qt::CaseInsensitive);
  });
  return out;
}

void app_switch_to(const SwitchTarget &t) {
  if (t.dm) {
    app_select_dm(t.id);
    return;
  }
  if (t.server != A.cur_server_id) {
    A.cur_server_id = t.server;
    render_members();
  }
  app_select_channel(t.id);
}

static void fill(QListWidget *list, const QString &filter) {
  list->clear();
  for (const SwitchTarget &t : app_switch_targets(filter)) {
    auto *item = new QListWidgetItem(t.label + QStringLiteral("  \u2014  ") + t.detail, list);
    item->setData(Qt::UserRole, QVariant::fromValue(t.id));
    item->setData(Qt::UserRole + 1, QVariant::fromValue(t.server));
    item->setData(Qt::UserRole + 2, t.dm);
  }
  list->setCurrentRow(0);
}

static void open_current(QDialog *dlg, QListWidget *list) {
  QListWidgetItem *item = list->currentItem();
  if (!item) return;
  SwitchTarget t{QString(), QString(), item->data(Qt::UserRole + 1).toLongLong(),
                 item->data(Qt::UserRole).toLongLong(), item->data(Qt::UserRole + 2).toBool()};
  dlg->close();
  app_switch_to(t);
}

QWidget *app_quick_switcher() {
  if (!A.signed_in || !A.window) return nullptr;
  if (g_switcher) {
    g_switcher->raise();
    g_switcher->activateWindow();
    return g_switcher;
  }
  auto *dlg = new QDialog(A.window);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("Go to Conversation");
  dlg->resize(420, 360);
  auto *layout = new QVBoxLayout(dlg);
  auto *field = new QLineEdit(dlg);
  field->setObjectName("switcher_filter");
  field->setPlaceholderText("Channel or person");
  auto *list = new QListWidget(dlg);
  list->setObjectName("switcher_list");
  list->setSpacing(3);
  list->setUniformItemSizes(true);
  layout->addWidget(field);
  layout->addWidget(list);
  fill(list, QString());
  QObject::connect(field, &QLineEdit::textChanged, list, [list](const QString &text) { fill(list, text); });
  QObject::connect(field, &QLineEdit::returnPressed, dlg, [dlg, list] { open_current(dlg, list); });
  QObject::connect(list, &QListWidget::itemActivated, dlg, [dlg, list] { open_current(dlg, list); });
  // The arrows move the highlight while the filter keeps the focus.
  for (int key : {int(Qt::Key_Down), int(Qt::Key_Up)}) {
    auto *arrow = new QShortcut(QKeySequence(key), field, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(arrow, &QShortcut::activated, list, [list, key] {
      int row = list->currentRow() + (key == Qt::Key_Down ? 1 : -1);
      if (row >= 0 && row < list->count()) list->setCurrentRow(row);
    });
  }
  g_switcher = dlg;
  dlg->show();
  field->setFocus();
  return dlg;
}
