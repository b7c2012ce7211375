// Slow and stalled replies hold nothing else back: every request has a deadline, and history
// and pictures have connections of their own. After shutdown nothing runs at all.
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "platform/thread.h"
#include "platform/view.h"
#include "testutil.h"
#include "ui/toolkit.h"

#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <unistd.h>
#include <gtest/gtest.h>

class NetStalls : public ::testing::Test {
protected:
  void SetUp() override { test_reset_client(); }
  void TearDown() override {
    ds_release_stalled(test_server());
    g_net_deadline_ms = 120000;
    g_image_deadline_ms = 60000;
  }
};

// More stalled history requests than a host gets connections (six): they hold only the
// connections of their own pool, so a request after them still goes out at once; and none
// is given up: each is answered when the server answers.
TEST_F(NetStalls, StalledHistoryHoldsUpNoOtherRequest) {
  DevServer *ds = test_server();
  ds_stall_replies(ds, "/test/echo");
  int answered = 0, failed = 0;
  for (int i = 0; i < 8; i++)
    net_api_pooled("history", "GET", QString("/test/echo?n=%1").arg(i),
                   QJsonValue(QJsonValue::Undefined), [&](int status, const QJsonValue &) {
                     (status == 200 ? answered : failed)++;
                   });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ds_stalled_count(ds) == 6; }, 10000));
  Reply other = test_api("GET", "/test/nulls");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(answered + failed, 0);
  ds_release_stalled(ds);
  EXPECT_TRUE(QTest::qWaitFor([&] { return answered == 8; }, 10000));
  EXPECT_EQ(failed, 0);
}

// A reply that trickles in a byte at a time never trips the silence timeout; the deadline
// ends it with status 0, as for a server that cannot be reached.
TEST_F(NetStalls, ATricklingReplyEndsAtItsDeadline) {
  DevServer *ds = test_server();
  g_net_deadline_ms = 400;
  ds_stall_replies(ds, "/test/echo", 50);
  QElapsedTimer clock;
  clock.start();
  Reply r = test_api("GET", "/test/echo");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.isUndefined());
  EXPECT_GE(clock.elapsed(), 350);
}

// Pictures whose server never answers fill only the pictures' connections: the API is not
// behind them, and their deadline ends them.
TEST_F(NetStalls, StalledPicturesLeaveTheApiAloneAndEndAtTheirDeadline) {
  DevServer *ds = test_server();
  g_image_deadline_ms = 1500;
  ds_stall_replies(ds, "/static/stalled");
  PLView *root = ui_view({0, 0, 400, 400});
  for (int i = 0; i < 8; i++)
    ui_load_avatar(ui_add(root, ui_view({0, 0, 36, 36})),
                    QString("/static/stalled-%1.png").arg(i), 36);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ds_stalled_count(ds) == 6; }, 10000));
  Reply r = test_api("GET", "/test/nulls");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(net_image_work_pending(), 0);  // the API reply came while pictures were stuck
  EXPECT_TRUE(QTest::qWaitFor([] { return net_image_work_pending() == 0; }, 10000));
  pl_destroy(root);
}

// After the network is shut down (as the application quits), nothing runs and no second
// network thread is made, whoever asks. In a process of its own.
TEST(NetLifecycleDeathTest, AfterShutdownNothingRunsAndNoThreadIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_reset_client();
        bool made = net_thread_ctx() != nullptr;
        net_shutdown();
        bool ran = false;
        net_api("GET", "/test/echo", QJsonValue(QJsonValue::Undefined),
                [&](int, const QJsonValue &) { ran = true; });
        PLView *box = ui_view({0, 0, 36, 36});
        ui_load_avatar(box, "/static/a.png", 36);
        net_ws_send_text("{\"type\":\"typing\"}");
        QTest::qWait(200);
        _exit(made && net_thread_ctx() == nullptr && !ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a worker thread wrote before it ended is the main thread's to free once the thread is
// joined: the last call a thread runs, and the thread's end, come before pl_end_thread returns.
// (ThreadSanitizer sees no join of its own here: Qt's threads are detached and wait on a
// lock inside Qt.)
TEST(NetThreads, WhatAnEndedThreadWroteIsFreedWithoutARace) {
  for (int round = 0; round < 20; round++) {
    QThread *thread = nullptr;
    QObject *ctx = nullptr;
    pl_begin_thread("parlane-test", &thread, &ctx);
    auto *written = new std::function<void()>();
    // Posted from the thread to itself, so nothing the main thread waits on orders it.
    QMetaObject::invokeMethod(ctx, [ctx, written] {
      QMetaObject::invokeMethod(ctx, [written] { *written = [] {}; }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    QThread::usleep(round % 4 * 500);
    pl_end_thread(&thread, &ctx);
    delete written;
    EXPECT_EQ(thread, nullptr);
  }
}
