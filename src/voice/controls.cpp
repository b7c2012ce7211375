// The push-to-talk key and each person's volume. Main thread.
//
// Push to talk: the key is looked at only while push to talk is the chosen mode. Inside the
// application an event filter sees it; on X11 a listener on the display sees it while other
// windows have the focus too. Wayland offers nothing of the kind without a global-shortcuts
// portal (Debian 12 has none), so there the key works while a Parlane window has the focus.
#include "voice/controls.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "platform/keys.h"
#include "platform/host.h"
#include "voice/voice.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>

// ---------------------------------------------------------------------------------------
// [SECTION] Push to talk
// ---------------------------------------------------------------------------------------

void (*g_ptt_sink)(bool held) = voice_set_push_to_talk;

static int g_global_key;  // main thread: the key the display listener follows

static void ptt_report(bool held) { g_ptt_sink(held); }

static void ptt_stop_all() {
  pl_global_key_stop();
  pl_key_watch_stop();
  g_global_key = 0;
}

void voice_ptt_apply() {
  const bool push_to_talk = def_get(VOICE_MODE_KEY) == QLatin1String("push_to_talk");
  const int key = push_to_talk ? pl_key_from_text(def_get(VOICE_PTT_KEY_KEY)) : 0;
  if (!key) {
    ptt_stop_all();
    return;
  }
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, ptt_stop_all);
  }
  pl_key_watch_start(key, ptt_report);
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  if (pl_global_key_active() && g_global_key == key) return;
  g_global_key = pl_global_key_start(nullptr, key, ptt_report) ? key : 0;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Each person's volume
// ---------------------------------------------------------------------------------------

static QPointer<QMenu> g_volume_menu;  // main thread: the open one

int peer_volume_position(float db) {
  if (std::isnan(db) || db == -INFINITY) return 0;
  const int d = (int)std::lround(std::clamp(db, (float)PEER_VOLUME_MIN_DB, VOICE_VOLUME_MAX_DB));
  return d - PEER_VOLUME_MIN_DB + 1;
}

float peer_volume_db(int position) {
  if (position <= 0) return -INFINITY;
  return std::min((float)(position - 1 + PEER_VOLUME_MIN_DB), VOICE_VOLUME_MAX_DB);
}

static QString volume_text(int position) {
  if (position <= 0) return QStringLiteral("Mute");
  const int db = (int)peer_volume_db(position);
  return db > 0 ? QString("+%1 dB").arg(db) : QString("%1 dB").arg(db);
}

// Where the person's line is on the screen: below its start, or the pointer without one.
static QPoint line_position(int64_t user_id) {
  if (A.left_list)
    for (PLView *v : A.left_list->children)
      if (v->menu_action && qstrcmp(v->menu_action, "onPeerVolume:") == 0 && v->tag == user_id &&
          v->kind == PL_LABEL) {
        PLHost *host = pl_host_of(v);
        if (!host || !host->isVisible()) break;
        const PLRect r = pl_window_rect(v);
        return host->mapToGlobal(QPoint(qRound(r.x), qRound(r.y + r.h)));
      }
  return QCursor::pos();
}

QWidget *app_peer_volume_menu(int64_t user_id) {
  if (user_id <= 0 || user_id == jint(A.me, "id", -1)) return nullptr;
  if (g_volume_menu) g_volume_menu->close();
  const QString id = QString::number(user_id);
  QString name = jstr(find_user(user_id), "display_name");
  if (name.isEmpty()) name = QStringLiteral("Volume");

  auto *menu = new QMenu(A.window);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName("peer_volume_menu");
  auto *body = new QWidget;
  auto *box = new QVBoxLayout(body);
  box->setContentsMargins(12, 8, 12, 8);
  auto *top = new QHBoxLayout;
  auto *title = new QLabel(name);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto *value = new QLabel;
  value->setObjectName("peer_volume_value");
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  top->addWidget(title, 1);
  top->addWidget(value);
  box->addLayout(top);
  auto *slider = new QSlider(Qt::Horizontal);
  slider->setObjectName("peer_volume");
  slider->setRange(0, peer_volume_position(VOICE_VOLUME_MAX_DB));
  slider->setPageStep(3);
  slider->setMinimumWidth(200);
  slider->setValue(peer_volume_position(voice_peer_volume(id)));
  slider->setAccessibleName(QString("Volume of %1").arg(name));
  box->addWidget(slider);
  auto *ends = new QHBoxLayout;
  QLabel *mute = new QLabel("Mute"), *loud = new QLabel(volume_text(slider->maximum()));
  for (QLabel *l : {mute, loud}) {
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    l->setEnabled(false);  // drawn in the muted text colour
  }
  ends->addWidget(mute);
  ends->addStretch(1);
  ends->addWidget(loud);
  box->addLayout(ends);
  value->setText(volume_text(slider->value()));
  QObject::connect(slider, &QSlider::valueChanged, value, [id, value](int pos) {
    value->setText(volume_text(pos));
    voice_set_peer_volume(id, peer_volume_db(pos));
  });
  auto *action = new QWidgetAction(menu);
  action->setDefaultWidget(body);
  menu->addAction(action);
  g_volume_menu = menu;
  menu->popup(line_position(user_id));
  slider->setFocus(Qt::PopupFocusReason);
  return menu;
}
