// Search over the local message store (Ctrl+F): a field and its results over the chat pane.
// Results come as the user types (once the text has been still for SEARCH_IDLE_MS), newest
// first, grouped by conversation, each with author, time and the matching words marked.
// Return or a click opens the conversation scrolled to the message; Escape closes. Main
// thread.
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "platform/host.h"
#include "platform/view.h"
#include "store/store.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

static const int SEARCH_IDLE_MS = 150;
static const int SEARCH_LIMIT = 100;     // hits shown
static const int EXCERPT_CHARS = 240;    // of a hit's text, from a little before its first mark
static QPointer<QFrame> g_search;        // main thread: the open panel, if any
static QLineEdit *g_search_field;        // ... its field and list, children of the panel
static QListWidget *g_search_list;
static QTimer *g_search_idle;
static int g_search_gen;                 // main thread: counts searches asked for

static QString hex(uint32_t rgb) { return QString("#%1").arg(rgb & 0xFFFFFF, 6, 16, QChar('0')); }

// The conversation's name as the lists show it.
static QString conv_name(int64_t conv) {
  if (conv < 0) {
    const QString name = jstr(find_user(-1 - conv), "display_name");
    return "Direct message with " + (name.isEmpty() ? QString("someone") : name);
  }
  for (const QJsonValue &s : jarr(A.snapshot, "servers"))
    for (const QJsonValue &c : jarr(s, "channels"))
      if (jint(c, "id", -1) == conv) return "#" + jstr(c, "name") + "  \u2014  " + jstr(s, "name");
  return QString("#%1").arg(conv);
}

// The hit's text as rich text: escaped, cut to an excerpt, its marks drawn in the accent.
static QString marked_html(const QString &marked) {
  QString text = marked;
  const qsizetype first = text.indexOf(STORE_MARK_ON);
  const qsizetype from = first > 60 ? first - 60 : 0;
  bool cut = text.size() - from > EXCERPT_CHARS;
  text = text.mid(from, EXCERPT_CHARS);
  if (text.count(STORE_MARK_ON) > text.count(STORE_MARK_OFF)) text.append(STORE_MARK_OFF);
  text = text.toHtmlEscaped();
  text.replace(STORE_MARK_ON, QString("<span style=\"background:%1;color:%2\"><b>")
                                  .arg(hex(TH->accent), hex(TH->accent_text)));
  text.replace(STORE_MARK_OFF, "</b></span>");
  return (from > 0 ? "\u2026" : "") + text + (cut ? "\u2026" : "");
}

static void add_header(const QString &title) {
  auto *item = new QListWidgetItem(g_search_list);
  item->setFlags(Qt::NoItemFlags);
  auto *label = new QLabel(QString("<b style=\"color:%1\">%2</b>")
                               .arg(hex(TH->muted_text), title.toHtmlEscaped()));
  label->setContentsMargins(6, 8, 6, 2);
  item->setSizeHint(label->sizeHint());
  g_search_list->setItemWidget(item, label);
}

static void add_hit(const StoreHit &h) {
  auto *item = new QListWidgetItem(g_search_list);
  item->setData(Qt::UserRole, QVariant::fromValue(h.conv));
  item->setData(Qt::UserRole + 1, QVariant::fromValue(h.id));
  const QString head = QString("<b style=\"color:%1\">%2</b>&nbsp;&nbsp;<span style=\"color:%3\">%4</span>")
                           .arg(hex(TH->text), jstr(h.message, "display_name").toHtmlEscaped(),
                                hex(TH->muted_text),
                                app_format_time(jstr(h.message, "created_at").toUtf8()).toHtmlEscaped());
  auto *label = new QLabel(head + "<br><span style=\"color:" + hex(TH->text) + "\">" +
                           marked_html(h.marked) + "</span>");
  label->setObjectName("search_hit");
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  label->setContentsMargins(14, 3, 6, 3);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setFixedWidth(std::max(120, g_search_list->viewport()->width() - 8));
  item->setSizeHint(QSize(label->width(), label->heightForWidth(label->width())));
  g_search_list->setItemWidget(item, label);
}

// Hits newest first, each conversation's under one heading, the conversations in the order
// of their newest hit.
static void show_hits(const QList<StoreHit> &hits) {
  if (!g_search) return;
  g_search_list->clear();
  QList<int64_t> order;
  for (const StoreHit &h : hits)
    if (!order.contains(h.conv)) order.append(h.conv);
  for (int64_t conv : order) {
    add_header(conv_name(conv));
    for (const StoreHit &h : hits)
      if (h.conv == conv) add_hit(h);
  }
  for (int i = 0; i < g_search_list->count(); i++)
    if (g_search_list->item(i)->flags() & Qt::ItemIsEnabled) {
      g_search_list->setCurrentRow(i);
      break;
    }
}

static void run_search() {
  if (!g_search) return;
  const int gen = ++g_search_gen;
  store_search(g_search_field->text(), SEARCH_LIMIT, [gen](const QList<StoreHit> &hits) {
    if (gen == g_search_gen) show_hits(hits);
  });
}

static void open_current() {
  QListWidgetItem *item = g_search_list ? g_search_list->currentItem() : nullptr;
  if (!item || !(item->flags() & Qt::ItemIsEnabled)) return;
  const int64_t conv = item->data(Qt::UserRole).toLongLong();
  const int64_t id = item->data(Qt::UserRole + 1).toLongLong();
  app_search_close();
  app_open_message(conv, id);
}

// The panel covers the chat pane (its scroll view) in the content host.
static void place_panel() {
  if (!g_search || !A.chat_scroll) return;
  PLRect r = pl_window_rect(A.chat_scroll);
  g_search->setGeometry((int)r.x, (int)r.y, (int)r.w, (int)r.h);
}

QWidget *app_search_open() {
  if (!A.signed_in || !A.chat_scroll || !pl_host_of(A.chat_scroll)) return nullptr;
  if (g_search) {
    place_panel();
    g_search->raise();
    g_search_field->setFocus();
    g_search_field->selectAll();
    return g_search;
  }
  auto *panel = new QFrame(pl_host_of(A.chat_scroll));
  panel->setObjectName("search_panel");
  panel->setAutoFillBackground(true);
  panel->setStyleSheet(QString("#search_panel { background: %1; } QListWidget { background: %1; "
                               "border: none; } QListWidget::item:selected { background: %2; }")
                           .arg(hex(TH->content_bg), hex(TH->raised_bg)));
  auto *layout = new QVBoxLayout(panel);
  layout->setContentsMargins(12, 10, 12, 10);
  g_search_field = new QLineEdit(panel);
  g_search_field->setObjectName("search_field");
  g_search_field->setPlaceholderText("Search messages on this computer");
  g_search_field->setClearButtonEnabled(true);
  g_search_list = new QListWidget(panel);
  g_search_list->setObjectName("search_results");
  g_search_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  layout->addWidget(g_search_field);
  layout->addWidget(g_search_list);
  g_search_idle = new QTimer(panel);
  g_search_idle->setSingleShot(true);
  g_search_idle->setInterval(SEARCH_IDLE_MS);
  QObject::connect(g_search_idle, &QTimer::timeout, panel, run_search);
  QObject::connect(g_search_field, &QLineEdit::textChanged, panel, [] { g_search_idle->start(); });
  QObject::connect(g_search_field, &QLineEdit::returnPressed, panel, open_current);
  QObject::connect(g_search_list, &QListWidget::itemClicked, panel, [](QListWidgetItem *item) {
    g_search_list->setCurrentItem(item);
    open_current();
  });
  auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel, nullptr, nullptr,
                               Qt::WidgetWithChildrenShortcut);
  QObject::connect(escape, &QShortcut::activated, panel, app_search_close);
  // The arrows move through the hits while the field keeps the focus.
  for (int key : {int(Qt::Key_Down), int(Qt::Key_Up)}) {
    auto *arrow = new QShortcut(QKeySequence(key), g_search_field, nullptr, nullptr,
                                Qt::WidgetShortcut);
    QObject::connect(arrow, &QShortcut::activated, panel, [key] {
      const int step = key == Qt::Key_Down ? 1 : -1;
      for (int row = g_search_list->currentRow() + step;
           row >= 0 && row < g_search_list->count(); row += step)
        if (g_search_list->item(row)->flags() & Qt::ItemIsEnabled) {
          g_search_list->setCurrentRow(row);
          return;
        }
    });
  }
  g_search = panel;
  place_panel();
  panel->show();
  panel->raise();
  g_search_field->setFocus();
  return panel;
}

void app_search_close() {
  if (!g_search) return;
  g_search_gen++;
  QFrame *panel = g_search;
  g_search = nullptr;
  g_search_field = nullptr;
  g_search_list = nullptr;
  g_search_idle = nullptr;
  panel->hide();
  panel->deleteLater();
}
