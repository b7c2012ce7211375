// The development server's in-memory store: users and passwords, sessions,
// servers with channels and members, invites, direct-message threads and
// messages; the JSON shapes the client reads; the demo seed.
#include "ds_internal.h"

#include <QJsonDocument>

#include <QCryptographicHash>
#include <QDateTime>
#include <QPasswordDigestor>
#include <QRandomGenerator>

// Keeps the whole state in the DevServer passed in and works on it through plain functions.
// Lookups return a pointer into its containers, or null when nothing matches, while the functions
// that create users, servers and channels return the new id, or -1 when they refuse. Passwords are
// kept only as salt and derived hash, except for the demo logins recorded while seeding. Replies
// are built either as JSON trees or, for the bootstrap, as text appended to one buffer, and the
// two forms must carry the same fields. The seed goes through the same creation functions as other
// callers, then adjusts times and pins afterwards.
static const int PBKDF2_ROUNDS = 4096;
// Both sets leave out characters that are easily confused in print: I, O, 0 and 1, and in the
// password set also lower-case l and o.
static const char *CODE_CHARS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static const char *PASSWORD_CHARS = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

int64_t ds_new_id(DevServer *ds) {
  // One counter serves users, servers, channels, threads and messages, so an id is not repeated
  // between those kinds.
  return ds->next_id++;
}

QString ds_random_text(int n, const char *alphabet) {
  const int count = int(qstrlen(alphabet));
  QString out;
  // bounded(count) gives 0 to count - 1, so the index stays inside the alphabet, which must not be
  // empty.
  for (int i = 0; i < n; ++i)
    out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(count)]);
  return out;
}

QString ds_now_text(qint64 seconds_ago) {
  // The text is UTC but carries no zone suffix, so readers have to know that. Its fixed width
  // makes plain text order the same as time order. A positive seconds_ago goes back: 17400 is 4
  // hours 50 minutes ago.
  return QDateTime::currentDateTimeUtc().addSecs(-seconds_ago).toString("yyyy-MM-ddTHH:mm:ss");
}

// ---- users, passwords, sessions ------------------------------------------

DsUser *ds_user(DevServer *ds, int64_t id) {
  // find is used instead of operator[], which would insert an empty user for an unknown id.
  auto it = ds->users.find(id);
  return it == ds->users.end() ? nullptr : &*it;
}

DsUser *ds_user_by_name(DevServer *ds, const QString &username) {
  // Names differing only in case count as the same user, so "Alice" finds "alice". Creation relies
  // on this to refuse such duplicates.
  for (DsUser &u : ds->users)
    if (u.username.compare(username, Qt::CaseInsensitive) == 0) return &u;
  return nullptr;
}

QByteArray ds_new_salt() {
  QByteArray salt(16, Qt::Uninitialized);
  // The fill count is in 32-bit words: 4 words of 4 bytes cover the 16-byte salt exactly. The
  // array starts uninitialized, so size and count must change together.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), 4);
  return salt;
}

QByteArray ds_pw_hash(const DsOptions &opt, const QString &password, const QByteArray &salt) {
  // The hook, when set, runs on the calling thread before each derivation and delays it for as
  // long as it takes.
  if (opt.password_hash_hook) opt.password_hash_hook();
  // The result holds only the 32 derived bytes, not the salt or the round count. A check must
  // therefore use the same salt and rounds, or the right password will not match.
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                            PBKDF2_ROUNDS, 32);
}

bool ds_pw_equal(const QByteArray &a, const QByteArray &b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and the loop does not stop at the first one, so the time
  // taken does not tell how many leading bytes matched. For instance 0x41 ^ 0x43 leaves 0x02 in
  // diff, and no later byte can clear it.
  for (qsizetype i = 0; i < a.size(); ++i) diff |= uchar(a[i] ^ b[i]);
  return diff == 0;
}

void ds_set_password(DevServer *ds, DsUser *u, const QString &password) {
  // The new salt has to be in place before the next line hashes with it. Tokens already issued
  // stay valid; ending those sessions takes a separate call to ds_revoke_user_tokens.
  u->salt = ds_new_salt();
  u->pw_hash = ds_pw_hash(ds->opt, password, u->salt);
}

int64_t ds_create_user_hashed(DevServer *ds, const QString &username, const QByteArray &salt,
                              const QByteArray &pw_hash, const QString &display_name,
                              bool site_owner, bool is_bot) {
  // Takes a salt and hash made beforehand, so no derivation happens here. The name is checked
  // before an id is drawn, and a refused call changes nothing.
  if (username.isEmpty() || ds_user_by_name(ds, username)) return -1;
  DsUser u;
  u.id = ds_new_id(ds);
  u.username = username;
  u.display_name = display_name.isEmpty() ? username : display_name;
  u.site_owner = site_owner;
  u.is_bot = is_bot;
  u.theme = "";
  u.salt = salt;
  u.pw_hash = pw_hash;
  ds->users.insert(u.id, u);
  return u.id;
}

int64_t ds_create_user(DevServer *ds, const QString &username, const QString &password,
                       const QString &display_name, bool site_owner, bool is_bot) {
  // The same check is made again in ds_create_user_hashed; having it here as well spares a refused
  // name the cost of a derivation.
  if (username.isEmpty() || ds_user_by_name(ds, username)) return -1;
  const QByteArray salt = ds_new_salt();
  return ds_create_user_hashed(ds, username, salt, ds_pw_hash(ds->opt, password, salt),
                               display_name, site_owner, is_bot);
}

QString ds_issue_token(DevServer *ds, int64_t user_id) {
  QByteArray raw(32, Qt::Uninitialized);
  // Eight 32-bit words fill the 32 bytes, which become 64 hex digits. Earlier tokens of the user
  // are kept, so one user can hold several sessions.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 8);
  const QString token = QString::fromLatin1(raw.toHex());
  ds->tokens.insert(token, user_id);
  return token;
}

void ds_revoke_user_tokens(DevServer *ds, int64_t user_id) {
  // The table is keyed by token, so finding a user's sessions means looking at every entry.
  ds->tokens.removeIf(
      [user_id](const QHash<QString, int64_t>::iterator &it) { return it.value() == user_id; });
}

DsUser *ds_user_for_token(DevServer *ds, const QString &token) {
  auto it = ds->tokens.find(token);
  // A token that outlived its user also gives null, because the id is looked up again here.
  return it == ds->tokens.end() ? nullptr : ds_user(ds, it.value());
}

// ---- servers, channels, invites --------------------------------------------

DsServer *ds_server(DevServer *ds, int64_t id) {
  auto it = ds->servers.find(id);
  return it == ds->servers.end() ? nullptr : &*it;
}

DsMember *ds_member(DsServer *s, int64_t user_id) {
  // Accepting null lets callers pass the result of ds_server straight in.
  if (!s) return nullptr;
  for (DsMember &m : s->members)
    if (m.user_id == user_id) return &m;
  return nullptr;
}

int64_t ds_create_server(DevServer *ds, const QString &name, int64_t owner_id) {
  if (!ds_user(ds, owner_id)) return -1;
  DsServer s;
  s.id = ds_new_id(ds);
  s.name = name;
  s.owner_id = owner_id;
  // The owner is an ordinary entry in the member list and must be added before the insert below,
  // which stores a copy of s.
  s.members.append({owner_id, "OWNER"});
  ds->servers.insert(s.id, s);
  return s.id;
}

int64_t ds_create_channel(DevServer *ds, int64_t server_id, const QString &name,
                          const QString &kind, const QString &topic) {
  DsServer *s = ds_server(ds, server_id);
  // The kind must match one of the two words exactly, capitals included. Refusing before the next
  // line means no id is used up.
  if (!s || (kind != "TEXT" && kind != "VOICE")) return -1;
  DsChannel c{ds_new_id(ds), server_id, name, kind, topic};
  ds->channels.insert(c.id, c);
  // A channel lives in two places: the table by id, and this list, which sets the order the client
  // receives. Both must be kept in step, since the JSON builders look up each listed id in the
  // table.
  s->channel_ids.append(c.id);
  return c.id;
}

bool ds_join(DevServer *ds, int64_t server_id, int64_t user_id, const QString &role) {
  DsServer *s = ds_server(ds, server_id);
  if (!s || !ds_user(ds, user_id)) return false;
  // Joining again changes the role instead of adding a second entry, so a user appears at most
  // once in a server.
  if (DsMember *m = ds_member(s, user_id)) {
    m->role = role;
    return true;
  }
  s->members.append({user_id, role});
  return true;
}

QString ds_create_invite(DevServer *ds, int64_t server_id) {
  // Server id 0 is allowed and makes an invite tied to no server. An unknown server gives a null
  // string.
  if (server_id != 0 && !ds_server(ds, server_id)) return QString();
  QString code;
  // Draws again while the code is taken. With 32 characters in 8 places there are 2^40 codes, so a
  // repeat is rare.
  do code = "INV-" + ds_random_text(8, CODE_CHARS);
  while (ds_invite(ds, code));
  ds->invites.append({code, server_id, false});
  return code;
}

DsInvite *ds_invite(DevServer *ds, const QString &code) {
  // Surrounding spaces and case are ignored, so " inv-abcd2345 " finds "INV-ABCD2345".
  for (DsInvite &i : ds->invites)
    if (i.code.compare(code.trimmed(), Qt::CaseInsensitive) == 0) return &i;
  return nullptr;
}

// ---- threads and messages ----------------------------------------------------

DsThread *ds_thread_between(DevServer *ds, int64_t a, int64_t b, bool create) {
  // The pair is matched in either order, so two users share one thread whoever opened it.
  for (DsThread &t : ds->threads)
    if ((t.a == a && t.b == b) || (t.a == b && t.b == a)) return &t;
  if (!create) return nullptr;
  ds->threads.append({ds_new_id(ds), a, b});
  // The pointer leads into the list, and a later append may move its elements; keep the id, not
  // the pointer.
  return &ds->threads.last();
}

DsThread *ds_thread(DevServer *ds, int64_t id) {
  for (DsThread &t : ds->threads)
    if (t.id == id) return &t;
  return nullptr;
}

DsMessage *ds_message(DevServer *ds, int64_t id) {
  for (DsMessage &m : ds->messages)
    if (m.id == id) return &m;
  return nullptr;
}

int64_t ds_store_message(DevServer *ds, int64_t channel_id, int64_t dm_thread_id, int64_t user_id,
                         const QString &content, int64_t reply_to, const QJsonObject &attachment) {
  DsMessage m;
  m.id = ds_new_id(ds);
  m.channel_id = channel_id;
  m.dm_thread_id = dm_thread_id;
  m.user_id = user_id;
  m.content = content;
  m.created_at = ds_now_text();
  m.attachment = attachment;
  // A reply keeps a quote of its target, taken from the same conversation only.
  const DsMessage *target = reply_to > 0 ? ds_message(ds, reply_to) : nullptr;
  // Both ids have to match. If the target is unknown or belongs elsewhere, the message is still
  // stored, just without a quote.
  if (target && target->channel_id == channel_id && target->dm_thread_id == dm_thread_id) {
    const DsUser *ru = ds_user(ds, target->user_id);
    m.reply_id = target->id;
    // Name and text are copied, so the quote stays as it was if the author is renamed or the
    // target changes. The preview is cut at 80 UTF-16 units.
    m.reply_name = ru ? ru->display_name : QString();
    m.reply_preview = target->content.left(80);
  }
  // target points into this same list, so it must not be used after the append. Callers may rely
  // on the new message being last, as ds_seed_msg does.
  ds->messages.append(m);
  return m.id;
}

// Who sees a message: the server's members, or both sides of the thread.
QList<int64_t> ds_participants(DevServer *ds, const DsMessage &m) {
  QList<int64_t> out;
  if (m.channel_id) {
    const auto c = ds->channels.constFind(m.channel_id);
    // A message whose channel no longer exists has no audience, so the list comes back empty.
    if (c == ds->channels.cend()) return out;
    if (const DsServer *s = ds_server(ds, c->server_id))
      for (const DsMember &mem : s->members) out.append(mem.user_id);
  } else if (const DsThread *t = ds_thread(ds, m.dm_thread_id)) {
    out.append(t->a);
    // A thread with oneself has the same id on both sides and is listed once, so nothing is
    // delivered twice.
    if (t->b != t->a) out.append(t->b);
  }
  return out;
}

// ---- JSON shapes -------------------------------------------------------------

QJsonObject ds_user_json(const DsUser &u) {
  // The qint64 casts pick one QJsonValue constructor on platforms where int64_t is a different
  // type. A field added here must be added to ds_user_text too.
  return QJsonObject{
      {"id", qint64(u.id)},         {"username", u.username},   {"display_name", u.display_name},
      {"avatar_url", u.avatar_url}, {"theme", u.theme},         {"status_text", u.status_text},
      {"is_bot", u.is_bot},         {"is_disabled", u.disabled}};
}

// viewer_id picks dm_peer_id: each side of a thread is given the other party's id.
QJsonObject ds_message_json(DevServer *ds, const DsMessage &m, int64_t viewer_id) {
  // Name and picture are looked up at the time of the reply, so a rename shows on old messages,
  // unlike the name in a quote. A missing author becomes "Unknown" with no picture.
  const DsUser *author = ds_user(ds, m.user_id);
  QJsonObject o{{"id", qint64(m.id)},
                {"user_id", qint64(m.user_id)},
                {"display_name", author ? author->display_name : QString("Unknown")},
                {"avatar_url", author ? author->avatar_url : QString()},
                {"content", m.content},
                {"created_at", m.created_at}};
  if (m.channel_id) {
    o["channel_id"] = qint64(m.channel_id);
  } else if (const DsThread *t = ds_thread(ds, m.dm_thread_id)) {
    o["dm_thread_id"] = qint64(t->id);
    // In a thread between 2 and 3, viewer 2 is given 3 and viewer 3 is given 2. A viewer who is
    // neither side would be given t->a.
    o["dm_peer_id"] = qint64(viewer_id == t->a ? t->b : t->a);
  }
  if (m.reply_id)
    o["reply_to"] = QJsonObject{
        {"id", qint64(m.reply_id)}, {"display_name", m.reply_name}, {"preview", m.reply_preview}};
  // Optional parts are left out entirely when unset, so the client must test whether the key
  // exists.
  if (!m.pinned_at.isEmpty()) o["pinned_at"] = m.pinned_at;
  if (!m.attachment.isEmpty()) o["attachment"] = m.attachment;
  return o;
}

QJsonObject ds_server_json(DevServer *ds, const DsServer &s, int64_t viewer_id) {
  QJsonArray channels, members;
  for (int64_t cid : s.channel_ids) {
    // operator[] adds an empty channel when the id is missing, so channel_ids may list only ids
    // that exist in the table.
    const DsChannel &c = ds->channels[cid];
    channels.append(QJsonObject{{"id", qint64(c.id)},
                                {"server_id", qint64(s.id)},
                                {"name", c.name},
                                {"kind", c.kind},
                                {"topic", c.topic}});
  }
  QString my_role;
  for (const DsMember &m : s.members) {
    const DsUser *u = ds_user(ds, m.user_id);
    // Members whose user is gone are skipped. The role is read after this test, so my_role stays
    // empty for a viewer who is not listed.
    if (!u) continue;
    if (m.user_id == viewer_id) my_role = m.role;
    members.append(QJsonObject{{"id", qint64(u->id)},
                               {"username", u->username},
                               {"display_name", u->display_name},
                               {"avatar_url", u->avatar_url},
                               {"role", m.role},
                               {"status_text", u->status_text},
                               {"is_bot", u->is_bot}});
  }
  return QJsonObject{{"id", qint64(s.id)}, {"name", s.name},       {"owner_id", qint64(s.owner_id)},
                     {"my_role", my_role}, {"channels", channels}, {"members", members}};
}

// The bootstrap is the one large reply (1.8 MB on the big site), so it is written as text in
// one pass: building it as a tree and then serialising that took the server about 100 ms of
// every sign-in there. Each shape matches its tree builder above (a test compares them).
static void ds_text_string(QByteArray &out, const QString &s) {
  static const char HEX[] = "0123456789abcdef";
  out += '"';
  auto put = [&out](unsigned char c) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += char(c);
    }
  };
  bool ascii = true;
  for (QChar ch : s) ascii = ascii && ch.unicode() < 0x80;
  if (ascii) {  // most names: no conversion to allocate
    for (QChar ch : s) put((unsigned char)ch.unicode());
  } else {
    // In UTF-8 each byte of a non-ASCII character is 0x80 or more, so put never mistakes part of
    // one for a quote or a control character.
    for (const char ch : s.toUtf8()) put((unsigned char)ch);
  }
  out += '"';
}

// Every member and element is written with a comma after it; closing a container replaces
// the last one (an empty container has none to replace).
static void ds_text_close(QByteArray &out, char close) {
  // "[1," closes to "[1]," and "[" to "[],". A comma inside text is never removed, because a
  // string value always ends in a quote and its own separator.
  if (out.endsWith(',')) out.chop(1);
  out += close;
  out += ',';
}

static void ds_text_key(QByteArray &out, const char *key) {
  // Keys are written without escaping, so pass only literals free of quotes, backslashes and
  // control characters.
  out += '"';
  out += key;
  out += "\":";
}

static void ds_text_int(QByteArray &out, const char *key, qint64 v) {
  ds_text_key(out, key);
  out += QByteArray::number(v);
  out += ',';
}

static void ds_text_bool(QByteArray &out, const char *key, bool v) {
  ds_text_key(out, key);
  out += v ? "true," : "false,";
}

static void ds_text_str(QByteArray &out, const char *key, const QString &v) {
  ds_text_key(out, key);
  ds_text_string(out, v);
  out += ',';
}

static void ds_text_tree(QByteArray &out, const char *key, const QJsonDocument &tree) {
  ds_text_key(out, key);
  // Splices in a subtree built by the ordinary JSON functions, for parts that have no text writer
  // of their own.
  out += tree.toJson(QJsonDocument::Compact);
  out += ',';
}

static void ds_user_text(QByteArray &out, const DsUser &u) {
  out += '{';
  ds_text_int(out, "id", u.id);
  ds_text_str(out, "username", u.username);
  ds_text_str(out, "display_name", u.display_name);
  ds_text_str(out, "avatar_url", u.avatar_url);
  ds_text_str(out, "theme", u.theme);
  ds_text_str(out, "status_text", u.status_text);
  ds_text_bool(out, "is_bot", u.is_bot);
  ds_text_bool(out, "is_disabled", u.disabled);
  ds_text_close(out, '}');
}

static void ds_server_text(QByteArray &out, DevServer *ds, const DsServer &s,
                           int64_t viewer_id) {
  out += '{';
  ds_text_int(out, "id", s.id);
  ds_text_str(out, "name", s.name);
  ds_text_int(out, "owner_id", s.owner_id);
  ds_text_key(out, "channels");
  out += '[';
  for (int64_t cid : s.channel_ids) {
    // Same rule as in ds_server_json: each listed id must exist in the table, or this lookup adds
    // an empty channel.
    const DsChannel &c = ds->channels[cid];
    out += '{';
    ds_text_int(out, "id", c.id);
    ds_text_int(out, "server_id", s.id);
    ds_text_str(out, "name", c.name);
    ds_text_str(out, "kind", c.kind);
    ds_text_str(out, "topic", c.topic);
    ds_text_close(out, '}');
  }
  ds_text_close(out, ']');
  ds_text_key(out, "members");
  out += '[';
  QString my_role;
  for (const DsMember &m : s.members) {
    const DsUser *u = ds_user(ds, m.user_id);
    if (!u) continue;
    if (m.user_id == viewer_id) my_role = m.role;
    out += '{';
    ds_text_int(out, "id", u->id);
    ds_text_str(out, "username", u->username);
    ds_text_str(out, "display_name", u->display_name);
    ds_text_str(out, "avatar_url", u->avatar_url);
    ds_text_str(out, "role", m.role);
    ds_text_str(out, "status_text", u->status_text);
    ds_text_bool(out, "is_bot", u->is_bot);
    ds_text_close(out, '}');
  }
  ds_text_close(out, ']');
  // The role is known only once the members have been walked, so it is written after them. Key
  // order has no meaning in a JSON object.
  ds_text_str(out, "my_role", my_role);
  ds_text_close(out, '}');
}

QByteArray ds_bootstrap_text(DevServer *ds, const DsUser &me) {
  QByteArray out;
  // Only an estimate to avoid repeated growth; the buffer still grows if it falls short. Five
  // users and two servers reserve 4096 + 1000 + 2048 = 7144 bytes.
  out.reserve(4096 + ds->users.size() * 200 + ds->servers.size() * 1024);
  out += '{';
  ds_text_key(out, "user");
  ds_user_text(out, me);
  ds_text_key(out, "servers");
  out += '[';
  // Only servers the user belongs to are sent. The const_cast is there because ds_member takes a
  // non-const pointer; nothing is changed through it.
  for (const DsServer &s : ds->servers)
    if (ds_member(const_cast<DsServer *>(&s), me.id)) ds_server_text(out, ds, s, me.id);
  ds_text_close(out, ']');
  ds_text_key(out, "users");
  out += '[';
  // The user list is not filtered: it includes people who share no server with the viewer, and
  // disabled accounts.
  for (const DsUser &u : ds->users) ds_user_text(out, u);
  ds_text_close(out, ']');
  ds_text_bool(out, "is_site_owner", me.site_owner);
  ds_text_tree(out, "voice_rooms", QJsonDocument(ds_voice_rooms_json(ds, me.id)));
  ds_text_tree(out, "emojis", QJsonDocument(ds_emojis_json(ds)));
  ds_text_close(out, '}');
  out.chop(1);  // the top level has nothing after it
  return out;
}

// ---- demo seed -----------------------------------------------------------------

static int64_t ds_seed_user(DevServer *ds, const QString &name, const QString &display, bool owner,
                            bool bot, const QString &status) {
  const QString pw =
      ds->opt.demo_password.isEmpty() ? ds_random_text(12, PASSWORD_CHARS) : ds->opt.demo_password;
  // The name must be new to the store: a taken one gives -1, and the next line would then create
  // an empty entry under that id.
  const int64_t id = ds_create_user(ds, name, pw, display, owner, bot);
  ds->users[id].status_text = status;
  // The plain password is recorded here because the user entry keeps only its hash.
  ds->demo_logins.append({name, pw, owner, bot});
  return id;
}

// A seeded message placed minutes_ago in the past.
static int64_t ds_seed_msg(DevServer *ds, int64_t channel_id, int64_t thread_id, int64_t user_id,
                           const QString &text, int minutes_ago, int64_t reply_to = 0,
                           const QJsonObject &attachment = {}) {
  const int64_t id =
      ds_store_message(ds, channel_id, thread_id, user_id, text, reply_to, attachment);
  // Relies on ds_store_message having just appended the message. Messages are not sorted here, so
  // each conversation below has to be seeded from oldest to newest.
  ds->messages.last().created_at = ds_now_text(qint64(minutes_ago) * 60);
  return id;
}

void ds_seed(DevServer *ds) {
  const int64_t admin =
      ds_seed_user(ds, "admin", "Site Admin", true, false, "Keeping the lights on");
  const int64_t alice = ds_seed_user(ds, "alice", "Alice", false, false, "Shipping things");
  const int64_t bob = ds_seed_user(ds, "bob", "Bob", false, false, "");
  const int64_t carol = ds_seed_user(ds, "carol", "Carol", false, false, "On a call");
  const int64_t bot = ds_seed_user(ds, "parlane-bot", "Parlane Bot", false, true, "Beep boop");

  // Pictures for some of the demo users (bob and the admin keep none), and custom emoji.
  const struct {
    int64_t user;
    QRgb background, figure;
    bool robot;
  } avatars[] = {{alice, 0x7b5cd6, 0xf1ecff, false},
                 {carol, 0x1a9e8f, 0xdff7f3, false},
                 {bot, 0xe8833a, 0x3b2a20, true}};
  for (const auto &a : avatars) {
    DsUser &u = ds->users[a.user];
    // The fresh id makes the address differ for each picture, and the file is stored under exactly
    // that address.
    u.avatar_url = QString("/avatars/%1-%2.png").arg(u.id).arg(ds_new_id(ds));
    ds_put_file(ds, u.avatar_url, "image/png",
                ds_png(ds_draw_avatar(a.background, a.figure, a.robot)));
  }
  const char *emoji_names[] = {"party", "shipit", "parlane_heart"};
  // The index picks both name and drawing, so their order must agree. Seeded messages below use
  // :party: and :shipit:.
  for (int i = 0; i < 3; ++i) ds_create_emoji(ds, emoji_names[i], ds_draw_emoji(i));

  const int64_t hq = ds_create_server(ds, "Parlane HQ", admin);
  const int64_t general = ds_create_channel(ds, hq, "general", "TEXT", "Everything Parlane");
  const int64_t dev = ds_create_channel(ds, hq, "development", "TEXT", "Builds, bugs and reviews");
  ds_create_channel(ds, hq, "random", "TEXT", "");
  const int64_t lounge = ds_create_channel(ds, hq, "Lounge", "VOICE", "");
  ds_create_channel(ds, hq, "Meeting Room", "VOICE", "");
  // The admin is missing from this list because creating the server already made the owner a
  // member.
  for (int64_t u : {alice, bob, carol, bot}) ds_join(ds, hq, u, "MEMBER");

  // First channel is a voice channel: the client must skip to the first text channel.
  const int64_t gaming = ds_create_server(ds, "Gaming Night", alice);
  // Channels are sent in the order they are created, so this call has to stay first for the case
  // above to be exercised.
  ds_create_channel(ds, gaming, "Squad Voice", "VOICE", "");
  const int64_t lobby = ds_create_channel(ds, gaming, "lobby", "TEXT", "Who is in tonight?");
  ds_create_channel(ds, gaming, "screenshots", "TEXT", "");
  ds_create_channel(ds, gaming, "AFK", "VOICE", "");
  for (int64_t u : {bob, carol}) ds_join(ds, gaming, u, "MEMBER");

  ds_seed_msg(ds, general, 0, admin, "Welcome to Parlane HQ! Be nice and have fun.", 300);
  const int64_t rules =
      ds_seed_msg(ds, general, 0, admin, "House rules: no spam, keep voice chat friendly.", 295);
  // Pins the message just stored, so nothing may be seeded in between. It was posted 295 minutes
  // ago and pinned 290 minutes ago, five minutes later.
  ds->messages.last().pinned_at = ds_now_text(290 * 60);
  ds_seed_msg(ds, general, 0, alice, "Hi everyone :wave:", 240);
  // The id is kept because two later messages quote this question.
  const int64_t q =
      ds_seed_msg(ds, general, 0, bob, "Does anyone know when the next release is?", 200);
  ds_seed_msg(ds, general, 0, carol, "I think it is planned for Friday.", 190, q);
  ds_seed_msg(ds, general, 0, bot, "Reminder: stand-up in the Meeting Room at 10:00.", 150);
  ds_seed_msg(ds, general, 0, alice, "Thanks Carol!", 120);
  ds_seed_msg(ds, general, 0, bob, "Read the pinned rules before posting links, please.", 90,
              rules);
  ds_seed_msg(ds, general, 0, carol, "Lunch anyone?", 60);
  ds_seed_msg(ds, general, 0, admin, "Server maintenance tonight at 23:00 UTC.", 30);
  ds_seed_msg(ds, general, 0, alice, "Noted, thanks.", 20);
  ds_seed_msg(ds, general, 0, bob, "See you all later.", 5);
  const QString notes_text =
      "Parlane 0.9 release notes\n\n- Voice rooms reconnect on their own\n"
      "- Custom emoji in messages\n- Attachments up to 25 MB\n";
  // The upload comes first, since the attachment is described from the address it returns.
  const QString notes_url =
      ds_store_upload(ds, "release notes 0.9.txt", "text/plain", notes_text.toUtf8());
  ds_seed_msg(ds, general, 0, admin, "Release notes for Friday, please have a look.", 4, q,
              ds_attachment_json(ds, notes_url, "release notes 0.9.txt"));
  ds_seed_msg(ds, general, 0, alice, ":party: :party:", 3);

  ds_seed_msg(ds, dev, 0, carol, "The new build is green on all platforms.", 45);
  const int64_t green = ds_seed_msg(ds, dev, 0, alice, "Great, merging the voice fixes next.", 40);
  const QString chart_url =
      ds_store_upload(ds, "build-times.png", "image/png", ds_png(ds_draw_chart(640, 360)));
  ds_seed_msg(ds, dev, 0, carol, "Build times this week, the cache helped a lot.", 35, 0,
              ds_attachment_json(ds, chart_url, "build-times.png"));
  ds_seed_msg(ds, dev, 0, alice, "Voice fixes are in :shipit:", 30, green);
  ds_seed_msg(ds, lobby, 0, alice, "Game night starts at 20:00!", 100);
  ds_seed_msg(ds, lobby, 0, bob, "I'll bring snacks.", 95);

  const int64_t thread = ds_thread_between(ds, alice, bob, true)->id;
  // Channel 0 together with a thread id marks a direct message.
  ds_seed_msg(ds, 0, thread, alice, "Hey Bob, got a minute?", 70);
  ds_seed_msg(ds, 0, thread, bob, "Sure, what's up?", 68);
  ds_seed_msg(ds, 0, thread, alice, "Can you review my patch later today?", 66);

  // One invite of each kind: server id 0 for the site alone, then one bound to a server.
  const QString site = ds_create_invite(ds, 0);
  const QString join = ds_create_invite(ds, gaming);
  ds->demo_invites = {site + "  site invite: create an account",
                      join + "  create an account or join \"Gaming Night\""};

  // Someone always in the Lounge, so audio can be tried with a single client.
  if (ds->opt.demo_tone) ds_tone_start(ds, lounge, 440, 6000);
}
