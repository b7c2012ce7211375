// Screen readers and the painted elements: every PLHost answers Qt's accessibility
// interfaces with the shown elements of its tree as children, in tree order and flattened
// (plain containers are not exposed): labels as static text, buttons as push buttons,
// images as graphics, native widgets through Qt's own interfaces. A document host (the
// scroll views' lists: channels, transcript, members) is a list, and its labels and row
// buttons are list items. Main thread only.
//
// Elements are rebuilt at any time, so an element's interface holds no element: it names
// one by its host, its path of child indices from the host's root, its kind and, for
// buttons, the action and tag clicks are keyed by; all resolved at every call. A panel
// drawn again the same keeps its interfaces; when the path now holds something else, or
// nothing, the interface is invalid and answers nothing (a button it stood for is never
// pressed); it never points into freed memory. The interfaces live until their host goes. The
// host's list of exposed elements is remade when the host's change counter moved (every
// invalidation bumps it), and once per event-loop turn of changes the host tells the
// screen reader its children were reordered, only while one is listening.
//
// A row button without a title or a tooltip (channel and conversation rows) is named by
// the labels drawn under it, the siblings just before it that lie inside its frame; those
// labels are not exposed again on their own.
//
// A list whose rows are runs of siblings (the transcript: avatar, name, time, text, ...)
// marks the first element of each run PLF_ROW_START. Such a run is one list item, named by
// its labels and its images' tooltips in order (the emoji), so a screen reader reads one
// message as one item; the run's buttons and pictures are still exposed after it.
#include "platform/host.h"
#include "platform/view_internal.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWindow>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

typedef std::vector<uint32_t> PLPath;
// What an interface stands for: the place in the tree, the kind, and for buttons the
// action and tag (the key clicks use), so a stale interface never presses another button.
typedef std::tuple<PLPath, uint8_t, std::string, int64_t> PLElementKey;

PLView *resolve(PLHost *host, const PLPath &path) {
  if (!host) return nullptr;
  PLView *v = host->root();
  for (uint32_t i : path) {
    if (i >= v->children.size()) return nullptr;
    v = v->children[i];
  }
  return v;
}

bool inside(const PLView *c, const PLView *b) {
  const double e = 0.5;
  return c->x >= b->x - e && c->y >= b->y - e && c->x + c->w <= b->x + b->w + e &&
         c->y + c->h <= b->y + b->h + e;
}

// A glyph standing for a kind of row ("#", "~"), not a word.
bool is_marker(const QString &t) { return t.size() == 1 && !t[0].isLetterOrNumber(); }

bool is_bare_button(const PLView *v) {
  return v->kind == PL_BUTTON && v->text.isEmpty() && v->tooltip.isEmpty();
}

// The siblings of a row that starts at index `first`: up to the next row's start.
size_t row_end(const PLView *parent, size_t first) {
  size_t end = first + 1;
  while (end < parent->children.size() && !(parent->children[end]->flags & PLF_ROW_START)) end++;
  return end;
}

// How many siblings just before the bare button lie under it; their labels name it.
size_t covered_before(const PLView *b, size_t index) {
  const PLView *p = b->parent;
  size_t n = 0;
  while (n < index) {
    const PLView *s = p->children[index - n - 1];
    if (s->kind == PL_BUTTON || s->kind == PL_NATIVE || s->kind == PL_SCROLL || !inside(s, b))
      break;
    n++;
  }
  return n;
}

size_t index_in_parent(const PLView *v) {
  const auto &ch = v->parent->children;
  for (size_t i = 0; i < ch.size(); i++)
    if (ch[i] == v) return i;
  return 0;
}

QString button_name(const PLView *b) {
  if (!b->text.isEmpty()) return b->text;
  if (!b->tooltip.isEmpty()) return b->tooltip;
  QStringList parts;
  auto take = [&](const PLView *s) {
    if (s->kind == PL_LABEL && !(s->flags & PLF_HIDDEN) && !s->text.isEmpty() && !is_marker(s->text))
      parts << s->text;
  };
  if (b->parent) {
    size_t i = index_in_parent(b), n = covered_before(b, i);
    for (size_t k = i - n; k < i; k++) take(b->parent->children[k]);
  }
  for (const PLView *c : b->children) take(c);
  return parts.join(QLatin1Char(' '));
}

// A row's labels and image tooltips, in order, less the labels a bare button of the row is
// named by (that button says them).
QString row_name(const PLView *start) {
  const PLView *p = start->parent;
  const size_t first = index_in_parent(start), end = row_end(p, first);
  std::vector<bool> covered(end - first, false);
  for (size_t i = first; i < end; i++)
    if (is_bare_button(p->children[i]))
      for (size_t k = i - covered_before(p->children[i], i); k < i; k++)
        if (k >= first) covered[k - first] = true;
  QStringList parts;
  for (size_t i = first; i < end; i++) {
    const PLView *c = p->children[i];
    if (covered[i - first] || (c->flags & PLF_HIDDEN)) continue;
    const QString &t = c->kind == PL_LABEL ? c->text : c->kind == PL_IMAGE ? c->tooltip : QString();
    if (!t.isEmpty()) parts << t;
  }
  return parts.join(QLatin1StringView(", "));
}

// "USERNAME" reads better as "Username".
QString caption_name(const QString &t) {
  if (t != t.toUpper()) return t;
  QString s = t.toLower();
  if (!s.isEmpty()) s[0] = s[0].toUpper();
  return s;
}

class PLElementAccess;

class PLHostAccess : public QAccessibleWidget {
 public:
  explicit PLHostAccess(PLHost *h)
      : QAccessibleWidget(h, h->is_document() ? QAccessible::List : QAccessible::Client) {}
  ~PLHostAccess() override {
    for (auto &kv : m_ids) QAccessible::deleteAccessibleInterface(kv.second);
  }

  PLHost *host() const { return static_cast<PLHost *>(widget()); }
  bool is_list() const { return host()->is_document(); }

  int childCount() const override {
    refresh();
    return (int)m_entries.size();
  }
  QAccessibleInterface *child(int index) const override;
  int indexOfChild(const QAccessibleInterface *child) const override;
  QAccessibleInterface *focusChild() const override;
  QAccessibleInterface *childAt(int x, int y) const override {
    for (int i = childCount(); i-- > 0;) {
      QAccessibleInterface *c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }

 private:
  struct Entry {
    PLPath path;               // painted elements
    QPointer<QWidget> widget;  // native widgets
    bool row = false;          // a run of siblings read as one item (path: its start)
  };
  void refresh() const;
  void walk(PLView *v, PLPath &path, QString *last_label) const;

  mutable std::vector<Entry> m_entries;
  mutable uint64_t m_gen = ~0ull;
  mutable std::map<PLElementKey, QAccessible::Id> m_ids;  // element interfaces made so far
};

class PLElementAccess : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  PLElementAccess(PLHost *host, PLPath path, const PLView *v, bool row)
      : m_host(host), m_path(std::move(path)), m_kind(v->kind), m_row(row), m_action(v->action),
        m_tag(v->tag), m_menu(row ? nullptr : v->menu_action) {}

  // The element now at the path, if it is still what this interface was made for.
  PLView *view() const {
    PLView *v = resolve(m_host, m_path);
    if (!v || v->kind != m_kind) return nullptr;
    if (m_row && !(v->flags & PLF_ROW_START)) return nullptr;
    if (m_kind == PL_BUTTON && !pl_same_key(v, m_action, m_tag)) return nullptr;
    if (m_menu && (!v->menu_action || qstrcmp(v->menu_action, m_menu) != 0 || v->tag != m_tag))
      return nullptr;
    return v;
  }
  bool in_list() const { return m_host && m_host->is_document(); }

  bool isValid() const override { return view() != nullptr; }
  QObject *object() const override { return nullptr; }
  QWindow *window() const override {
    return m_host ? m_host->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface *focusChild() const override { return nullptr; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QAccessibleInterface *parent() const override {
    return m_host ? QAccessible::queryAccessibleInterface(m_host.data()) : nullptr;
  }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }

  QString text(QAccessible::Text t) const override {
    PLView *v = view();
    if (!v) return QString();
    if (t == QAccessible::Name) {
      if (m_row) return row_name(v);
      if (v->kind == PL_BUTTON) return button_name(v);
      if (v->kind == PL_LABEL) return v->text;
      return v->tooltip;
    }
    if (t == QAccessible::Description && !m_row && v->kind != PL_IMAGE &&
        v->tooltip != text(QAccessible::Name))
      return v->tooltip;
    return QString();
  }
  void setText(QAccessible::Text, const QString &) override {}

  QRect rect() const override {
    PLView *v = view();
    if (!v || !m_host) return QRect();
    QRectF box;
    const size_t first = m_row ? index_in_parent(v) : 0;
    const size_t end = m_row ? row_end(v->parent, first) : 1;
    for (size_t i = first; i < end; i++) {
      const PLView *c = m_row ? v->parent->children[i] : v;
      if (c->flags & PLF_HIDDEN) continue;
      PLRect r = pl_window_rect(c);
      box |= QRectF(r.x, r.y, r.w, r.h);
    }
    return box.translated(m_host->mapToGlobal(QPoint(0, 0))).toAlignedRect();
  }

  QAccessible::Role role() const override {
    PLView *v = view();
    if (!v) return QAccessible::NoRole;
    if (m_row) return QAccessible::ListItem;
    switch (v->kind) {
    case PL_LABEL: return in_list() ? QAccessible::ListItem : QAccessible::StaticText;
    case PL_BUTTON:
      return in_list() && is_bare_button(v) ? QAccessible::ListItem : QAccessible::Button;
    case PL_IMAGE: return QAccessible::Graphic;
    default: return QAccessible::Grouping;
    }
  }

  QAccessible::State state() const override {
    QAccessible::State s;
    PLView *v = view();
    if (!v || !m_host || !pl_shown(v) || !m_host->isVisible()) {
      s.invisible = true;
      return s;
    }
    if (!m_host->visibleRegion().boundingRect().intersects(rect().translated(-m_host->mapToGlobal(QPoint(0, 0)))))
      s.offscreen = true;
    if (v->kind == PL_BUTTON) s.focusable = true;
    if (v->kind == PL_BUTTON && m_host->focused_button() == v) s.focused = true;
    if (v->flags & PLF_SELECTABLE) s.selectableText = true;
    if (v->kind == PL_LABEL || m_row) s.readOnly = true;
    return s;
  }

  void *interface_cast(QAccessible::InterfaceType t) override {
    PLView *v = view();
    if (t == QAccessible::ActionInterface && v && (v->kind == PL_BUTTON || m_menu) && !m_row)
      return static_cast<QAccessibleActionInterface *>(this);
    return nullptr;
  }

  QStringList actionNames() const override {
    PLView *v = view();
    QStringList names;
    if (v && v->kind == PL_BUTTON) names << pressAction();
    if (v && m_menu) names << showMenuAction();
    return names;
  }
  // The click the mouse makes: the button's action and tag, the button as sender; "show
  // menu" is the right-click.
  void doAction(const QString &name) override {
    PLView *v = view();
    if (!v || !pl_shown(v)) return;
    if (name == pressAction() && v->kind == PL_BUTTON) pl_dispatch(v->action, v->tag, v);
    else if (name == showMenuAction() && m_menu) pl_dispatch(v->menu_action, v->tag, v);
  }
  QStringList keyBindingsForAction(const QString &) const override { return {}; }

 private:
  QPointer<PLHost> m_host;
  PLPath m_path;
  uint8_t m_kind;
  bool m_row;
  const char *m_action;  // static text
  int64_t m_tag;
  const char *m_menu;    // static text: the element's menu action, or null
};

PLElementKey key_of(const PLPath &path, const PLView *v, bool row) {
  bool button = v->kind == PL_BUTTON;
  bool menu = !row && v->menu_action;
  std::string name = button && v->action ? v->action : "";
  if (menu) name += std::string("|") + v->menu_action;
  return {path, (uint8_t)(v->kind | (row ? 0x80 : 0)), name, button || menu ? v->tag : 0};
}

void PLHostAccess::walk(PLView *v, PLPath &path, QString *last_label) const {
  bool in_row = false;
  for (size_t i = 0; i < v->children.size(); i++) {
    PLView *c = v->children[i];
    if (c->flags & PLF_HIDDEN) continue;
    if (c->flags & PLF_ROW_START) in_row = is_list();
    // The row's labels and images are heard in its name.
    if (in_row && !(c->flags & PLF_ROW_START) && (c->kind == PL_LABEL || c->kind == PL_IMAGE))
      continue;
    path.push_back((uint32_t)i);
    if (in_row && (c->flags & PLF_ROW_START)) {
      m_entries.push_back({path, nullptr, true});
      path.pop_back();
      continue;
    }
    switch (c->kind) {
    case PL_LABEL:
      if (!c->text.isEmpty()) {
        m_entries.push_back({path, nullptr});
        *last_label = c->text;
      }
      break;
    case PL_BUTTON:
      if (is_bare_button(c)) {
        // The labels under it name it: drop what the siblings before it exposed.
        size_t first = i - covered_before(c, i);
        size_t depth = path.size() - 1;
        while (!m_entries.empty() && !m_entries.back().widget && !m_entries.back().row &&
               m_entries.back().path.size() > depth && m_entries.back().path[depth] >= first &&
               std::equal(path.begin(), path.begin() + depth, m_entries.back().path.begin()))
          m_entries.pop_back();
      }
      m_entries.push_back({path, nullptr});
      break;
    case PL_IMAGE:
      m_entries.push_back({path, nullptr});
      break;
    case PL_NATIVE:
    case PL_SCROLL:
      if (QWidget *w = c->native) {
        // A field is named by the caption above it, else its placeholder, unless the
        // program named it itself.
        auto *le = qobject_cast<QLineEdit *>(w);
        auto *pe = qobject_cast<QPlainTextEdit *>(w);
        if ((le || pe) && (w->accessibleName().isEmpty() || w->property("pl_auto_name").toBool())) {
          QString name = !last_label->isEmpty() ? caption_name(*last_label)
                         : le                   ? le->placeholderText()
                                                : pe->placeholderText();
          if (w->accessibleName() != name) w->setAccessibleName(name);
          w->setProperty("pl_auto_name", true);
        }
        m_entries.push_back({PLPath(), w});
      }
      last_label->clear();
      break;
    default:
      walk(c, path, last_label);
      break;
    }
    path.pop_back();
  }
}

void PLHostAccess::refresh() const {
  PLHost *h = host();
  if (m_gen == h->a11y_gen()) return;
  m_gen = h->a11y_gen();
  m_entries.clear();
  PLPath path;
  QString last_label;
  walk(h->root(), path, &last_label);
}

QAccessibleInterface *PLHostAccess::child(int index) const {
  refresh();
  if (index < 0 || index >= (int)m_entries.size()) return nullptr;
  const Entry &e = m_entries[index];
  if (!e.path.empty()) {
    PLView *v = resolve(host(), e.path);
    if (!v) return nullptr;
    PLElementKey k = key_of(e.path, v, e.row);
    auto it = m_ids.find(k);
    if (it != m_ids.end()) return QAccessible::accessibleInterface(it->second);
    auto *iface = new PLElementAccess(host(), e.path, v, e.row);
    m_ids[k] = QAccessible::registerAccessibleInterface(iface);
    return iface;
  }
  return e.widget ? QAccessible::queryAccessibleInterface(e.widget.data()) : nullptr;
}

int PLHostAccess::indexOfChild(const QAccessibleInterface *child) const {
  if (!child) return -1;
  refresh();
  for (size_t i = 0; i < m_entries.size(); i++) {
    const Entry &e = m_entries[i];
    if (e.widget) {
      if (child->object() == e.widget.data()) return (int)i;
      continue;
    }
    PLView *v = resolve(host(), e.path);
    auto it = v ? m_ids.find(key_of(e.path, v, e.row)) : m_ids.end();
    if (it != m_ids.end() && QAccessible::accessibleInterface(it->second) == child) return (int)i;
  }
  return -1;
}

// The focused button's interface, else what Qt answers for the focus widget.
QAccessibleInterface *PLHostAccess::focusChild() const {
  if (PLView *b = host()->focused_button())
    for (int i = 0; i < childCount(); i++) {
      QAccessibleInterface *c = child(i);
      if (c && !c->object() && static_cast<PLElementAccess *>(c)->view() == b) return c;
    }
  return QAccessibleWidget::focusChild();
}

QAccessibleInterface *host_factory(const QString &, QObject *o) {
  if (auto *h = qobject_cast<PLHost *>(o)) return new PLHostAccess(h);
  return nullptr;
}

}  // namespace

void pl_access_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(host_factory);
}

void pl_access_changed(PLHost *host) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent e(host, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&e);
}

void pl_access_focused(PLHost *host, PLView *button) {
  if (!QAccessible::isActive()) return;
  QAccessibleInterface *hi = QAccessible::queryAccessibleInterface(host);
  QAccessibleInterface *c = hi ? hi->focusChild() : nullptr;
  if (!c || c->object() || static_cast<PLElementAccess *>(c)->view() != button) return;
  QAccessibleEvent e(c, QAccessible::Focus);
  QAccessible::updateAccessibility(&e);
}
