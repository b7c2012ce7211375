// Servers and invites: the "+" choice of the server rail, creating a server, joining one
// with a code, and single-use invite codes put on the clipboard. Each action is one modal
// question, one request and one reply. Main thread.
#include "core/json.h"
#include "core/state.h"
#include "dialogs/dialogs.h"
#include "net/http.h"
#include "session/session.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>

static const int INVITE_TEXT_MAX = 160;  // bytes of the invite alert's text, NUL included

// The reply's "error" when the server gave one, else the caller's fallback.
static QString reply_error(const QJsonValue &reply, const char *fallback) {
  QString err = jstr(reply, "error");
  return err.isEmpty() ? QString::fromUtf8(fallback) : err;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Create and join
// ---------------------------------------------------------------------------------------

// A created or joined server becomes the selection; the snapshot reload opens its first
// text channel.
static void select_new_server(const QJsonValue &reply) {
  QJsonValue id = dict_get(dict_get(reply, "server"), "id");
  A.cur_server_id = json_is_number(id) ? json_to_int(id) : -1;
  A.cur_channel_id = -1;
  A.cur_dm_peer_id = -1;
  app_refresh();
}

struct ServerAsk {
  const char *title, *message, *placeholder, *path, *key, *fallback;
};

static const ServerAsk CREATE_ASK = {"Create Server", "Name for your new server:",
                                     "Server name", "/api/servers", "name",
                                     "Could not create the server."};
static const ServerAsk JOIN_ASK = {"Join Server", "Enter a server code:", "SERVER CODE",
                                   "/api/servers/join", "code", "Invalid server code."};

static void ask_and_post(const ServerAsk &ask) {
  char entry[PROMPT_MAX];
  if (!prompt_text(ask.title, ask.message, ask.placeholder, entry)) return;
  QJsonObject body;
  dstr(&body, ask.key, QString::fromUtf8(entry));
  const char *title = ask.title, *fallback = ask.fallback;
  net_api("POST", ask.path, body, [title, fallback](int status, const QJsonValue &reply) {
    if (status == 200)
      select_new_server(reply);
    else
      app_info_alert(title, reply_error(reply, fallback));
  });
}

void app_create_server() { ask_and_post(CREATE_ASK); }

void app_join_server() { ask_and_post(JOIN_ASK); }

// "+" on the server rail: create, join, or nothing.
void app_server_add_menu() {
  QMessageBox box(A.window);
  box.setWindowTitle("Add a Server");
  box.setText("Add a Server");
  box.setInformativeText("Create a new server or join an existing server with an invite code.");
  QPushButton *create = box.addButton("Create Server", QMessageBox::AcceptRole);
  QPushButton *join = box.addButton("Join with Code", QMessageBox::AcceptRole);
  QPushButton *cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  box.setDefaultButton(create);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == create)
    app_create_server();
  else if (box.clickedButton() == join)
    app_join_server();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Invites
// ---------------------------------------------------------------------------------------

// The alert's text for a new code, cut to its byte limit on a character boundary.
QString app_invite_text(const QString &code) {
  QByteArray text = code.toUtf8() +
                    "\n\nThe code was copied to your clipboard. Share it with the person you "
                    "are inviting; it works once.";
  char cut[INVITE_TEXT_MAX];
  str_copy(cut, INVITE_TEXT_MAX, text.constData());
  return QString::fromUtf8(cut);
}

// One single-use code: for the selected server when the user owns it, else a site invite
// (the server decides whether this user may make one).
void app_invite() {
  QJsonObject body;
  body.insert("max_uses", 1);
  if (jstr(find_server(A.cur_server_id), "my_role") == "OWNER")
    body.insert("server_id", (qint64)A.cur_server_id);
  net_api("POST", "/api/invites", body, [](int status, const QJsonValue &reply) {
    QString code = jstr(dict_get(reply, "invite"), "code");
    if (status != 200 || code.isEmpty()) {
      app_info_alert("Invite User", reply_error(reply, "Could not create an invite."));
      return;
    }
    QClipboard *cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(code);
    app_info_alert("Invite code", app_invite_text(code));
  });
}
