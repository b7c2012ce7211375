// Voice rooms and calls against the dev server: this process's client and a second client
// speaking the protocol, over loopback. The engine runs without devices here.
#include "chat/chat.h"
#include "app/actions.h"
#include "core/json.h"
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"
#include "voice/engine.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {


// The second client.

class VoiceCalls : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  // All zero until SetUp fills them from the dev server. The fixture is built anew for each test,
  // so no id carries over from one test to the next.
  int64_t me = 0, other = 0, srv = 0, general = 0, room_a = 0, room_b = 0;
  int64_t srv2 = 0, general2 = 0, room2 = 0;
  std::unique_ptr<TestPeer> peer;

  void SetUp() override {
    // Static, so the count goes on from test to test in one process and each gets accounts of its
    // own: the first uses vc_me1 and vc_peer1, the second vc_me2 and vc_peer2.
    static int n;
    ++n;
    const QString me_name = QString("vc_me%1").arg(n), other_name = QString("vc_peer%1").arg(n);
    me = ds_add_user(ds, me_name, "pw-me-123", "Me");
    other = ds_add_user(ds, other_name, "pw-peer-123", QString("Pat %1").arg(n));
    srv = ds_add_server(ds, "Calls", me);
    ds_add_member(ds, srv, other);
    general = ds_add_channel(ds, srv, "general");
    room_a = ds_add_channel(ds, srv, "Room A", "VOICE");
    room_b = ds_add_channel(ds, srv, "Room B", "VOICE");
    // Here the peer is the owner and this client just a member. The voice room is created before
    // the text channel, yet accepting a call into it is expected to select the text channel,
    // general2.
    srv2 = ds_add_server(ds, "Elsewhere", other);
    ds_add_member(ds, srv2, me);
    room2 = ds_add_channel(ds, srv2, "Hangout", "VOICE");
    general2 = ds_add_channel(ds, srv2, "chat");

    // Taken before signing in, because one of the two ring_pref frames awaited below comes from
    // this client without the test sending it; the other is the peer's, sent explicitly.
    const qsizetype m0 = mark();
    ASSERT_TRUE(test_sign_in(ds, me_name, me, general));

    peer = std::make_unique<TestPeer>();
    ASSERT_TRUE(peer->open(ds, other_name));
    peer->send({{"type", "ring_pref"}, {"enabled", true}});
    // Both sides' preferences have reached the server before anyone rings.
    ASSERT_EQ(sent_wait(m0, {"ring_pref"}, 2).size(), 2);
  }

  void TearDown() override {
    peer->ws.close();
    local_logout();
    // A is global and outlives the fixture, so its pointer is cleared along with the window.
    delete A.window;
    A.window = nullptr;
    g_voice_no_devices = false;
  }

  // Frames this client sent after mark, by type (the peer's are told apart by the caller).
  static QList<QJsonObject> sent_since(qsizetype mark, const QStringList &types) {
    // The server's log holds both clients' frames in the order they arrived, and the result keeps
    // that order. A mark equal to the log's size gives an empty list.
    QList<QJsonObject> out;
    const QList<QJsonObject> all = ds_received_frames(test_server());
    for (qsizetype i = mark; i < all.size(); ++i)
      if (types.contains(all[i].value("type").toString())) out.append(all[i]);
    return out;
  }
  // The same, once at least n have arrived.
  static QList<QJsonObject> sent_wait(qsizetype mark, const QStringList &types, int n) {
    // The list is rebuilt at each poll and the last one is returned, even when the wait ran out.
    // It can therefore hold fewer than n frames, or more, and callers check its size before
    // indexing.
    QList<QJsonObject> out;
    test_wait([&] { return (out = sent_since(mark, types)).size() >= n; });
    return out;
  }
  // A position in the server's log, not a time: a frame sent earlier but still on its way counts
  // as sent after the mark.
  static qsizetype mark() { return ds_received_frames(test_server()).size(); }

  // Joining returns before the engine runs, hence the wait. A failed ASSERT here leaves only this
  // helper; the calling test goes on.
  void join_and_wait(int64_t room) {
    app_voice_join(room);
    ASSERT_TRUE(test_wait([] { return voice_running(); }));
  }
  // Looks at this client's own copy of the room lists, keyed by the channel id as decimal text, so
  // a true result means the client has the news too.
  static bool in_room(int64_t room, int64_t user) {
    for (const QJsonValue &p : jarr(A.voice_rooms, QByteArray::number((qlonglong)room).constData()))
      if (jint(p, "user_id", 0) == user) return true;
    return false;
  }
  // The message gives the two users a thread before the conversation is opened; its id reaches the
  // client later. EXPECT is used because ASSERT cannot return from a function that has a result.
  int64_t dm_thread() {
    ds_add_dm_message(ds, me, other, "hi");
    app_select_dm(other);
    EXPECT_TRUE(test_wait([] { return A.cur_dm_thread_id > 0; }));
    return A.cur_dm_thread_id;
  }
};

// Other types, such as voice_state, are filtered out, so the tests can check these frames by count
// and position.
const QStringList VOICE_FRAMES{"voice_join", "voice_leave", "call_ring"};

TEST_F(VoiceCalls, JoiningAnotherRoomLeavesStopsThenJoins) {
  join_and_wait(room_a);
  EXPECT_TRUE(test_wait([&] { return in_room(room_a, me); }));
  app_voice_toggle(0);  // muted before the next join
  // Marked after the first join shows in the room list, so that join is not among the two frames
  // counted below.
  const qsizetype m = mark();
  app_voice_join(room_b);
  EXPECT_FALSE(voice_running());  // stopped between the leave and the new join
  EXPECT_EQ(A.voice_channel_id, room_b);
  ASSERT_TRUE(test_wait([] { return voice_running(); }));
  EXPECT_TRUE(g_muted);
  EXPECT_TRUE(test_wait([&] { return in_room(room_b, me) && !in_room(room_a, me); }));

  // No wait is needed: the room lists already show the move, so the server has had both frames.
  const QList<QJsonObject> f = sent_since(m, VOICE_FRAMES);
  ASSERT_EQ(f.size(), 2);
  EXPECT_EQ(f[0].value("type"), "voice_leave");
  EXPECT_EQ(f[1].value("type"), "voice_join");
  EXPECT_EQ(f[1].value("channel_id").toInteger(), room_b);
  EXPECT_EQ(f[1].value("muted"), true);
  EXPECT_EQ(f[1].value("deafened"), false);

  // The room already joined: nothing is sent. Leaving keeps the mute for the next join.
  app_voice_join(room_b);
  app_voice_leave();
  EXPECT_FALSE(voice_running());
  EXPECT_EQ(A.voice_channel_id, 0);
  EXPECT_TRUE(A.muted);
  ASSERT_TRUE(test_wait([&] { return !in_room(room_b, me); }));
  // Counted from the same mark: leave, join, leave makes three. Had joining the same room again
  // sent a frame, the count or the type of the third would be wrong.
  const QList<QJsonObject> g = sent_wait(m, VOICE_FRAMES, 3);
  ASSERT_EQ(g.size(), 3);
  EXPECT_EQ(g[2].value("type"), "voice_leave");
  // Leaving kept the mute, so it is switched back off here.
  app_voice_toggle(0);
}

TEST_F(VoiceCalls, RingingTheOpenDmPartnerFromAServerRoomJoinsTheDmRoom) {
  // Opened before the ring so that the thread id is already known and the client can join at once,
  // without hearing the room from the server.
  const int64_t thread = dm_thread();
  join_and_wait(room_a);
  const qsizetype m = mark();
  app_ring_user(other);
  // A direct conversation's voice room is its thread id negated: thread 7 has room -7.
  EXPECT_EQ(A.voice_channel_id, -thread);
  const QList<QJsonObject> f = sent_wait(m, VOICE_FRAMES, 3);
  ASSERT_EQ(f.size(), 3);
  EXPECT_EQ(f[0].value("type"), "voice_leave");
  EXPECT_EQ(f[1].value("channel_id").toInteger(), -thread);
  EXPECT_EQ(f[2].value("type"), "call_ring");
  EXPECT_EQ(f[2].value("target_user_id").toInteger(), other);
  EXPECT_FALSE(f[2].contains("channel_id"));

  // call_id is a character array; an empty one, with a zero first byte, means there is no call.
  ASSERT_TRUE(test_wait([] { return A.call_id[0] != 0; }));
  EXPECT_STREQ(A.call_text, QString("Ringing %1...").arg(jstr(find_user(other), "display_name")).toUtf8().constData());
  EXPECT_FALSE(ui_hidden(A.call_cancel_button));
  EXPECT_TRUE(test_wait([&] { return !peer->last("call_incoming").isUndefined(); }));
  EXPECT_EQ(jint(peer->last("call_incoming"), "channel_id", 0), -thread);
  EXPECT_EQ(sent_since(m, {"voice_join"}).size(), 1);  // the outgoing call's room is this one

  // Cancelling ends it on both sides.
  app_dispatch("onCallCancel:", 0);
  EXPECT_EQ(A.call_id[0], 0);
  EXPECT_TRUE(test_wait([&] { return jstr(peer->last("call_ended"), "reason") == "cancelled"; }));
}

TEST_F(VoiceCalls, RingingAnotherMemberFromAServerRoomInvitesIntoIt) {
  join_and_wait(room_a);
  const qsizetype m = mark();
  app_ring_user(other);
  // Ringing from a server room changes neither the view nor the room: the same channel stays open,
  // no conversation is selected (-1), and the ring is the only voice frame.
  EXPECT_EQ(A.cur_channel_id, general);
  EXPECT_EQ(A.cur_dm_peer_id, -1);
  EXPECT_EQ(A.voice_channel_id, room_a);
  const QList<QJsonObject> f = sent_wait(m, VOICE_FRAMES, 1);
  ASSERT_EQ(f.size(), 1);
  EXPECT_EQ(f[0].value("channel_id").toInteger(), room_a);
  ASSERT_TRUE(test_wait([&] { return !peer->last("call_incoming").isUndefined(); }));
  const QJsonValue inc = peer->last("call_incoming");
  EXPECT_EQ(jstr(inc, "mode"), "server");
  EXPECT_EQ(jstr(inc, "server_name"), "Calls");
  EXPECT_EQ(jstr(inc, "channel_name"), "Room A");
  EXPECT_EQ(jint(dict_get(inc, "from_user"), "id", 0), me);

  // The peer declines: this side's banner goes and a notice says so.
  ASSERT_TRUE(test_wait([] { return A.call_id[0] != 0; }));
  // Sent only once this side has its call id; before that the id is still empty and the next wait
  // would pass at once.
  peer->send({{"type", "call_decline"}, {"call_id", jstr(inc, "call_id")}});
  ASSERT_TRUE(test_wait([] { return A.call_id[0] == 0; }));
  EXPECT_TRUE(test_wait([] { return jstr(A.messages.last(), "content") == "Call declined."; }));
}

TEST_F(VoiceCalls, RingingWithNoDmOpenOpensItAndJoinsWhenTheServerNamesTheRoom) {
  const qsizetype m = mark();
  app_ring_user(other);
  EXPECT_EQ(A.cur_dm_peer_id, other);
  // The thread is not known yet, so nothing is joined at this point; the negative room id arrives
  // with the server's answer.
  EXPECT_EQ(A.voice_channel_id, 0);
  const QList<QJsonObject> f = sent_wait(m, {"call_ring"}, 1);
  ASSERT_EQ(f.size(), 1);
  // keys() is sorted, so this compares the whole set of fields: the ring names no channel.
  EXPECT_EQ(f[0].keys(), (QStringList{"target_user_id", "type"}));
  ASSERT_TRUE(test_wait([] { return A.voice_channel_id < 0 && voice_running(); }));
  EXPECT_EQ(sent_since(m, {"voice_join"}).size(), 1);

  // Nobody to ring: the peer turned ringing off.
  app_call_respond("cancel");
  const qsizetype before_pref = mark();
  peer->send({{"type", "ring_pref"}, {"enabled", false}});
  ASSERT_EQ(sent_wait(before_pref, {"ring_pref"}, 1).size(), 1);  // the server has it
  app_ring_user(other);
  EXPECT_TRUE(test_wait([] {
    return jstr(A.messages.last(), "content").contains("not accepting calls right now");
  }));
}

TEST_F(VoiceCalls, DeclineClearsTheBannerBeforeAnyReply) {
  // The cast picks the qint64 constructor of QJsonValue; where int64_t is long, the conversion
  // would be ambiguous.
  peer->send({{"type", "call_ring"}, {"target_user_id", (qint64)me}});
  ASSERT_TRUE(test_wait([] { return A.call_id[0] != 0 && A.call_incoming; }));
  EXPECT_FALSE(ui_hidden(A.call_banner));
  EXPECT_FALSE(ui_hidden(A.call_answer_button));
  // Copied first, because declining empties A.call_id and the frame's id is compared with it at
  // the end.
  const QString id = QString::fromUtf8(A.call_id);
  const qsizetype m = mark();
  app_dispatch("onCallDecline:", 0);
  EXPECT_EQ(A.call_id[0], 0);
  EXPECT_TRUE(ui_hidden(A.call_banner));
  ASSERT_TRUE(test_wait([&] { return jstr(peer->last("call_ended"), "reason") == "declined"; }));
  const QList<QJsonObject> f = sent_wait(m, {"call_decline"}, 1);
  ASSERT_EQ(f.size(), 1);
  EXPECT_EQ(f[0].value("call_id").toString(), id);
}

TEST_F(VoiceCalls, AcceptingACallOnAnotherServerSelectsItAndJoins) {
  peer->send({{"type", "voice_join"}, {"channel_id", (qint64)room2}, {"muted", false},
              {"deafened", false}});
  ASSERT_TRUE(test_wait([&] { return !peer->last("voice_joined_ack").isUndefined(); }));
  peer->send({{"type", "call_ring"}, {"target_user_id", (qint64)me}, {"channel_id", (qint64)room2}});
  ASSERT_TRUE(test_wait([] { return A.call_id[0] != 0; }));
  EXPECT_EQ(A.call_server_id, srv2);
  EXPECT_EQ(QString::fromUtf8(A.call_text),
            jstr(find_user(other), "display_name") + " is ringing you to join Elsewhere / Hangout");
  app_dispatch("onCallAccept:", 0);
  // Server and room change within the dispatch itself; the text channel and the engine follow
  // later and are waited for.
  EXPECT_EQ(A.cur_server_id, srv2);
  EXPECT_EQ(A.voice_channel_id, room2);
  ASSERT_TRUE(test_wait([&] { return A.cur_channel_id == general2 && voice_running(); }));
  EXPECT_TRUE(test_wait([&] { return in_room(room2, me) && in_room(room2, other); }));
  EXPECT_TRUE(test_wait([&] { return jstr(peer->last("call_ended"), "reason") == "accepted"; }));
}

TEST_F(VoiceCalls, ScreenShareOnPostsOneSnapshotOffPostsNothing) {
  A.window->show();
  join_and_wait(room_a);
  const qsizetype m = mark();
  app_dispatch("onScreenShare:", 0);
  EXPECT_TRUE(A.screen_on);
  ASSERT_TRUE(test_wait([] {
    return !A.messages.isEmpty() &&
           jstr(A.messages.last(), "content") == "[Screen Share Snapshot]";
  }));
  const QJsonValue att = dict_get(A.messages.last(), "attachment");
  EXPECT_EQ(jstr(att, "name"), "screen-share.jpg");
  EXPECT_EQ(jstr(att, "mime"), "image/jpeg");
  const qsizetype count = A.messages.size();
  app_dispatch("onScreenShare:", 0);
  // A message that must not come cannot be waited for, so a wrong second post gets 300 ms to show
  // up.
  QTest::qWait(300);
  EXPECT_EQ(A.messages.size(), count);
  // More than two state frames are allowed, so only the ends are checked: the first says on, the
  // last off.
  const QList<QJsonObject> f = sent_wait(m, {"voice_state"}, 2);
  ASSERT_GE(f.size(), 2);
  EXPECT_EQ(f[0].value("screen_on"), true);
  EXPECT_EQ(f.last().value("screen_on"), false);
}

}  // namespace
