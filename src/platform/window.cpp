#include "platform/window.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMenuBar>
#include <QVBoxLayout>

PLWindow::PLWindow(QMenuBar *menu, double content_w, double content_h) {
  auto *box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  if (menu) box->setMenuBar(menu);
  m_host = new PLHost(this);
  box->addWidget(m_host);
  int bar = menu ? menu->sizeHint().height() : 0;
  resize((int)content_w, (int)content_h + bar);
  m_host->resize((int)content_w, (int)content_h);
}

void PLWindow::closeEvent(QCloseEvent *e) {
  if (m_should_close && !m_should_close(this)) e->ignore();
  else e->accept();
}

void PLWindow::set_drop_hook(void (*fn)(const QStringList &paths)) {
  m_on_drop = fn;
  setAcceptDrops(fn != nullptr);
}

static QStringList local_files(const QMimeData *data) {
  QStringList out;
  if (!data) return out;
  for (const QUrl &u : data->urls())
    if (u.isLocalFile()) out.append(u.toLocalFile());
  return out;
}

void PLWindow::dragEnterEvent(QDragEnterEvent *e) {
  if (m_on_drop && !local_files(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void PLWindow::dropEvent(QDropEvent *e) {
  const QStringList files = local_files(e->mimeData());
  if (!m_on_drop || files.isEmpty()) return;
  e->acceptProposedAction();
  m_on_drop(files);
}
