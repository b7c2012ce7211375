// Signing in to a big site: the dev server's big-site bootstrap (2,000 users, 50 servers of
// 30 channels and 200 members) taken over by the window, up to the history request.
#include "core/json.h"
#include "core/state.h"
#include "devserver.h"
#include "net/http.h"
#include "session/session.h"
#include "ui/render.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <benchmark/benchmark.h>

class PLWindow;
PLWindow *bench_window();                      // window_bench.cpp
QWidget *bench_window_content(PLWindow *win);  // window_bench.cpp

struct BigSite {
  DevServer *ds = nullptr;
  QByteArray bootstrap;  // the reply's body
};

static const BigSite &big_site() {
  static BigSite site = [] {
    BigSite s;
    DsOptions opt;
    opt.big_site = true;
    opt.demo_password = "bench";
    s.ds = ds_start(opt);
    if (!s.ds) return s;
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(ds_base_url(s.ds) + "/api/bootstrap"));
    req.setRawHeader("Authorization", "Bearer " + ds_token_for(s.ds, "admin").toUtf8());
    QNetworkReply *reply = nam.get(req);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    s.bootstrap = reply->readAll();
    delete reply;
    return s;
  }();
  return site;
}

// The window as the other benchmarks expect it: signed in to nothing.
static void leave_big_site() {
  QCoreApplication::processEvents();
  A.snapshot = A.me = A.voice_rooms = QJsonValue(QJsonValue::Undefined);
  A.messages = QJsonArray();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  render_all();
  QCoreApplication::processEvents();
}

// From the parsed reply on the main thread to the history request sent: the snapshot taken
// over, the first server's first text channel selected and every panel built.
static void BM_BootstrapApply(benchmark::State &state) {
  const BigSite &site = big_site();
  if (site.bootstrap.isEmpty()) {
    state.SkipWithError("no big site");
    return;
  }
  bench_window();
  net_set_base(ds_base_url(site.ds));
  net_set_token(ds_token_for(site.ds, "admin"));
  const QJsonValue tree = net_parse_reply(site.bootstrap);
  for (auto _ : state) {
    state.PauseTiming();
    QCoreApplication::processEvents();  // history replies of the last round
    A.snapshot = QJsonValue();
    A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
    state.ResumeTiming();
    app_on_bootstrap(200, tree);
  }
  state.counters["bytes"] = site.bootstrap.size();
  leave_big_site();
}
BENCHMARK(BM_BootstrapApply)->Unit(benchmark::kMillisecond);

// Painting the whole window signed in to the big site, its history shown.
static void BM_PaintBigSiteWindow(benchmark::State &state) {
  const BigSite &site = big_site();
  if (site.bootstrap.isEmpty()) {
    state.SkipWithError("no big site");
    return;
  }
  PLWindow *win = bench_window();
  net_set_base(ds_base_url(site.ds));
  net_set_token(ds_token_for(site.ds, "admin"));
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  app_on_bootstrap(200, net_parse_reply(site.bootstrap));
  for (int i = 0; i < 200 && A.messages.isEmpty(); i++)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // the history
  QCoreApplication::processEvents();
  QWidget *content = bench_window_content(win);
  QImage img(content->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&img);
    content->render(&p);
  }
  state.counters["messages"] = A.messages.size();
  leave_big_site();
}
BENCHMARK(BM_PaintBigSiteWindow)->Unit(benchmark::kMicrosecond);
