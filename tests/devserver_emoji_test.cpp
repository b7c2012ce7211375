// The dev server's custom emoji routes over loopback: adding (shortcode and picture checks,
// 201, the announcement to every link) and background removal from the four corners.
#include "core/json.h"
#include "net/http.h"
#include "testutil.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace {


QImage solid(int w, int h, QRgb c) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(c);
  return img;
}

// Noise does not compress: a PNG of about 3 bytes per pixel.
QImage noise(int side) {
  QImage img(side, side, QImage::Format_RGB32);
  auto *rng = QRandomGenerator::global();
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) img.setPixel(x, y, 0xff000000 | rng->generate());
  return img;
}

void sign_in(const QString &name) {
  ds_add_user(test_server(), name, "pass-word", name);
  test_reset_client();
  net_set_token(ds_token_for(test_server(), name));
}

// A plain link as this user, with what it heard.
std::unique_ptr<TestLink> link_as(const QString &user) {
  return test_link(test_server(), ds_token_for(test_server(), user));
}

TEST(DevServerEmoji, AddChecksShortcodeAndPictureAndTellsEveryone) {
  sign_in("dse_owner");
  ds_add_user(test_server(), "dse_a", "pass-word", "A");
  ds_add_user(test_server(), "dse_b", "pass-word", "B");
  auto a = link_as("dse_a"), b = link_as("dse_b");
  ASSERT_TRUE(test_wait([&] { return a->ws.isValid() && b->ws.isValid(); }));

  const QString pic = test_data_url(test_png(solid(64, 64, 0xff2080ff)));
  QImage tall = solid(1, 5000, 0xffffffff);  // small file, too many pixels to decode
  struct Row {
    QString name, data_url;
    int status;
    const char *error;  // nullptr: success
  } rows[] = {
      {"dse_ok", pic, 201, nullptr},
      {"DSE_Upper", pic, 201, nullptr},  // stored in lower case
      {"x", pic, 400, "The shortcode must be 2 to 32 characters: lowercase letters, digits or underscore."},
      {QString(33, 'a'), pic, 400, "The shortcode must be 2 to 32 characters: lowercase letters, digits or underscore."},
      {"two-words", pic, 400, "The shortcode must be 2 to 32 characters: lowercase letters, digits or underscore."},
      {"dse_ok", pic, 409, "That shortcode is already taken."},
      {"dse_text", test_data_url("just some words", "image/png"), 400, "That file is not an image."},
      {"dse_nodata", "https://example.com/cat.png", 400, "Send the picture as a base64 data URL."},
      {"dse_big", test_data_url(test_png(noise(700))), 413, "Image too large."},
      {"dse_tall", test_data_url(test_png(tall)), 413, "Image too large."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name.toStdString());
    Reply rep = test_api("POST", "/api/emojis", QJsonObject{{"name", r.name}, {"data_url", r.data_url}});
    EXPECT_EQ(rep.status, r.status);
    if (r.error) {
      EXPECT_EQ(jstr(rep.body, "error"), r.error);
    }
  }

  // Both links heard of each addition, with the whole list.
  for (TestLink *l : {a.get(), b.get()}) {
    ASSERT_TRUE(test_wait([&] { return test_link_count(l, "emojis_updated") == 2; }));
    QJsonObject last;
    for (const QJsonObject &e : l->events)
      if (e.value("type") == "emojis_updated") last = e;
    QStringList names;
    for (const QJsonValue &e : last["emojis"].toArray()) names << jstr(e, "name");
    EXPECT_TRUE(names.contains("dse_ok") && names.contains("dse_upper")) << names.join(",").toStdString();
    EXPECT_FALSE(names.contains("dse_text") || names.contains("dse_big"));
  }
}

TEST(DevServerEmoji, RemoveBackgroundFloodsFromTheFourCorners) {
  sign_in("dse_cutter");
  // Left half white with a near-white streak, right half green, a red subject across the
  // middle holding a white island that no corner reaches.
  QImage img = solid(60, 40, 0xffffffff);
  QPainter p(&img);
  p.fillRect(30, 0, 30, 40, QColor(0, 200, 0));
  p.fillRect(4, 2, 10, 3, QColor(236, 236, 236));  // 19 off white
  p.fillRect(20, 10, 20, 20, QColor(220, 0, 0));
  p.fillRect(27, 17, 6, 6, Qt::white);
  p.end();
  const QString src = test_data_url(test_png(img));

  struct Row {
    QJsonValue tolerance;
    bool streak_gone;
  } rows[] = {{32, true}, {32.0, true}, {0, false}, {18, false}, {19, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tolerance.toDouble());
    Reply rep = test_api("POST", "/api/emojis/remove-bg", QJsonObject{{"data_url", src}, {"tolerance", r.tolerance}});
    ASSERT_EQ(rep.status, 200);
    QString out = jstr(rep.body, "data_url");
    ASSERT_TRUE(out.startsWith("data:image/png;base64,"));
    QImage cut = test_data_url_image(out);
    ASSERT_EQ(cut.size(), img.size());
    for (QPoint corner : {QPoint(0, 0), QPoint(59, 0), QPoint(0, 39), QPoint(59, 39)})
      EXPECT_EQ(qAlpha(cut.pixel(corner)), 0);
    EXPECT_EQ(qAlpha(cut.pixel(45, 20)), 0);            // green, reached from the right
    EXPECT_EQ(cut.pixel(22, 12), 0xffdc0000u);          // the subject stays
    EXPECT_EQ(cut.pixel(30, 20), 0xffffffffu);          // the enclosed island stays
    EXPECT_EQ(qAlpha(cut.pixel(8, 3)) == 0, r.streak_gone);
  }

  // Not a picture.
  Reply bad = test_api("POST", "/api/emojis/remove-bg",
                       QJsonObject{{"data_url", test_data_url("words", "text/plain")}, {"tolerance", 32}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(jstr(bad.body, "error"), "That file is not an image.");
}

}  // namespace
