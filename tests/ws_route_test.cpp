// Received frames over a real loopback link: "voice_pcm" frames go to the audio engine on the
// network thread, however their text spells the type, and never reach the event handler;
// every other frame does, in order.
#include "core/state.h"
#include "net/http.h"
#include "net/ws.h"
#include "testutil.h"

#include <QJsonObject>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <gtest/gtest.h>

namespace {

QStringList g_types;  // main thread: the type of every frame the handler got

void note_event(const QJsonValue &e) { g_types.append(e.toObject().value("type").toString()); }
void ignore_state(int) {}

TEST(WsRoute, VoiceFramesNeverReachTheEventHandlerHoweverTheyAreSpelt) {
  test_reset_client();
  QWebSocketServer server("route", QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  std::unique_ptr<QWebSocket> peer;  // the server hands its connections over to us
  QObject::connect(&server, &QWebSocketServer::newConnection,
                   [&] { peer.reset(server.nextPendingConnection()); });
  net_set_base(QString("http://127.0.0.1:%1").arg(server.serverPort()));
  net_set_token("route");
  g_types.clear();
  net_ws_open(note_event, ignore_state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer != nullptr; }, 5000));

  const char *frames[] = {
      R"({"type":"before"})",
      R"({"type":"voice_pcm","from_peer_id":"p1","pcm_b64":"","sample_rate":16000})",
      R"({"type":"voice\u005fpcm","from_peer_id":"p1","pcm_b64":""})",      // escaped '_'
      R"({"\u0074ype":"\u0076oice_pcm","pcm_b64":""})",                      // escaped key
      R"({"type":"voice_pcm_later","note":"not a voice frame"})",
      R"({"type":"between","text":"says voice_pcm in passing"})",
      R"({"type":"caf\u00e9"})",                                             // an escape, no voice
      R"({"type":"after","dm_thread_id":null})",
  };
  for (const char *f : frames) peer->sendTextMessage(QString::fromUtf8(f));
  peer->flush();
  const QStringList want = {"before", "voice_pcm_later", "between", QString::fromUtf8("café"),
                            "after"};
  // Frames arrive in order: once the last one is in, every voice frame before it was routed.
  EXPECT_TRUE(test_wait([&] { return g_types.contains("after"); }));
  EXPECT_EQ(g_types, want);
  net_ws_close();
  test_reset_client();
}

}  // namespace
