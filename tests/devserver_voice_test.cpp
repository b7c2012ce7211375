// Development server: voice rooms, voice_pcm relay, calls, the moderation
// controls and tone members, driven over loopback with plain QWebSockets.
#include "devserver.h"
#include "testutil.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <cmath>
#include <memory>

namespace {

// Drives the voice features over real socket links and checks the frames each link received. Most
// tests share this one server, started on first use, so they make their own users and places; the
// two that depend on start options run a server of their own. A test notes the length of a link's
// event list, sends a frame, then waits for the answer from that mark on. To show that nothing
// arrived, it calls dsv_settle before counting. Rooms are numbers: a channel id, the negated
// thread id for direct messages, or 0 for no room.
DevServer *dsv_server() {
  static DevServer *ds = [] {
    DsOptions o;
    o.seed_demo = false;
    // The relay test reads back the frames the server received, which needs this switched on from
    // the start.
    o.record_frames = true;
    return test_keep_server(ds_start(o));
  }();
  return ds;
}

using DsvServer = std::unique_ptr<DevServer, decltype(&ds_stop)>;

// The pointer stops the server when it goes out of scope. Declare it before any peer or link that
// uses it, so that those are destroyed first. A null from ds_start gives an empty pointer, for
// which the deleter is not run; callers assert on it.
DsvServer dsv_own_server(DsOptions o) {
  return DsvServer(ds_start(o), &ds_stop);
}

// The check on the status does not end the test, and an HTTP error status passes it too, so the
// caller still has to look at the contents.
QJsonObject dsv_get(DevServer *srv, const QString &path, const QString &token) {
  const TestHttp r = test_http_raw(srv, "GET", path, token);
  EXPECT_GT(r.status, 0) << path.toStdString();  // answered
  return r.json();
}

using DsvLink = TestLink;

// A user made for one test (names are unique so tests can repeat) with one open link.
struct DsvPeer {
  int64_t id = -1;
  QString token;
  std::unique_ptr<DsvLink> link;
  // Makes `a->events` read the link's events while `a.id` and `a.token` stay the peer's own. It
  // must not be used after the link was reset, when get() returns null.
  DsvLink *operator->() const { return link.get(); }
  DsvLink *get() const { return link.get(); }
};

// `from` is an index into the link's events. With the default of 0 an event that arrived long ago
// also satisfies the wait, so a test that expects a second event of the same type passes the
// list's size from before it sent.
QJsonObject dsv_wait(DsvLink *l, const QStringList &types, qsizetype from = 0, int ms = 10000) {
  return test_link_wait(l, types, from, ms);
}

QJsonObject dsv_wait(DsvLink *l, const QString &type, qsizetype from = 0, int ms = 10000) {
  return dsv_wait(l, QStringList{type}, from, ms);
}

// Takes no mark, so it covers everything since the link opened; tests compare it with an earlier
// count or use a fresh link.
int dsv_count(DsvLink *l, const QString &type) { return test_link_count(l, type); }

void dsv_send(DsvLink *l, const QJsonObject &frame) { test_link_send(l, frame); }

// Fills in user_id because dsv_settle addresses its markers by it. Waiting for the hello means
// dsv_rooms has a view to return even before the first voice_rooms_sync.
std::unique_ptr<DsvLink> dsv_link(DevServer *srv, int64_t user_id, const QString &token) {
  std::unique_ptr<DsvLink> l = test_link(srv, token);
  l->user_id = user_id;
  EXPECT_FALSE(dsv_wait(l.get(), "hello").isEmpty());
  return l;
}

// The counter runs across all tests in the process, giving logins such as dsv_ann_1 and dsv_ben_2.
// The display name stays plain "Ann", so expected member lists can be written without the number.
DsvPeer dsv_peer(const QString &display, DevServer *srv = dsv_server()) {
  static int serial = 0;
  const QString name = QString("dsv_%1_%2").arg(display.toLower()).arg(++serial);
  DsvPeer u;
  u.id = ds_add_user(srv, name, "password-" + name, display);
  u.token = ds_token_for(srv, name);
  EXPECT_GT(u.id, 0);
  u.link = dsv_link(srv, u.id, u.token);
  return u;
}

// Returns once the server has handled every frame `from` sent so far and each
// link in `to` has received everything the server sent it until then: a
// refused join answers `from`, then a marker pushed to each `to` arrives
// behind anything earlier.
void dsv_settle(DsvLink *from, const QList<DsvLink *> &to = {}) {
  static int serial = 0;
  // Settling repeats on the same link, so only a notice from here on counts as the answer to this
  // join.
  const qsizetype mark = from->events.size();
  // Room 0 does not exist, so the join is refused and the sender stays in the room it was in. The
  // tests rely on that when they settle in the middle of a conversation.
  dsv_send(from, {{"type", "voice_join"}, {"channel_id", 0}});
  EXPECT_FALSE(dsv_wait(from, "system_notice", mark).isEmpty());
  for (DsvLink *l : to) {
    // A fresh number per marker keeps one left over from an earlier settle from ending this wait
    // too soon.
    const int n = ++serial;
    // The marker goes to a user, not to one link. With several links of one user in `to`, each
    // pass waits for its own number on its own link.
    ds_push_event(l->srv, l->user_id, {{"type", "dsv_mark"}, {"n", n}});
    EXPECT_TRUE(QTest::qWaitFor([&] {
      for (const QJsonObject &e : l->events)
        if (e.value("type") == "dsv_mark" && e.value("n").toInt() == n) return true;
      return false;
    }));
  }
}

// Succeeds only when the acknowledgement names this room. A refusal sends no acknowledgement, so
// it costs the full wait; the missing channel_id then reads as 0, which is false for any room but
// 0.
bool dsv_join(DsvLink *l, int64_t room, bool muted = false, bool deafened = false) {
  const qsizetype mark = l->events.size();
  dsv_send(l, {{"type", "voice_join"},
               {"channel_id", qint64(room)},
               {"muted", muted},
               {"deafened", deafened}});
  return dsv_wait(l, "voice_joined_ack", mark).value("channel_id").toInteger() == room;
}

// The id of the direct-message thread between two peers (made by a message when new).
int64_t dsv_thread(const DsvPeer &a, const DsvPeer &b) {
  const qsizetype mark = a->events.size();
  dsv_send(a.get(), {{"type", "chat_send"}, {"dm_peer_id", qint64(b.id)}, {"content", "hi"}});
  return dsv_wait(a.get(), "message_created", mark)
      .value("message")
      .toObject()
      .value("dm_thread_id")
      .toInteger();
}

// A room's members as their names, each followed by a letter per flag that is
// on (m muted, d deafened, s speaking, v screen on); "" when the room is not shown.
QString dsv_members(const QJsonObject &rooms, int64_t room) {
  // A muted Ann followed by a deafened, speaking Ben gives "Ann:m,Ben:ds". Members keep the order
  // the server lists them in, so expected strings depend on that order too.
  QStringList out;
  for (const QJsonValue &v : rooms.value(QString::number(room)).toArray()) {
    QString flags;
    // Letters and keys run in parallel, and their order fixes the order of the flags in the
    // result: it is "dsv", whatever order the flags were turned on in.
    const char *letters = "mdsv";
    const char *keys[] = {"muted", "deafened", "speaking", "screen_on"};
    for (int i = 0; i < 4; ++i)
      if (v[keys[i]].toBool()) flags += QLatin1Char(letters[i]);
    out << v["display_name"].toString() + (flags.isEmpty() ? "" : ":" + flags);
  }
  return out.join(",");
}

// The occupancy the link was shown last: its latest voice_rooms_sync, or its hello.
QJsonObject dsv_rooms(DsvLink *l) {
  // Searches from the newest event back, because each of these events carries a whole view that
  // replaces the one before; nothing has to be merged.
  for (qsizetype i = l->events.size() - 1; i >= 0; --i) {
    const QString type = l->events[i].value("type").toString();
    if (type == "voice_rooms_sync" || type == "hello")
      return l->events[i].value("voice_rooms").toObject();
  }
  return {};
}

// Waits until the link is shown the room as `want`; what it was shown last.
QString dsv_await(DsvLink *l, int64_t room, const QString &want) {
  (void)QTest::qWaitFor([&] { return dsv_members(dsv_rooms(l), room) == want; }, 5000);
  // Reads the view again after the wait instead of returning whether it succeeded, so a timeout
  // shows up in the caller's EXPECT_EQ as the members that were really shown.
  return dsv_members(dsv_rooms(l), room);
}

// A server owned by `owner` with the other peers as members and one voice channel.
struct DsvPlace {
  int64_t server = -1, voice = -1;
};

DsvPlace dsv_place(const DsvPeer &owner, std::initializer_list<const DsvPeer *> members,
                   const QString &name = "Place", const QString &voice_name = "Talk") {
  // The server is taken from the owner's link, so the owner must have its link open. The owner is
  // not repeated in `members`.
  DsvPlace p;
  DevServer *srv = owner->srv;
  p.server = ds_add_server(srv, name, owner.id);
  p.voice = ds_add_channel(srv, p.server, voice_name, "VOICE");
  for (const DsvPeer *m : members) ds_add_member(srv, p.server, m->id);
  return p;
}

// Keeps the order of arrival, which the tone tests need when they join frames into one stretch of
// audio.
QList<QJsonObject> dsv_events(DsvLink *l, const QString &type) {
  QList<QJsonObject> out;
  for (const QJsonObject &e : l->events)
    if (e.value("type").toString() == type) out << e;
  return out;
}

}  // namespace

// ---- rooms -------------------------------------------------------------------------

TEST(DevServerVoiceRooms, JoinAcknowledgedOrRefused) {
  DevServer *ds = dsv_server();
  const DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), o = dsv_peer("Olga"), p = dsv_peer("Pia");
  const DsvPlace mine = dsv_place(a, {});
  const int64_t text = ds_add_channel(ds, mine.server, "chat");
  const DsvPlace theirs = dsv_place(o, {&p});
  // Ann is a party to the first thread and a stranger to the second, which gives one
  // direct-message room to allow and one to refuse.
  const int64_t own_dm = -dsv_thread(a, b), other_dm = -dsv_thread(o, p);
  ASSERT_LT(own_dm, 0);
  ASSERT_LT(other_dm, 0);

  // The order matters: the refusals come first, then the voice channel, then the direct-message
  // room, where Ann has to end up for the checks after the loop.
  const struct {
    const char *what;
    int64_t room;
    bool ok;
  } cases[] = {
      {"no such channel", 999999999, false},
      {"no such thread", -999999999, false},
      {"no room at all", 0, false},
      {"a text channel", text, false},
      {"a server one is not in", theirs.voice, false},
      {"a thread of two others", other_dm, false},
      {"a voice channel of one's server", mine.voice, true},
      {"one's own direct-message room", own_dm, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const qsizetype mark = a->events.size();
    dsv_send(a.get(), {{"type", "voice_join"},
                       {"channel_id", qint64(c.room)},
                       {"muted", false},
                       {"deafened", false}});
    // Waits for either answer, so a wrong outcome fails at once instead of running into the
    // timeout.
    const QJsonObject r = dsv_wait(a.get(), {"voice_joined_ack", "system_notice"}, mark);
    if (c.ok) {
      // Compares the whole object, so an extra field in the acknowledgement fails as well.
      EXPECT_EQ(r, QJsonObject({{"type", "voice_joined_ack"}, {"channel_id", qint64(c.room)}}));
    } else {
      EXPECT_EQ(r.value("type").toString(), "system_notice");
      EXPECT_TRUE(r.value("text").toString().startsWith("Cannot join"))
          << r.value("text").toString().toStdString();
    }
  }
  // The last join moved the link out of the voice channel; the thread's two
  // parties see it in the direct-message room, nobody else does.
  EXPECT_EQ(ds_voice_rooms(ds, a.id).keys(), QStringList{QString::number(own_dm)});
  // These views come straight from the server rather than from a link. No waiting is needed, since
  // Ann's last join has already been acknowledged.
  EXPECT_EQ(dsv_members(ds_voice_rooms(ds, b.id), own_dm), "Ann");
  EXPECT_TRUE(ds_voice_rooms(ds, o.id).isEmpty());
}

TEST(DevServerVoiceRooms, OccupancyShownToMembersWithFlags) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), out = dsv_peer("Otto");
  const DsvPlace place = dsv_place(a, {&b});
  const int64_t v = place.voice;

  // The join frame itself carries the muted and deafened flags, so Ann appears muted without any
  // voice_state.
  ASSERT_TRUE(dsv_join(a.get(), v, true, false));
  EXPECT_EQ(dsv_await(b.get(), v, "Ann:m"), "Ann:m");
  ASSERT_TRUE(dsv_join(b.get(), v, false, true));
  EXPECT_EQ(dsv_await(a.get(), v, "Ann:m,Ben:d"), "Ann:m,Ben:d");
  // Each frame names one flag and leaves the others alone: Ben goes from "d" to "dsv" although
  // neither frame mentions deafened.
  dsv_send(b.get(), {{"type", "voice_state"}, {"speaking", true}});
  dsv_send(b.get(), {{"type", "voice_state"}, {"screen_on", true}});
  EXPECT_EQ(dsv_await(a.get(), v, "Ann:m,Ben:dsv"), "Ann:m,Ben:dsv");

  // Unchanged or unshown flags send nothing.
  dsv_settle(b.get(), {a.get()});
  // Counted after settling, so the syncs caused by the changes above are already included.
  const int syncs = dsv_count(a.get(), "voice_rooms_sync");
  // Echo is not part of what members are shown, and in the next frame Ben is already unmuted, so
  // neither changes the view.
  dsv_send(b.get(), {{"type", "voice_state"}, {"echo_loopback", true}});
  dsv_send(b.get(), {{"type", "voice_state"}, {"muted", false}});
  dsv_settle(b.get(), {a.get()});
  EXPECT_EQ(dsv_count(a.get(), "voice_rooms_sync"), syncs);

  // Leaving ends speaking; the room is left out while empty of Ben.
  dsv_send(b.get(), {{"type", "voice_leave"}});
  EXPECT_EQ(dsv_await(a.get(), v, "Ann:m"), "Ann:m");
  // Ben left with d, s and v. Leaving ended s, this join's deafened=false clears d, and the screen
  // flag outlives the leave, which makes "Ben:v".
  ASSERT_TRUE(dsv_join(b.get(), v));
  EXPECT_EQ(dsv_await(a.get(), v, "Ann:m,Ben:v"), "Ann:m,Ben:v");

  // A new link, hello and the bootstrap show the same view; the outsider never sees the room.
  auto b2 = dsv_link(ds, b.id, b.token);
  // The new link has joined nothing, so the view it shows comes from its hello or a sync sent to
  // it, not from an answer to a join.
  EXPECT_EQ(dsv_members(dsv_rooms(b2.get()), v), "Ann:m,Ben:v");
  EXPECT_EQ(dsv_get(ds, "/api/bootstrap", b.token).value("voice_rooms").toObject(),
            ds_voice_rooms(ds, b.id));
  EXPECT_EQ(dsv_members(ds_voice_rooms(ds, b.id), v), "Ann:m,Ben:v");
  // The marker reaches Otto behind anything sent to him earlier, so a count of zero means no sync
  // was sent to him, not that one is still on its way.
  dsv_settle(a.get(), {out.get()});
  EXPECT_EQ(dsv_count(out.get(), "voice_rooms_sync"), 0);
  EXPECT_TRUE(dsv_rooms(out.get()).isEmpty());
  EXPECT_TRUE(dsv_get(ds, "/api/bootstrap", out.token).value("voice_rooms").toObject().isEmpty());

  // A link that drops leaves the room; its user's other link stays out of it.
  b.link.reset();
  EXPECT_EQ(dsv_await(a.get(), v, "Ann:m"), "Ann:m");
  EXPECT_EQ(dsv_await(b2.get(), v, "Ann:m"), "Ann:m");
}

// ---- audio relay -------------------------------------------------------------------

TEST(DevServerVoicePcm, RelayedWithinTheRoomAndEchoedOnRequest) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), c = dsv_peer("Cleo"), d = dsv_peer("Dan");
  const DsvPlace place = dsv_place(a, {&b, &c, &d});
  const int64_t other = ds_add_channel(ds, place.server, "Other", "VOICE");
  ASSERT_TRUE(dsv_join(a.get(), place.voice));
  ASSERT_TRUE(dsv_join(b.get(), place.voice));
  ASSERT_TRUE(dsv_join(c.get(), other));  // d is in no room

  const QList<DsvPeer *> all{&a, &b, &c, &d};
  // The cases build on each other: Ann's echo stays on from the third case until the fourth turns
  // it off.
  const struct {
    const char *what;
    DsvPeer *from;
    QJsonObject state;  // voice_state sent first, when not empty
    QJsonValue rate;    // sample_rate sent; undefined = none
    // A frame sent without a rate is passed on with 16000.
    int shown_rate;
    QList<DsvPeer *> to;
  } cases[] = {
      {"to the others in the room", &a, {}, 16000, 16000, {&b}},
      {"without a rate", &b, {}, QJsonValue::Undefined, 16000, {&a}},
      {"back to the sender with echo on", &a, {{"echo_loopback", true}}, 48000, 48000, {&a, &b}},
      {"echo off again", &a, {{"echo_loopback", false}}, 16000, 16000, {&b}},
      {"alone in its room", &c, {{"echo_loopback", true}}, 16000, 16000, {&c}},
      {"from no room", &d, {{"echo_loopback", true}}, 16000, 16000, {}},
  };
  int n = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Each case fills its audio with its own letter, 'A' for the first and 'F' for the sixth. This
    // tells its frames apart from those of earlier cases, which stay in the links' event lists.
    const QString pcm = QString::fromLatin1(QByteArray(1200, char('A' + n++)).toBase64());
    // The counter belongs to the shared server and keeps what other tests added, so only the
    // difference is checked.
    const qint64 relayed = ds_voice_frames_relayed(ds);
    if (!k.state.isEmpty()) {
      QJsonObject s = k.state;
      s["type"] = "voice_state";
      dsv_send(k.from->get(), s);
    }
    QJsonObject frame{{"type", "voice_pcm"}, {"relay_to_room", true}, {"pcm_b64", pcm}};
    if (!k.rate.isUndefined()) frame["sample_rate"] = k.rate;
    dsv_send(k.from->get(), frame);
    // The refused join is handled after the audio frame from the same link, and the markers follow
    // any relayed copy. The sender is among the receivers because echo may send its own frame
    // back.
    dsv_settle(k.from->get(), {a.get(), b.get(), c.get(), d.get()});
    const QJsonObject want{{"type", "voice_pcm"},
                           {"from_peer_id", QString::number(k.from->id)},
                           {"sample_rate", k.shown_rate},
                           {"pcm_b64", pcm}};
    // Goes through everyone, so a copy that reaches another room, or Dan in no room, fails just as
    // a missing one does.
    for (DsvPeer *p : all) {
      QList<QJsonObject> got;
      for (const QJsonObject &e : dsv_events(p->get(), "voice_pcm"))
        if (e.value("pcm_b64") == pcm) got << e;
      EXPECT_EQ(got, k.to.contains(p) ? QList<QJsonObject>{want} : QList<QJsonObject>{})
          << "receiver " << p->id;
    }
    // The counter goes up once per receiver, not once per frame sent: 2 for Ann with echo on, 0
    // for Dan.
    EXPECT_EQ(ds_voice_frames_relayed(ds) - relayed, k.to.size());
  }
  // The server keeps a record of audio frames, not the audio.
  int recorded = 0;
  // The record also holds frames from other tests on the shared server. That is why the total is
  // only a lower bound, and why any test that sends voice_pcm here has to set relay_to_room.
  for (const QJsonObject &f : ds_received_frames(ds)) {
    if (f.value("type") != "voice_pcm") continue;
    ++recorded;
    EXPECT_FALSE(f.contains("pcm_b64"));
    EXPECT_TRUE(f.value("relay_to_room").toBool());
  }
  EXPECT_GE(recorded, int(std::size(cases)));
}

// ---- calls -------------------------------------------------------------------------

TEST(DevServerVoiceCalls, UnavailableOrRefused) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), c = dsv_peer("Cleo"), d = dsv_peer("Dan"),
          out = dsv_peer("Otto");
  const DsvPlace place = dsv_place(a, {&b, &c, &d});
  const int64_t text = ds_add_channel(ds, place.server, "chat");
  auto in_room = dsv_link(ds, a.id, a.token);  // a second link of Ann's, in the room
  ASSERT_TRUE(dsv_join(in_room.get(), place.voice));
  // Ben never turned ringing on, Cleo turned it off again.
  const std::pair<DsvPeer *, bool> prefs[] = {{&c, true}, {&c, false}, {&d, true}, {&out, true}};
  // Sent in list order, so Cleo's "off" follows her "on".
  for (const auto &[peer, on] : prefs)
    dsv_send(peer->get(), {{"type", "ring_pref"}, {"enabled", on}});
  // A ring_pref brings no answer the test could wait for, and frames on different links have no
  // order between them. Without settling, Ann's ring could be handled before the preferences.
  for (DsvPeer *p : {&c, &d, &out}) dsv_settle(p->get());

  // Ann's first link is in no room while in_room is, so the refused invite shows that the ringing
  // link itself must be in the room. Dan accepts calls, so his cases can only fail because of the
  // room.
  const struct {
    const char *what;
    DsvLink *from;
    int64_t target, room;
    const char *type;
    QString message;  // for call_unavailable
  } cases[] = {
      {"nobody ringing", a.get(), b.id, 0, "call_unavailable",
       "Ben is not accepting calls right now."},
      {"ringing turned off", a.get(), c.id, 0, "call_unavailable",
       "Cleo is not accepting calls right now."},
      {"room invite, nobody ringing", in_room.get(), b.id, place.voice, "call_unavailable",
       "Ben is not accepting calls right now."},
      {"oneself", a.get(), a.id, 0, "system_notice", ""},
      {"nobody by that id", a.get(), 999999999, 0, "system_notice", ""},
      {"invite to a room one is not in", a.get(), d.id, place.voice, "system_notice", ""},
      {"invite someone not of the server", in_room.get(), out.id, place.voice, "system_notice", ""},
      {"invite to a text channel", in_room.get(), d.id, text, "system_notice", ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const qsizetype mark = k.from->events.size();
    QJsonObject ring{{"type", "call_ring"}, {"target_user_id", qint64(k.target)}};
    // Leaving channel_id out is what makes the ring a direct call; 0 in the table stands for that.
    if (k.room) ring["channel_id"] = qint64(k.room);
    dsv_send(k.from, ring);
    // call_outgoing is in the list so that a call that rings by mistake fails straight away rather
    // than after the timeout.
    const QJsonObject r =
        dsv_wait(k.from, {"call_unavailable", "system_notice", "call_outgoing"}, mark);
    EXPECT_EQ(r.value("type").toString(), k.type);
    if (r.value("type") == "call_unavailable") {
      EXPECT_EQ(r.value("message").toString(), k.message);
    }
    if (r.value("type") == "system_notice") {
      EXPECT_FALSE(r.value("text").toString().isEmpty());
      // The notice has to be about the call, not the refusal text of a voice_join.
      EXPECT_FALSE(r.value("text").toString().startsWith("Cannot join"));
    }
  }
  dsv_settle(a.get(), {a.get(), in_room.get(), b.get(), c.get(), d.get(), out.get()});
  for (DsvLink *l : {a.get(), in_room.get(), b.get(), c.get(), d.get(), out.get()}) {
    EXPECT_EQ(dsv_count(l, "call_outgoing"), 0);
    EXPECT_EQ(dsv_count(l, "call_incoming"), 0);
  }
}

TEST(DevServerVoiceCalls, DirectCallAndRoomInviteRing) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben");
  auto quiet = dsv_link(ds, b.id, b.token);  // Ben's other link does not ring
  const DsvPlace place = dsv_place(a, {&b}, "Studio", "Booth");
  // The preference belongs to the link that sent it: Ben's other link stays quiet although it is
  // the same user.
  dsv_send(b.get(), {{"type", "ring_pref"}, {"enabled", true}});
  dsv_settle(b.get());

  // A direct call rings in the pair's direct-message room.
  dsv_send(a.get(), {{"type", "call_ring"}, {"target_user_id", qint64(b.id)}});
  const QJsonObject out = dsv_wait(a.get(), "call_outgoing");
  const QJsonObject in = dsv_wait(b.get(), "call_incoming");
  // The id comes from the caller's frame and is then required in the callee's, so both sides must
  // name the same call.
  const QString id = out.value("call_id").toString();
  EXPECT_GE(id.size(), 8);
  // Read after the ring, so the call's room must belong to the very thread that an ordinary
  // message between the two uses.
  const int64_t room = -dsv_thread(a, b);
  EXPECT_LT(room, 0);
  // In a direct call server_id is 0, and the callee's frame has neither a server name nor a
  // channel name.
  EXPECT_EQ(
      out,
      QJsonObject({{"type", "call_outgoing"},
                   {"call_id", id},
                   {"channel_id", qint64(room)},
                   {"server_id", 0},
                   {"target_user", QJsonObject{{"id", qint64(b.id)}, {"display_name", "Ben"}}}}));
  EXPECT_EQ(in,
            QJsonObject({{"type", "call_incoming"},
                         {"call_id", id},
                         {"channel_id", qint64(room)},
                         {"server_id", 0},
                         {"from_user", QJsonObject{{"id", qint64(a.id)}, {"display_name", "Ann"}}},
                         {"mode", "direct"}}));

  // A room invite names the server and the room.
  ASSERT_TRUE(dsv_join(a.get(), place.voice));
  // The first call is still unanswered and its frames are in both lists; the marks make the waits
  // skip them. The second ring must get an id of its own.
  const qsizetype mark_a = a->events.size(), mark_b = b->events.size();
  dsv_send(a.get(), {{"type", "call_ring"},
                     {"target_user_id", qint64(b.id)},
                     {"channel_id", qint64(place.voice)}});
  const QJsonObject out2 = dsv_wait(a.get(), "call_outgoing", mark_a);
  const QJsonObject in2 = dsv_wait(b.get(), "call_incoming", mark_b);
  const QString id2 = out2.value("call_id").toString();
  EXPECT_NE(id2, id);
  EXPECT_EQ(out2.value("channel_id").toInteger(), place.voice);
  EXPECT_EQ(out2.value("server_id").toInteger(), place.server);
  EXPECT_EQ(in2,
            QJsonObject({{"type", "call_incoming"},
                         {"call_id", id2},
                         {"channel_id", qint64(place.voice)},
                         {"server_id", qint64(place.server)},
                         {"from_user", QJsonObject{{"id", qint64(a.id)}, {"display_name", "Ann"}}},
                         {"mode", "server"},
                         {"server_name", "Studio"},
                         {"channel_name", "Booth"}}));

  // Waits until a stray ring would have reached either of Ben's links. The totals then cover both
  // calls: two for the ringing link, none for the quiet one.
  dsv_settle(a.get(), {b.get(), quiet.get()});
  EXPECT_EQ(dsv_count(b.get(), "call_incoming"), 2);
  EXPECT_EQ(dsv_count(quiet.get(), "call_incoming"), 0);
}

TEST(DevServerVoiceCalls, EndedOnlyByTheRightPartyForBoth) {
  enum By { CALLEE, CALLER, CALLER_DROPS, CALLEE_DROPS };
  const struct {
    const char *frame;  // sent by `by`, unless the link drops
    By by;
    const char *reason;
  } cases[] = {
      {"call_accept", CALLEE, "accepted"},  {"call_decline", CALLEE, "declined"},
      {"call_cancel", CALLER, "cancelled"}, {"", CALLER_DROPS, "gone"},
      {"", CALLEE_DROPS, "gone"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.reason);
    // New peers for each case, because two of the cases use up a link and the counts at the end
    // cover a link's whole life.
    DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), c = dsv_peer("Cleo");
    dsv_send(b.get(), {{"type", "ring_pref"}, {"enabled", true}});
    dsv_settle(b.get());
    dsv_send(a.get(), {{"type", "call_ring"}, {"target_user_id", qint64(b.id)}});
    const QString id = dsv_wait(a.get(), "call_outgoing").value("call_id").toString();
    ASSERT_FALSE(dsv_wait(b.get(), "call_incoming").isEmpty());

    // Someone else, or the wrong side, cannot settle it.
    const struct {
      DsvLink *from;
      const char *type;
    } wrong[] = {{c.get(), "call_accept"}, {c.get(), "call_decline"}, {c.get(), "call_cancel"},
                 {a.get(), "call_accept"}, {a.get(), "call_decline"}, {b.get(), "call_cancel"}};
    // Had one of these counted, the call would already have ended with that frame's reason, and a
    // case that expects a different reason would fail.
    for (const auto &w : wrong) dsv_send(w.from, {{"type", w.type}, {"call_id", id}});
    // Each sender settles for itself, since the answer to one link says nothing about frames still
    // waiting on another.
    for (DsvLink *l : {a.get(), b.get(), c.get()}) dsv_settle(l);

    // After the reset get() returns null, which is how the loop below leaves the dropped party
    // out.
    if (k.by == CALLER_DROPS) a.link.reset();
    if (k.by == CALLEE_DROPS) b.link.reset();
    if (k.by == CALLEE || k.by == CALLER)
      dsv_send((k.by == CALLEE ? b : a).get(), {{"type", k.frame}, {"call_id", id}});
    QList<DsvLink *> parties;  // without the link that dropped
    for (DsvLink *l : {a.get(), b.get()})
      if (l) parties << l;
    const QJsonObject want{{"type", "call_ended"}, {"call_id", id}, {"reason", k.reason}};
    for (DsvLink *l : parties) EXPECT_EQ(dsv_wait(l, "call_ended"), want);

    // A settled call is forgotten: settling it again does nothing.
    for (DsvLink *l : parties)
      for (const char *type : {"call_accept", "call_decline", "call_cancel"})
        dsv_send(l, {{"type", type}, {"call_id", id}});
    // Every remaining party settles towards all the links, so a second call_ended caused by any of
    // them would have arrived before the counts.
    for (DsvLink *l : parties) dsv_settle(l, parties + QList<DsvLink *>{c.get()});
    for (DsvLink *l : parties) EXPECT_EQ(dsv_count(l, "call_ended"), 1);
    EXPECT_EQ(dsv_count(c.get(), "call_ended"), 0);
  }
}

// ---- moderation controls -----------------------------------------------------------

TEST(DevServerVoiceControl, EnforceThenKick) {
  DevServer *ds = dsv_server();
  // Wes joins no room. As a member of the server he is shown both rooms, so the changes to Ann are
  // read through his link.
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), w = dsv_peer("Wes");
  const DsvPlace place = dsv_place(a, {&b, &w});
  const int64_t second = ds_add_channel(ds, place.server, "Second", "VOICE");
  auto a2 = dsv_link(ds, a.id, a.token), idle = dsv_link(ds, a.id, a.token);
  ASSERT_TRUE(dsv_join(a.get(), place.voice));
  ASSERT_TRUE(dsv_join(b.get(), place.voice));
  ASSERT_TRUE(dsv_join(a2.get(), second));
  dsv_send(a.get(), {{"type", "voice_state"}, {"screen_on", true}});
  EXPECT_EQ(dsv_await(w.get(), place.voice, "Ann:v,Ben"), "Ann:v,Ben");

  // Each call adds its flags and keeps the earlier ones.
  const struct {
    // The second step passes deafened=false, yet Ann stays deafened from the first, giving "md".
    // Disabling video also takes away her "v". Her link in the second room has no screen on, so it
    // shows just "d" in the first step.
    bool muted, deafened, video_disabled;
    QString first, second;
  } steps[] = {
      {false, true, false, "Ann:dv,Ben", "Ann:d"},
      {true, false, true, "Ann:md,Ben", "Ann:md"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.first.toStdString());
    // Each link needs its own mark, or the second step would find the frame of the first.
    const qsizetype marks[] = {a->events.size(), a2->events.size(), idle->events.size()};
    ds_voice_enforce(ds, a.id, s.muted, s.deafened, s.video_disabled);
    // The frame repeats the flags of this call, not the sum: in step two it says server_deafened
    // is false while Ann is still shown as deafened.
    const QJsonObject want{{"type", "voice_mod_enforced"},
                           {"server_muted", s.muted},
                           {"server_deafened", s.deafened},
                           {"video_disabled", s.video_disabled}};
    int i = 0;
    for (DsvLink *l : {a.get(), a2.get(), idle.get()})
      EXPECT_EQ(dsv_wait(l, "voice_mod_enforced", marks[i++]), want);
    EXPECT_EQ(dsv_await(w.get(), place.voice, s.first), s.first);
    EXPECT_EQ(dsv_await(w.get(), second, s.second), s.second);
  }

  // Works on the user, so both of Ann's links leave their rooms at once.
  ds_voice_kick(ds, a.id);
  EXPECT_EQ(dsv_await(w.get(), place.voice, "Ben"), "Ben");
  EXPECT_EQ(dsv_await(w.get(), second, ""), "");
  // A room with nobody in it is missing from the view altogether, not listed as empty.
  EXPECT_EQ(ds_voice_rooms(ds, w.id).keys(), QStringList{QString::number(place.voice)});
  dsv_settle(w.get(), {a.get(), a2.get(), idle.get(), b.get()});
  EXPECT_EQ(dsv_count(a.get(), "voice_kicked"), 1);
  EXPECT_EQ(dsv_count(a2.get(), "voice_kicked"), 1);
  EXPECT_EQ(dsv_count(idle.get(), "voice_kicked"), 0);  // it was in no room
  EXPECT_EQ(dsv_count(b.get(), "voice_kicked"), 0);
}

// Moderation holds on the server: a user muted by it is heard by nobody and cannot unmute
// itself, one deafened by it hears nothing, and joining again changes neither.
TEST(DevServerVoiceControl, EnforcedMuteAndDeafenHoldInTheRelay) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben"), c = dsv_peer("Cleo"), w = dsv_peer("Wes");
  const DsvPlace place = dsv_place(a, {&b, &c, &w});
  for (DsvLink *l : {a.get(), b.get(), c.get()}) ASSERT_TRUE(dsv_join(l, place.voice));
  // These calls act on the server directly and come before the frames below, so the frames meet a
  // mute and a deafen already in force.
  ds_voice_enforce(ds, a.id, true, false, false);
  ds_voice_enforce(ds, b.id, false, true, false);
  dsv_send(a.get(), {{"type", "voice_state"}, {"muted", false}});
  dsv_send(b.get(), {{"type", "voice_state"}, {"deafened", false}});
  // The join follows the voice_state on the same link, so its acknowledgement also means the
  // attempt to unmute has been handled.
  ASSERT_TRUE(dsv_join(a.get(), place.voice, false, false));
  ASSERT_TRUE(dsv_join(b.get(), place.voice, false, false));
  EXPECT_EQ(dsv_await(w.get(), place.voice, "Ann:m,Ben:d,Cleo"), "Ann:m,Ben:d,Cleo");

  const qint64 relayed = ds_voice_frames_relayed(ds);
  for (DsvLink *l : {a.get(), c.get()})
    dsv_send(l, {{"type", "voice_pcm"},
                 {"sample_rate", 16000},
                 {"relay_to_room", true},
                 {"pcm_b64", QString::fromLatin1(QByteArray(1280, char(l == a.get())).toBase64())}});
  // Both senders have to settle, because the two audio frames travel on separate links.
  dsv_settle(a.get(), {b.get(), c.get()});
  dsv_settle(c.get(), {a.get(), b.get()});
  auto heard = [](DsvLink *l) {
    QStringList from;
    for (const QJsonObject &e : dsv_events(l, "voice_pcm")) from << e["from_peer_id"].toString();
    return from;
  };
  EXPECT_EQ(heard(a.get()), QStringList{QString::number(c.id)});  // muted, not deaf
  EXPECT_EQ(heard(b.get()), QStringList{});
  EXPECT_EQ(heard(c.get()), QStringList{});
  // Only Cleo's frame to Ann counts. Cleo's copy for Ben is held back because he is deafened, and
  // Ann's frame goes to nobody because she is muted.
  EXPECT_EQ(ds_voice_frames_relayed(ds) - relayed, 1);
}

// ---- tone members --------------------------------------------------------------------

// Signal power at one frequency (Goertzel).
double dsv_power(const QList<qint16> &x, double freq, double rate) {
  // For 697 Hz at 16000 samples a second the angle per sample is about 0.2737, so k is about
  // 1.926. The two previous states are enough to follow one frequency through the samples.
  const double k = 2 * std::cos(2 * M_PI * freq / rate);
  double s1 = 0, s2 = 0;
  for (qint16 v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The result is not divided by the number of samples, so compare only values taken from the same
  // list.
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST(DevServerVoiceTone, SineFramesInRealTime) {
  DsOptions o;
  o.seed_demo = false;
  DsvServer srv = dsv_own_server(o);
  ASSERT_TRUE(srv);
  DevServer *ds = srv.get();
  DsvPeer a = dsv_peer("Ann", ds);
  const DsvPlace place = dsv_place(a, {});
  // Both a channel that does not exist and a text channel give -1 and no tone.
  EXPECT_EQ(ds_voice_add_tone(ds, 999999999, 440), -1);
  EXPECT_EQ(ds_voice_add_tone(ds, ds_add_channel(ds, place.server, "chat"), 440), -1);
  // Ann joins before the tone is added so that she is in the room to hear it from its start.
  ASSERT_TRUE(dsv_join(a.get(), place.voice));

  const double freq = 697, amplitude = 5000;
  const int frames = 50;  // two seconds
  QElapsedTimer clock;
  clock.start();
  const int64_t tone = ds_voice_add_tone(ds, place.voice, freq, amplitude);
  ASSERT_GT(tone, 0);
  // The name is built from the frequency, and the tone counts as speaking.
  EXPECT_EQ(dsv_await(a.get(), place.voice, "Ann,Tone 697 Hz:s"), "Ann,Tone 697 Hz:s");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dsv_count(a.get(), "voice_pcm") >= frames; }, 20000));
  // A frame is sent once its 40 ms have passed on the server's clock, which
  // started after this one: fifty frames cannot come sooner than two seconds.
  const qint64 took = clock.elapsed();
  EXPECT_GE(took, 2000);
  // A generous upper limit: two seconds are expected, and the rest allows for a busy machine.
  EXPECT_LT(took, 6000);

  QList<qint16> x;
  // More than fifty frames may have arrived by now; only the first fifty are measured, so the
  // length is exactly 32000 samples.
  for (const QJsonObject &f : dsv_events(a.get(), "voice_pcm").mid(0, frames)) {
    EXPECT_EQ(f.value("from_peer_id").toString(), QString::number(tone));
    EXPECT_EQ(f.value("sample_rate").toInt(), 16000);
    const QByteArray pcm = QByteArray::fromBase64(f.value("pcm_b64").toString().toLatin1());
    // 40 ms at 16000 samples a second is 640 samples of two bytes each.
    ASSERT_EQ(pcm.size(), 640 * 2);
    // The low byte comes first: 0x88 0x13 becomes 0x1388, which is 5000. Going through quint8
    // keeps a byte of 0x80 or more from being extended with its sign and spoiling the high byte.
    for (int i = 0; i < 640; ++i)
      x << qint16(quint8(pcm[2 * i]) | (quint16(quint8(pcm[2 * i + 1])) << 8));
  }
  int peak = 0, step = 0, crossings = 0;
  for (qsizetype i = 0; i < x.size(); ++i) {
    peak = qMax(peak, qAbs(int(x[i])));
    if (i == 0) continue;
    // Subtracts as int, since two 16-bit samples can differ by more than 16 bits hold. The limit
    // checked below is about 1370.6: 5000 times 0.2737 is 1368.6, plus 2 for rounding.
    step = qMax(step, qAbs(int(x[i]) - int(x[i - 1])));
    crossings += (x[i - 1] < 0) != (x[i] < 0);
  }
  EXPECT_NEAR(peak, amplitude, 2);
  // Continuous across frame boundaries: no jump beyond the sine's own slope.
  EXPECT_LE(step, amplitude * 2 * M_PI * freq / 16000 + 2);
  // A sine changes sign twice per cycle, so 697 Hz over two seconds gives about 2788 crossings;
  // half of that divided by 2 s is 697 again. The tolerance of 1.5 Hz is six crossings.
  EXPECT_NEAR(crossings / 2.0 / (x.size() / 16000.0), freq, 1.5);
  // The power is compared with that at 557.6 Hz and 871.25 Hz in the same samples, so the missing
  // scaling cancels out.
  const double at = dsv_power(x, freq, 16000);
  EXPECT_GT(at, 1000 * dsv_power(x, freq * 0.8, 16000));
  EXPECT_GT(at, 1000 * dsv_power(x, freq * 1.25, 16000));

  // The tone must also appear as a user, marked as a bot, under the id its frames carry.
  bool listed = false;
  for (const QJsonValue &u : dsv_get(ds, "/api/bootstrap", a.token).value("users").toArray())
    listed |=
        u["id"].toInteger() == tone && u["is_bot"].toBool() && u["display_name"] == "Tone 697 Hz";
  EXPECT_TRUE(listed);

  // Once removed it leaves the room and sends nothing more.
  ds_voice_remove_tone(ds, tone);
  EXPECT_EQ(dsv_await(a.get(), place.voice, "Ann"), "Ann");
  // Frames sent before the removal arrive ahead of the sync that shows the tone gone, so they are
  // already in this count.
  const int sent = dsv_count(a.get(), "voice_pcm");
  dsv_settle(a.get(), {a.get()});
  EXPECT_EQ(dsv_count(a.get(), "voice_pcm"), sent);
}

// A player sends its audio once, frame by frame (the last one padded with silence), and then
// nothing; a recorded user's frames are kept decoded, with their rate, while recording is on.
TEST(DevServerVoiceTone, PlayerSendsItsAudioOnceAndRecordingKeepsAUsersFrames) {
  DevServer *ds = dsv_server();
  DsvPeer a = dsv_peer("Ann"), b = dsv_peer("Ben");
  const DsvPlace place = dsv_place(a, {&b});
  ASSERT_TRUE(dsv_join(a.get(), place.voice));
  ASSERT_TRUE(dsv_join(b.get(), place.voice));
  EXPECT_EQ(ds_voice_add_player(ds, 999999999, QByteArray(4, '\1')), -1);

  QByteArray audio;  // a frame and a half of samples 1, 2, 3, ...
  // 960 samples, low byte first: sample 300 is stored as 0x2c 0x01. With 640 samples to a frame
  // that fills one and a half.
  for (int i = 1; i <= 960; ++i) audio.append(char(i & 0xff)).append(char(i >> 8));
  const int64_t player = ds_voice_add_player(ds, place.voice, audio, "Reader");
  ASSERT_GT(player, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dsv_count(a.get(), "voice_pcm") >= 2; }, 10000));
  QTest::qWait(300);  // time for seven more frames, were it still sending
  const QList<QJsonObject> got = dsv_events(a.get(), "voice_pcm");
  ASSERT_EQ(got.size(), 2);
  QByteArray heard;
  for (const QJsonObject &f : got) {
    EXPECT_EQ(f.value("from_peer_id").toString(), QString::number(player));
    heard += QByteArray::fromBase64(f.value("pcm_b64").toString().toLatin1());
  }
  // The second frame is filled up with 320 zero samples, which makes 1280 samples or exactly two
  // frames.
  EXPECT_EQ(heard, audio + QByteArray(320 * 2, '\0'));
  // The same call that removes a tone also takes a player's id.
  ds_voice_remove_tone(ds, player);

  const QByteArray one(640, '\x11'), two(640, '\x22');
  // Settles after each frame because ds_voice_record acts on the server directly. Otherwise
  // recording could be switched while the frame is still on its way, and the wrong one would be
  // kept.
  auto send = [&](const QByteArray &pcm) {
    dsv_send(a.get(), {{"type", "voice_pcm"},
                       {"sample_rate", 48000},
                       {"relay_to_room", true},
                       {"pcm_b64", QString::fromLatin1(pcm.toBase64())}});
    dsv_settle(a.get());
  };
  send(one);  // before recording
  ds_voice_record(ds, a.id, true);
  // Together with `to`, brackets the moment the server handled the frame, so its time stamp can be
  // checked without knowing it exactly.
  const qint64 from = QDateTime::currentMSecsSinceEpoch();
  send(two);
  const qint64 to = QDateTime::currentMSecsSinceEpoch();
  ds_voice_record(ds, a.id, false);
  send(one);  // after
  // What was kept can still be read after recording is turned off. Only the middle frame is there,
  // as plain bytes rather than base64.
  const QList<DsVoiceFrame> kept = ds_voice_recorded(ds, a.id);
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept[0].pcm, two);
  EXPECT_EQ(kept[0].rate, 48000);
  EXPECT_GE(kept[0].ms, from);
  EXPECT_LE(kept[0].ms, to);
  EXPECT_TRUE(ds_voice_recorded(ds, b.id).isEmpty());
}

// Each pass starts a server with its own options and stops it at the end of the loop body.
TEST(DevServerVoiceTone, DemoLoungePlaysOneWhenAsked) {
  for (bool tone : {false, true}) {
    SCOPED_TRACE(tone ? "demo tone" : "no demo tone");
    DsOptions o;
    o.demo_password = "demo-pass";
    o.demo_tone = tone;
    DsvServer srv = dsv_own_server(o);
    ASSERT_TRUE(srv);
    DevServer *ds = srv.get();
    const QString token = ds_token_for(ds, "alice");
    const QJsonObject boot = dsv_get(ds, "/api/bootstrap", token);
    int64_t lounge = -1;
    for (const QJsonValue &s : boot.value("servers").toArray())
      for (const QJsonValue &c : s["channels"].toArray())
        if (c["name"] == "Lounge" && c["kind"] == "VOICE") lounge = c["id"].toInteger();
    ASSERT_GT(lounge, 0);
    const QJsonObject rooms = boot.value("voice_rooms").toObject();
    EXPECT_EQ(rooms, ds_voice_rooms(ds, ds_user_id(ds, "alice")));
    // Without the tone nobody is in the lounge, so the room is not shown and the member string is
    // empty.
    EXPECT_EQ(dsv_members(rooms, lounge), tone ? "Tone 440 Hz:s" : "");
    EXPECT_EQ(ds_sign_in_help(ds).contains("440 Hz test tone"), tone);
    if (!tone) continue;

    auto l = dsv_link(ds, ds_user_id(ds, "alice"), token);
    ASSERT_TRUE(dsv_join(l.get(), lounge));
    const QJsonObject pcm = dsv_wait(l.get(), "voice_pcm");
    // `rooms` was read before alice joined, so its first member is the tone itself, and the audio
    // must come from that user's id.
    EXPECT_EQ(pcm.value("from_peer_id").toString(),
              QString::number(rooms.value(QString::number(lounge))[0]["user_id"].toInteger()));
  }
}
