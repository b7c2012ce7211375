// HTTP client: URL joining, headers, the reply pipeline, against the dev server.
#include "core/json.h"
#include "net/http.h"
#include "testutil.h"

#include <QTcpServer>
#include <gtest/gtest.h>

TEST(Url, BaseAndJoining) {
  EXPECT_EQ(net_set_base("http://h:1/prefix///"), 17);
  EXPECT_EQ(net_base(), "http://h:1/prefix");
  EXPECT_EQ(net_abs_url("/api/bootstrap"), net_abs_url("api/bootstrap"));
  EXPECT_EQ(net_abs_url("/api/bootstrap").toString(), "http://h:1/prefix/api/bootstrap");
  EXPECT_EQ(net_abs_url("https://other/x").toString(), "https://other/x");
  EXPECT_FALSE(net_abs_url("/a b|c").isValid());  // does not parse: the request ends with 0

  QString long_base = "http://h/" + QString(300, 'a');
  EXPECT_EQ(net_set_base(long_base), 255);
  EXPECT_EQ(net_base(), long_base.left(255));
  QString url = net_abs_url("/" + QString(900, 'b')).toString();
  EXPECT_EQ(url.size(), 1023);
  net_set_base(PARLANE_DEFAULT_SERVER_URL);
}

TEST(Json, StripNullsAndSerialise) {
  QJsonValue v = net_parse_reply(R"({"a":null,"b":[1,null,2],"c":{"d":null,"e":[null]}})");
  EXPECT_EQ(net_json_text(v), R"({"b":[1,2],"c":{"e":[]}})");
  EXPECT_TRUE(net_parse_reply("").isUndefined());
  EXPECT_TRUE(net_parse_reply("<html></html>").isUndefined());
  EXPECT_TRUE(net_parse_reply("42").isUndefined());  // no fragments
  EXPECT_TRUE(net_json_text(QJsonValue(QJsonValue::Undefined)).isNull());
  EXPECT_TRUE(net_json_text(QJsonObject{{"x", qInf()}}).isNull());
}

class Pipeline : public ::testing::Test {
protected:
  void SetUp() override { test_reset_client(); }
  void TearDown() override { net_set_token(""); }
  static QString header(const QJsonValue &echo, const char *name) {
    QJsonObject h = dict_get(echo, "headers").toObject();
    for (auto it = h.begin(); it != h.end(); ++it)
      if (it.key().compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0)
        return it.value().toString();
    return QString();
  }
  static bool has_header(const QJsonValue &echo, const char *name) {
    QJsonObject h = dict_get(echo, "headers").toObject();
    for (auto it = h.begin(); it != h.end(); ++it)
      if (it.key().compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0) return true;
    return false;
  }
};

TEST_F(Pipeline, HeadersFollowTokenAndBody) {
  Reply r = test_api("GET", "/test/echo");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.on_main);
  EXPECT_FALSE(has_header(r.body, "Authorization"));
  EXPECT_FALSE(has_header(r.body, "Content-Type"));

  net_set_token("abc123");
  r = test_api("POST", "test/echo", QJsonObject{{"k", "v"}, {"n", 1}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r.body, "Authorization"), "Bearer abc123");
  EXPECT_EQ(header(r.body, "Content-Type"), "application/json");
  EXPECT_EQ(jstr(r.body, "method"), "POST");
  QJsonValue sent = net_parse_reply(jstr(r.body, "body").toUtf8());
  EXPECT_EQ(jstr(sent, "k"), "v");
  EXPECT_FALSE(jstr(r.body, "body").contains(' '));  // compact
}

TEST_F(Pipeline, RepliesAreParsedAndStripped) {
  Reply r = test_api("GET", "/test/nulls");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.toObject().contains("a"));
  EXPECT_EQ(dict_get(r.body, "b").toArray(), (QJsonArray{1, 2}));
  EXPECT_FALSE(dict_get(r.body, "c").toObject().contains("d"));

  r = test_api("GET", "/test/html500");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.isUndefined());

  r = test_api("GET", "/api/no-such-endpoint");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(jstr(r.body, "error").isEmpty());
}

TEST_F(Pipeline, UnreachableAndUnparsableUrlsEndWithStatusZero) {
  QTcpServer probe;  // a port that was free a moment ago and is closed now
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  quint16 port = probe.serverPort();
  probe.close();
  net_set_base(QString("http://127.0.0.1:%1").arg(port));
  Reply r = test_api("GET", "/api/bootstrap");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.isUndefined());
  EXPECT_TRUE(r.on_main);

  r = test_api("GET", "/bad path|x");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.on_main);
}

TEST_F(Pipeline, EachCompletionRunsExactlyOnce) {
  int calls = 0;
  for (int i = 0; i < 20; i++)
    net_api("GET", "/test/nulls", QJsonValue(QJsonValue::Undefined),
            [&](int, const QJsonValue &) { calls++; });
  net_api("GET", "/test/nulls", QJsonValue(QJsonValue::Undefined), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 20; }, 10000));
  QTest::qWait(200);
  EXPECT_EQ(calls, 20);
}
