#include "platform/window.h"

#include <QCloseEvent>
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
