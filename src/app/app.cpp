// Start-up order and the window lifecycle. Main thread.
#include "app/app.h"
#include "app/actions.h"
#include "chat/chat.h"
#include "chat/outbox.h"
#include "chat/unread.h"
#include "core/desktop.h"
#include "core/settings.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "platform/startup.h"
#include "platform/window.h"
#include "session/session.h"
#include "store/store.h"
#include "ui/render.h"
#include "voice/controls.h"
#include "voice/rooms.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QSettings>
#include <QLocalSocket>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

bool app_retired_url(const char *url) {
  return url && strstr(url, PARLANE_RETIRED_TEST_HOST) != nullptr;
}

void app_load_defaults() {
  QString url = def_get("server_url");
  QByteArray u = url.toUtf8();
  if (url.isEmpty() || app_retired_url(u.constData()))
    def_set_soon("server_url", net_base());
  else
    net_set_base(url);

  QByteArray theme = def_get("theme").toUtf8();
  theme_set(theme_index_for_key(theme.isEmpty() ? nullptr : theme.constData()));

  QString ring = def_get("ring_device");
  A.ring_pref = ring.isEmpty() ? 1 : (ring == "0" ? 0 : 1);

  A.cur_dm_peer_id = -1;
  A.cur_channel_id = -1;
  A.cur_server_id = -1;
  A.cur_dm_thread_id = 0;
  A.voice_channel_id = 0;
}

// The stored token comes from the keyring, which may take its time (an unlock prompt). The
// window shows at once with the sign-in card hidden, so a session that resumes a moment later
// does not flash the card first; a keyring still silent after KEYRING_PATIENCE_MS brings the
// card back with a quiet note, and the session still resumes when the answer comes.
static const int KEYRING_PATIENCE_MS = 1000;
static const char *KEYRING_WAIT_TEXT = "Waiting for the keyring...";
static bool g_start_waiting;  // main thread: the start-up token read has not answered
static int g_start_gen;       // main thread: counts app_start calls, so a late timer is no one's
// The stored account's last conversation, read from its store while the keyring is asked
// for the token (main thread): a resumed session shows it as soon as the token comes.
static struct {
  int gen = 0;  // the app_start that asked (0: nothing asked)
  bool ready = false;
  StoreLast last;
} g_early;

// Shown once the window is on screen (built before, the conversation would hold back the
// window's first paint by as long as it takes to lay out), before anything else that waits
// for that paint, and painted at once: the tray, the icon and the emoji catalog come after.
static void show_early(const StoreLast &last) {
  pl_after_first_paint(
      [last] {
        app_show_stored(last);
        if (A.window) A.window->repaint();
      },
      true);
}

// The store's answer to app_start: kept until the token answers, shown when it came first.
static void early_stored(int gen, const QString &path, const StoreLast &last) {
  if (g_early.gen != gen) return;
  if (g_start_waiting) {
    g_early.ready = true;
    g_early.last = last;
    return;
  }
  g_early = {};
  if (A.signed_in && path == store_path(net_base(), def_get("username"))) show_early(last);
}

static void start_token_answered(const QString &token) {
  g_start_waiting = false;
  if (ui_text(A.login_message) == KEYRING_WAIT_TEXT) app_set_login_message(QString(), false);
  ui_set_hidden(A.login_card, false);
  // What the store read meanwhile: taken now, or shown when it comes (early_stored).
  const bool early = g_early.gen == g_start_gen && store_is_open();
  StoreLast last = std::move(g_early.last);
  const bool ready = g_early.ready;
  if (!early || ready) g_early = {};
  // A sign-in that completed while the keyring was silent holds the newer session.
  if (A.signed_in) return;
  if (token.isEmpty()) return store_close();  // opened early by app_start, for no session
  net_set_token(token);
  A.signed_in = 1;
  app_show_login(false);
  if (!early) app_store_open();
  else if (ready) show_early(last);  // else the store's answer shows it
  app_refresh();
  net_ws_open(app_on_event, app_on_link_state);
}

void app_start() {
  QString username = def_get("username");
  if (!username.isEmpty()) ui_set_text(A.username_field, username);
  pl_after_first_paint(app_emoji_fetch_catalog);  // asked for once the window is up
  pl_after_first_paint(voice_ptt_apply);          // the push-to-talk key, when chosen
  // The message store of the stored account opens, and reads its last conversation, on its
  // thread while the keyring is asked for the token, so a resumed session shows that
  // conversation as soon as it resumes.
  g_start_waiting = true;
  const int gen = ++g_start_gen;
  g_early = {};
  const QString path = username.isEmpty() ? QString() : store_path(net_base(), username);
  if (!path.isEmpty() && store_keep() && QFile::exists(path)) {
    g_early.gen = gen;
    store_open(net_base(), username, [gen, path](const StoreLast &last) { early_stored(gen, path, last); });
  }
  ui_set_hidden(A.login_card, true);
  QTimer::singleShot(KEYRING_PATIENCE_MS, qApp, [gen] {
    if (!g_start_waiting || gen != g_start_gen) return;
    if (ui_text(A.login_message).isEmpty()) app_set_login_message(KEYRING_WAIT_TEXT, false);
    ui_set_hidden(A.login_card, false);
  });
  def_token_read(start_token_answered);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Window and application callbacks
// ---------------------------------------------------------------------------------------

static void on_content_resized() { w_resized(); }
static void follow_call() {
  app_tray_update();
  app_notify_call_follow();
}

void app_build_window() {
  auto *win = new PLWindow(app_build_menu(), 1180, 760);
  win->setWindowTitle("Parlane");
  win->setMinimumSize(900, 560 + (win->height() - 760));
  win->content()->setMinimumSize(900, 560);
  win->set_close_hook(w_should_close);
  win->set_drop_hook([](const QStringList &paths) {
    if (A.signed_in) app_upload_files(paths);
  });
  win->content()->set_resize_hook(on_content_resized);
  A.window = win;
  pl_set_dispatch([](const char *action, int64_t tag, PLView *) { app_dispatch(action, tag); });
  g_desktop = {follow_call,      app_tray_update,         app_notify_message,
               app_notify_seen,  app_notify_withdraw_all, app_tray_update,
               app_tray_update};
  app_apply_theme();
}

void w_resized() {
  if (!A.main_view) return;
  app_relayout();
  if (A.signed_in) {
    render_chat();
    render_left();
    render_members();
    render_link_bar();
    render_uploads();
  }
}

bool w_should_close(void *window) {
  if (window == (void *)A.window && A.voice_channel_id != 0) {
    if (A.window) A.window->hide();
    return false;
  }
  return true;
}

bool app_reopen() {
  if (A.window) {
    A.window->show();
    A.window->raise();
    A.window->activateWindow();
  }
  return true;
}

bool app_last_window() { return A.voice_channel_id == 0; }

// ---------------------------------------------------------------------------------------
// [SECTION] Desktop integration: one running instance, the tray icon, quitting
// ---------------------------------------------------------------------------------------

static QLocalServer *g_instance_server;  // main thread

// One running instance per settings file: the name carries a hash of its whole path, so two
// profiles of one user (another XDG_CONFIG_HOME) each get their own.
QString app_instance_name() {
  const QString ini = QSettings(QSettings::IniFormat, QSettings::UserScope, "parlane", "parlane")
                          .fileName();
  const QByteArray hash = QCryptographicHash::hash(ini.toUtf8(), QCryptographicHash::Sha256);
  return QString("parlane-%1-%2")
      .arg(qgetenv("USER").isEmpty() ? QString("user") : QString(qgetenv("USER")))
      .arg(QString::fromLatin1(hash.toHex().left(24)));
}

// A folder no other user can reach: a real folder (not a link to one), owned by this user,
// with no rights for group or others.
static bool private_dir(const QByteArray &path) {
  struct stat st;
  return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

static const int SOCKET_PATH_MAX = 100;  // a local socket's path must fit sockaddr_un

// The socket lives where no other user can put one first: the session's runtime folder, or
// else a folder of this user's own under the temporary folder, made here (mode 0700); one
// there already is used only when it is private as above. Empty when there is no such place:
// this run then neither asks nor answers another instance.
QString app_instance_path() {
  const QByteArray name = QFile::encodeName(app_instance_name()) + ".sock";
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/') && runtime.size() + 1 + name.size() <= SOCKET_PATH_MAX &&
      private_dir(runtime))
    return QFile::decodeName(runtime + "/" + name);
  const QByteArray dir =
      QFile::encodeName(QDir::tempPath()) + "/parlane-" + QByteArray::number((qulonglong)geteuid());
  if (dir.size() + 1 + name.size() > SOCKET_PATH_MAX) return QString();
  if (mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) return QString();
  if (!private_dir(dir)) return QString();
  return QFile::decodeName(dir + "/" + name);
}

bool app_peer_is_me(qintptr fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt((int)fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  return cred.uid == geteuid();
}

int app_instance_probe(const QString &path) {
  QLocalSocket probe;
  probe.connectToServer(path);
  if (!probe.waitForConnected(500)) return 0;
  struct stat st;
  const QByteArray file = QFile::encodeName(path);
  const bool mine = lstat(file.constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                    st.st_uid == geteuid() && app_peer_is_me(probe.socketDescriptor());
  if (!mine) return -1;
  probe.write("show\n");
  probe.waitForBytesWritten(500);
  return 1;
}

void app_instance_accept(QLocalSocket *s) {
  const bool mine = app_peer_is_me(s->socketDescriptor());
  s->deleteLater();
  if (mine) app_reopen();
}

bool app_activate_running() {
  const QString path = app_instance_path();
  if (path.isEmpty()) return false;
  const int found = app_instance_probe(path);
  if (found > 0) return true;
  if (found < 0) return false;  // not ours: start, and leave it alone
  QLocalServer::removeServer(path);  // a stale socket of a crashed run
  g_instance_server = new QLocalServer(qApp);
  g_instance_server->setSocketOptions(QLocalServer::UserAccessOption);
  g_instance_server->listen(path);
  QObject::connect(g_instance_server, &QLocalServer::newConnection, [] {
    while (QLocalSocket *s = g_instance_server->nextPendingConnection()) app_instance_accept(s);
  });
  return false;
}

// The application's icon; with a state the tray shows a badge in its corner: green in a
// voice room, red while muted there, amber while a call rings.
static QIcon app_icon(TrayState state = TRAY_IDLE) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x84cc16));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  p.setPen(QColor(0x090d06));
  QFont f;
  f.setBold(true);
  f.setPixelSize(40);
  p.setFont(f);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, "P");
  static const QRgb BADGE[] = {0, 0xf59e0b, 0x22c55e, 0xef4444};
  if (state != TRAY_IDLE) {
    p.setPen(QPen(QColor(0xffffff), 3));
    p.setBrush(QColor(BADGE[state]));
    p.drawEllipse(QRectF(38, 38, 24, 24));
  }
  return QIcon(pm);
}

TrayState app_tray_state() {
  if (A.call_id[0] && A.call_incoming) return TRAY_RINGING;
  if (A.voice_channel_id != 0) return A.muted ? TRAY_MUTED : TRAY_IN_ROOM;
  return TRAY_IDLE;
}

static QSystemTrayIcon *g_tray;  // main thread
static TrayState g_tray_shown = TRAY_IDLE;
static QMenu *g_tray_menu;  // lives for the run
static QAction *g_tray_mute, *g_tray_disconnect;

QSystemTrayIcon *app_tray() { return g_tray; }

void app_tray_update() {
  if (!g_tray) return;
  const TrayState st = app_tray_state();
  const bool in_room = A.voice_channel_id != 0;
  g_tray_mute->setEnabled(in_room);
  g_tray_mute->setChecked(in_room && A.muted);
  g_tray_disconnect->setEnabled(in_room);
  const QString tip = app_tray_tooltip();
  if (g_tray->toolTip() != tip) g_tray->setToolTip(tip);
  if (st == g_tray_shown) return;
  g_tray_shown = st;
  g_tray->setIcon(app_icon(st));
}

// The state, or while the link is down what the connection bar says; then the unread line.
QString app_tray_tooltip() {
  static const char *TIP[] = {"Parlane", "Parlane: incoming call", "Parlane: in a voice room",
                              "Parlane: muted"};
  const QString link = outbox_link_text();
  QString tip = link.isEmpty() ? QString::fromLatin1(TIP[app_tray_state()]) : "Parlane: " + link;
  const QString unread = app_tray_unread_line();
  if (!unread.isEmpty()) tip += '\n' + unread;
  return tip;
}

// The tooltip's line of unread messages: "3 unread messages (1 mention)"; "" when none.
QString app_tray_unread_line() {
  const UnreadCount t = unread_total();
  if (t.count <= 0) return QString();
  QString line = t.count == 1 ? QString("1 unread message") : QString("%1 unread messages").arg(t.count);
  if (t.mentions > 0)
    line += t.mentions == 1 ? QString(" (1 mention)") : QString(" (%1 mentions)").arg(t.mentions);
  return line;
}

void app_tray_install() {
  if (g_tray) return;
  g_tray = new QSystemTrayIcon(app_icon(), qApp);
  g_tray->setToolTip("Parlane");
  QMenu *menu = g_tray_menu = new QMenu();
  QObject::connect(menu->addAction("Show Parlane"), &QAction::triggered, [] { app_reopen(); });
  g_tray_mute = menu->addAction("Mute");
  g_tray_mute->setCheckable(true);
  QObject::connect(g_tray_mute, &QAction::triggered, [] {
    if (A.voice_channel_id != 0) app_voice_toggle(0);
  });
  g_tray_disconnect = menu->addAction("Disconnect");
  QObject::connect(g_tray_disconnect, &QAction::triggered, [] {
    if (A.voice_channel_id != 0) app_voice_leave();
  });
  menu->addSeparator();
  QObject::connect(menu->addAction("Quit Parlane"), &QAction::triggered, [] { app_quit(); });
  g_tray->setContextMenu(menu);
  app_tray_update();
  QObject::connect(g_tray, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) app_reopen();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) g_tray->show();
}

void app_install_fonts() {
  // The interface is laid out for a compact UI face; Inter is close to that, where the
  // desktop's default is usually a wider one. Emoji come from the colour emoji face before
  // any other fallback, which may have monochrome glyphs for some of them (U+2764).
  QFont f = QApplication::font();
  QStringList families = {f.family()};
  if (pl_font_installed(APP_UI_FAMILY)) families = {APP_UI_FAMILY};
  families.append("Noto Color Emoji");
  f.setFamilies(families);
  QApplication::setFont(f);
}

void app_install_desktop() {
  pl_install_style();
  app_install_fonts();
  // The icon and the tray can wait until the window is up: drawing the icon's letter loads a
  // bold face, a few milliseconds before the window could map.
  pl_after_first_paint([] { QApplication::setWindowIcon(app_icon()); });
  pl_after_first_paint(app_tray_install);
  // Hiding the window during a voice room is not closing it; a real close of the last
  // window quits unless the user is in a room.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [] {
    if (app_last_window()) app_quit();
  });
}

void (*g_app_quit_now)() = [] { QApplication::quit(); };
int g_app_quit_wait_ms = 5000;

// A sign-in or sign-out just before quitting leaves a keyring write under way: the windows
// go at once, and the process ends when the keyring has it (or after a few seconds, for a
// keyring that never answers), so the next start finds what was stored last.
void app_quit() {
  app_notify_withdraw_all();
  for (QWidget *w : QApplication::topLevelWidgets()) w->hide();
  if (def_keyring_idle()) {
    g_app_quit_now();
    return;
  }
  auto *poll = new QTimer(qApp);
  auto *since = new QElapsedTimer();
  since->start();
  QObject::connect(poll, &QTimer::timeout, poll, [poll, since] {
    if (!def_keyring_idle() && since->elapsed() < g_app_quit_wait_ms) return;
    delete since;
    poll->deleteLater();
    g_app_quit_now();
  });
  poll->start(20);
}
