// HTTP client: URL joining, headers, the reply pipeline, against the dev server.
#include "core/json.h"
#include "net/http.h"
#include "testutil.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>

TEST(Url, BaseAndJoining) {
  EXPECT_EQ(net_set_base("http://h:1/prefix///"), 17);
  EXPECT_EQ(net_base(), "http://h:1/prefix");
  EXPECT_EQ(net_abs_url("/api/bootstrap"), net_abs_url("api/bootstrap"));
  EXPECT_EQ(net_abs_url("/api/bootstrap").toString(), "http://h:1/prefix/api/bootstrap");
  EXPECT_EQ(net_abs_url("https://other/x").toString(), "https://other/x");
  EXPECT_FALSE(net_abs_url("/a b|c").isValid());  // does not parse: the request ends with 0

  // Over-long input is cut, not refused. The base here is 9 + 300 = 309 characters and 255 of them
  // stay.
  QString long_base = "http://h/" + QString(300, 'a');
  EXPECT_EQ(net_set_base(long_base), 255);
  EXPECT_EQ(net_base(), long_base.left(255));
  // The joined URL has its own limit: 255 of base, the slash and 900 letters make 1156, cut to
  // 1023.
  QString url = net_abs_url("/" + QString(900, 'b')).toString();
  EXPECT_EQ(url.size(), 1023);
  // The base outlives the test, so the default goes back for whatever runs next in this process.
  net_set_base(PARLANE_DEFAULT_SERVER_URL);
}

// A null member or element disappears, but a container emptied by that stays, as "e":[null]
// becomes "e":[]. Undefined stands for "no usable reply", which keeps it apart from an empty
// object. In the other direction a null text means the value could not be written: JSON has no
// form for infinity.
TEST(Json, StripNullsAndSerialise) {
  QJsonValue v = net_parse_reply(R"({"a":null,"b":[1,null,2],"c":{"d":null,"e":[null]}})");
  EXPECT_EQ(net_json_text(v), R"({"b":[1,2],"c":{"e":[]}})");
  EXPECT_TRUE(net_parse_reply("").isUndefined());
  EXPECT_TRUE(net_parse_reply("<html></html>").isUndefined());
  EXPECT_TRUE(net_parse_reply("42").isUndefined());  // no fragments
  EXPECT_TRUE(net_json_text(QJsonValue(QJsonValue::Undefined)).isNull());
  EXPECT_TRUE(net_json_text(QJsonObject{{"x", qInf()}}).isNull());
}

// What net_parse_reply answered before the text pass: Qt's parse, then every container
// rebuilt without its nulls. The parser must give exactly this for every input.
static QJsonValue old_strip(const QJsonValue &v) {
  // Undefined is the signal to the caller one level up to leave this member or element out.
  if (v.isNull() || v.isUndefined()) return QJsonValue(QJsonValue::Undefined);
  if (v.isObject()) {
    const QJsonObject in = v.toObject();
    QJsonObject out;
    for (auto it = in.begin(); it != in.end(); ++it) {
      QJsonValue s = old_strip(it.value());
      // Only what was null is dropped: {"d":null} comes back as {} and is still inserted.
      if (!s.isUndefined()) out.insert(it.key(), s);
    }
    return out;
  }
  if (v.isArray()) {
    QJsonArray out;
    for (const QJsonValue &e : v.toArray()) {
      QJsonValue s = old_strip(e);
      // Later elements move up, so [1,null,2] becomes [1,2] and indexes do not match the text's.
      if (!s.isUndefined()) out.append(s);
    }
    return out;
  }
  return v;
}

// The reference the real parser is measured against. Nulls are stripped only after Qt has settled
// repeated keys, so when the null is the one Qt keeps, the key vanishes altogether instead of
// falling back to an earlier value.
static QJsonValue old_parse_reply(const QByteArray &body) {
  if (body.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
  if (doc.isObject()) return old_strip(doc.object());
  if (doc.isArray()) return old_strip(doc.array());
  return QJsonValue(QJsonValue::Undefined);
}

// Same tree, same types: CBOR tells an integer from a double that QJsonValue's == would
// call equal, and an undefined from a null.
static void expect_same_tree(const QByteArray &text, const char *what) {
  // The type is compared first because an Undefined on one side only means that one parser refused
  // the text the other took, the plainest kind of mismatch. The label goes with each check so a
  // failure names its input.
  QJsonValue got = net_parse_reply(text), want = old_parse_reply(text);
  EXPECT_EQ(got.type(), want.type()) << what;
  EXPECT_EQ(QCborValue::fromJsonValue(got), QCborValue::fromJsonValue(want)) << what;
  EXPECT_EQ(got, want) << what;
}

// The brackets balance, so depth is the only thing in question: nested(2, "1") is [[1]].
static QByteArray nested(int depth, const char *inner) {
  return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

// No row states its expected tree: old_parse_reply works it out, for malformed text too, so a new
// row needs only a label and the bytes.
TEST(Json, ParseMatchesParseThenStrip) {
  struct Case {
    const char *what;
    QByteArray text;
  };
  // A row holding a NUL byte passes an explicit length, since a QByteArray made from a plain C
  // string would end at the NUL.
  const Case cases[] = {
      {"nulls at every level", R"({"a":null,"b":[null,1,null,{"c":null,"d":[null]},null],"e":{"f":{"g":null}},"h":null})"},
      {"only nulls", R"([null,null,null])"},
      {"object of nulls", R"({"a":null,"b":null})"},
      {"blank space everywhere", " \r\n\t{ \"a\" : null , \"b\" : [ null , 1 , null ] , \"c\" : { } }\n "},
      {"null-like strings stay", R"({"a":"null","null":1,"b":["null",null]})"},
      {"ids past 2^53", R"({"id":9007199254740993,"ids":[9007199254740993,null]})"},
      {"largest and smallest qint64", R"([9223372036854775807,-9223372036854775808])"},
      {"past qint64", R"([9223372036854775808,-9223372036854775809,18446744073709551616])"},
      {"doubles and exponents", R"([1.5,-0.0,0,-0,1e308,2.5E-3,1E+2,1e400,-1e-400,0.1])"},
      {"escapes", R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u0000","k\"ey":null,"k\\":1})"},
      {"surrogate pairs", R"(["\ud83d\ude00","\uD83D\uDE00",null,"\ud800","\udc00x","\ud800\u0041"])"},
      {"bad escapes", R"(["\x"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"raw control character", "[\"a\x01b\",null]"},
      {"raw NUL in a string", QByteArray("[\"a\0b\",null]", 11)},
      {"NUL between tokens", QByteArray("[1,\0null]", 9)},
      {"UTF-8 text", "{\"n\xc3\xa9\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\",\"x\":null}"},
      {"invalid UTF-8 in a value", "[\"\xff\",null]"},
      {"invalid UTF-8 in a dropped key", "{\"\xff\":null,\"a\":1}"},
      {"truncated UTF-8", "[\"\xc3\"]"},
      {"overlong UTF-8", "{\"\xc0\xaf\":null,\"/\":1}"},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]"},
      {"truncated object", R"({"a":[1,2)"},
      {"truncated null", R"({"a":nul)"},
      {"truncated after null", R"({"a":null)"},
      {"truncated string", R"(["abc)"},
      {"truncated escape", "[\"abc\\"},
      {"misspelt null", R"([nul])"},
      {"null glued to a word", R"([nullx])"},
      {"null glued to a number", R"([null1])"},
      {"null then a value", R"([null 1])"},
      {"null member without colon", R"({"a" null})"},
      {"null as a key", R"({null:1})"},
      {"mismatched close", R"({"a":null])"},
      {"trailing comma after null", R"([1,null,])"},
      {"trailing comma in object", R"({"a":1,"b":null,})"},
      {"trailing comma after an empty container", "[[[]\t,]]"},
      {"trailing comma after an empty object", R"({"a":{},})"},
      {"leading comma", R"([,null])"},
      {"double comma", R"([1,,null])"},
      {"missing comma", R"([1 2])"},
      {"misspelt true", R"([tru])"},
      {"bad numbers", R"([01,-,1.,.5,1e,+1])"},
      {"number glued to a word", R"([1true])"},
      {"garbage after", "[1]x"},
      {"second document", "[null][1]"},
      {"byte order mark", "\xef\xbb\xbf[1,null]"},
      {"form feed as space", "[1,\x0cnull]"},
      {"html", "<html></html>"},
      {"garbage", "\x01\x02\xff\xfe"},
      {"top-level number", "42"},
      {"top-level null", "null"},
      {"top-level string", "\"s\""},
      {"top-level true", "true"},
      {"empty body", ""},
      {"blank body", " \n "},
      {"duplicate keys", R"({"a":1,"a":2})"},
      {"duplicate key, null last", R"({"a":1,"b":0,"a":null})"},
      {"duplicate key, null first", R"({"a":null,"a":1})"},
      {"duplicate key, both null", R"({"a":null,"a":null})"},
      {"duplicate key, object then null", R"({"a":{"x":null},"a":null})"},
      {"duplicate key spelt with an escape", R"({"a":null,"\u0061":2})"},
      {"duplicate key escaped first", R"({"\u0061":2,"a":null})"},
      {"nested duplicates", R"([{"a":1,"a":null},{"a":null,"b":{"a":1,"a":null}}])"},
      {"empty key", R"({"":null,"":1})"},
      {"depth 1024", nested(1024, "null")},
      {"depth 1025", nested(1025, "null")},
      {"depth 1025 without a null", nested(1025, "1")},
      {"null spelt with an escape", R"({"a":"\u006eull","b":[1,{"c":"nul"}]})"},
      {"depth 1023 object", QByteArray(1023, '[') + R"({"a":null})" + QByteArray(1023, ']')},
      {"deep and unclosed", QByteArray(200000, '[')},
      {"deep objects", QByteArray(3000, '{')},
  };
  for (const Case &c : cases) expect_same_tree(c.text, c.what);

  // Agreement with the old parse would not show an error both share, so these ids are checked by
  // value. 9007199254740993 is 2^53 + 1, which a double cannot hold: passing through one would
  // give ...992.
  QJsonValue ids = net_parse_reply(R"([9007199254740993,9223372036854775807,-9223372036854775808])");
  EXPECT_EQ(ids[0].toInteger(), 9007199254740993LL);
  EXPECT_EQ(ids[1].toInteger(), std::numeric_limits<qint64>::max());
  EXPECT_EQ(ids[2].toInteger(), std::numeric_limits<qint64>::min());
}

// Many nulls and many keys in one object: the key check keeps its bound, and the answer
// is still the old one.
TEST(Json, LargeObjectsWithNulls) {
  // The object runs {"k0":1,"k1":null,"k2":1,...}, so 2500 of its 5000 keys survive. In the array
  // every third element, from the first, is an object with a null of its own and the others are
  // null.
  QByteArray wide = "{", many = "[";
  for (int i = 0; i < 5000; i++) {
    wide += QByteArray(i ? "," : "") + "\"k" + QByteArray::number(i) + "\":" + (i % 2 ? "null" : "1");
    many += QByteArray(i ? "," : "") + (i % 3 ? "null" : "{\"a\":null,\"b\":2}");
  }
  wide += "}";
  many += "]";
  expect_same_tree(wide, "5000 keys, every other null");
  expect_same_tree(many, "5000 elements, most null");
}

// Single-byte changes to well-formed replies: each answer is still the old one.
TEST(Json, MutatedRepliesMatchParseThenStrip) {
  const QByteArray seeds[] = {
      R"({"user":{"id":1,"display_name":"A \"b\"","avatar_url":null},"servers":[{"id":9007199254740993,"channels":[{"id":2,"topic":null,"kind":"TEXT"}],"members":[null,{"id":3,"status_text":null,"is_bot":false}]}],"users":[],"x":-1.5e3})",
      R"([null,{"a":null,"b":[true,false,null,"\ud83d\ude00"],"c":{"d":{"e":null}}},null,"n\u00e9"])",
  };
  // Structure, quotes, the backslash, letters of null, true and false, digits and two bytes that
  // may not stand bare in JSON: changes that are likely to reach the parser's edge cases.
  const char alphabet[] = "{}[],:\"\\nul0-1.eE \xff\x01tfa";
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  QRandomGenerator rng(20261216);
  for (const QByteArray &seed : seeds) {
    expect_same_tree(seed, "seed");
    for (int i = 0; i < 4000; i++) {
      QByteArray t = seed;
      // bounded(3) gives 0 to 2, so one to three edits.
      const int edits = 1 + rng.bounded(3);
      for (int e = 0; e < edits; e++) {
        // The size is read anew for each edit because the one before may have changed it. The
        // upper bound is exclusive, so the position is always an existing byte.
        const int at = rng.bounded((int)t.size());
        // The - 1 leaves out the string's terminating NUL.
        const char b = alphabet[rng.bounded((int)sizeof alphabet - 1)];
        switch (rng.bounded(3)) {
        case 0: t[at] = b; break;
        case 1: t.insert(at, b); break;
        default: t.remove(at, 1); break;
        }
      }
      expect_same_tree(t, t.constData());
      if (HasFailure()) return;  // one mutated input is enough to read
    }
  }
}

// Big texts are parsed in parts on several threads: the tree must be the one parse's, for
// every shape a part boundary can fall in, and whatever a part holds that Qt refuses.
TEST(Json, PartsParseGivesTheOneParseTree) {
  // Both settings are globals, so they are saved here and put back at the end. Leaving the test
  // early, as a failed ASSERT would, skips that and changes how later tests in the process parse.
  const qsizetype bytes = g_json_parts_bytes;
  const int threads = g_json_parts_threads;
  g_json_parts_bytes = 0;  // every text goes through the parts
  g_json_parts_threads = 2;
  // Containers of about 1 KB, so an array of them is cut into its elements.
  auto big = [](int i, const QByteArray &extra = "") {
    // The "t" string holds an escaped quote, brackets and a final escaped backslash. Code that
    // looks for part boundaries by counting brackets without following strings and escapes would
    // cut in the wrong place. The id and the repeated letter differ between neighbours, so parts
    // joined in the wrong order show up.
    return "{\"id\":" + QByteArray::number(i) + ",\"s\":\"" + QByteArray(1100, 'a' + i % 26) +
           "\",\"t\":\"q\\\"]},[{\\\\\",\"n\":null" + extra + "}";
  };
  auto list = [&](int n, const QByteArray &extra = "") {
    QByteArray out = "[";
    for (int i = 0; i < n; i++) out += (i ? "," : "") + big(i, extra);
    return out + "]";
  };
  struct Case {
    const char *what;
    QByteArray text;
    bool in_parts;  // the parts answer (a well-formed object they can take)
  };
  // A false row is not always bad JSON: an escaped, repeated or non-ASCII key is merely left to
  // the one parse, and the tree must still match. The enclosing object adds a level, so the two
  // deep rows stand at 1023 and 1025, either side of 1024.
  const Case cases[] = {
      {"arrays of big objects among scalars",
       "{\"user\":{\"id\":1,\"x\":null},\"servers\":" + list(7) + ",\"n\":-1.5e3,\"b\":true," +
           "\"f\":false,\"id\":9007199254740993,\"s\":\"x\\u00e9\\\"\",\"z\":null,\"users\":" +
           list(3) + ",\"e\":[],\"o\":{},\"small\":[1,2,[3]]}",
       true},
      {"arrays of big arrays", "{\"a\":[[" + big(1) + "],[" + big(2) + "," + big(3) + "]]}", true},
      {"big array with a scalar", "{\"a\":[" + big(1) + ",5," + big(2) + "]}", true},
      {"only scalars", R"({"a":1,"b":"two","c":null,"d":true})", true},
      {"empty object", "{}", true},
      {"one big part", "{\"a\":" + big(1) + "}", true},
      {"top-level array", list(4), false},
      {"repeated key", "{\"a\":" + list(2) + ",\"a\":1}", false},
      {"escaped key", "{\"\\u0061\":" + list(2) + "}", false},
      {"UTF-8 key", "{\"\xc3\xa9\":" + list(2) + "}", false},
      {"invalid UTF-8 key", "{\"\xbf:\":[1],\"e\":" + list(2) + "}", false},
      {"bad number in a part", "{\"a\":" + list(3, ",\"k\":01") + "}", false},
      {"bad UTF-8 in a part", "{\"a\":" + list(3, ",\"k\":\"\xff\"") + "}", false},
      {"bad scalar at the top", "{\"a\":" + list(2) + ",\"b\":tru}", false},
      {"deep part", "{\"a\":" + nested(1022, "1") + "}", true},
      {"too deep part", "{\"a\":" + nested(1024, "1") + "}", false},
      {"truncated", "{\"a\":" + list(3).chopped(3), false},
  };
  for (const Case &c : cases) {
    expect_same_tree(c.text, c.what);
    QByteArray text;
    // Equal trees alone would also pass if every text fell back to the one parse. So the two steps
    // are called directly to see which route answers; the second takes the text the first has
    // already freed of nulls.
    const bool compact = json_text_drop_nulls(c.text, &text);
    EXPECT_EQ(compact && !json_parse_in_parts(text, 2).isUndefined(), c.in_parts) << c.what;
  }
  // Cuts anywhere in a big reply: each answer is still the one parse's.
  const QByteArray seed = "{\"servers\":" + list(4) + ",\"x\":1}";
  QRandomGenerator rng(20261217);
  // The failure check ends the loop instead of returning, so the saved settings below are still
  // put back.
  for (int i = 0; i < 300 && !HasFailure(); i++) {
    QByteArray t = seed;
    const int at = rng.bounded((int)t.size());
    // The string has ten characters, so the bound of 10 leaves out its terminator and must grow
    // with it.
    t[at] = "{}[],:\"\\n0"[rng.bounded(10)];
    expect_same_tree(t, "one byte changed");
  }
  g_json_parts_bytes = bytes;
  g_json_parts_threads = threads;
}

// Each test starts from a reset client and leaves no token behind. The two helpers read the
// request headers as the echo endpoint saw them, walking the members because header names ignore
// case and a lookup by key does not.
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
  // Needed beside header(), which answers an empty string both for a missing header and for one
  // without a value.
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

  // From here on there is a token and a body, so both headers must appear.
  net_set_token("abc123");
  r = test_api("POST", "test/echo", QJsonObject{{"k", "v"}, {"n", 1}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r.body, "Authorization"), "Bearer abc123");
  EXPECT_EQ(header(r.body, "Content-Type"), "application/json");
  EXPECT_EQ(jstr(r.body, "method"), "POST");
  // The echo returns the request body as text inside its own JSON, so it has to be parsed a second
  // time.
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

  // A body that is not JSON leaves the status intact and only the tree undefined.
  r = test_api("GET", "/test/html500");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.isUndefined());

  // An error status does not stop parsing: the server's "error" text still reaches the caller.
  r = test_api("GET", "/api/no-such-endpoint");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(jstr(r.body, "error").isEmpty());
}

TEST_F(Pipeline, UnreachableAndUnparsableUrlsEndWithStatusZero) {
  QTcpServer probe;  // a port that was free a moment ago and is closed now
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // The port must be read before close(), after which the server reports 0.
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

// Replies over NET_PARSE_APART_BYTES are parsed on their own thread; they still end once
// each, on the main thread, with the same tree, mixed with small ones.
TEST_F(Pipeline, LargeRepliesAreParsedApart) {
  // The echo wraps this text in more JSON, so the reply is sure to exceed the threshold.
  const QString big(NET_PARSE_APART_BYTES, 'x');
  int big_done = 0, small_done = 0, wrong = 0;
  for (int i = 0; i < 4; i++) {
    // i is captured by value because the loop has moved on by the time the reply arrives; the
    // counters are shared by reference.
    net_api("POST", "/test/echo", QJsonObject{{"big", big}, {"n", i}},
            [&, i](int status, const QJsonValue &r) {
              QJsonValue sent = net_parse_reply(jstr(r, "body").toUtf8());
              wrong += status != 200 || QThread::currentThread() != qApp->thread() ||
                       jstr(sent, "big") != big || jint(sent, "n", -1) != i;
              big_done++;
            });
    net_api("GET", "/test/nulls", QJsonValue(QJsonValue::Undefined),
            [&](int status, const QJsonValue &r) {
              wrong += status != 200 || r.toObject().contains("a");
              small_done++;
            });
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return big_done == 4 && small_done == 4; }, 20000));
  // The wait above ends as soon as the counts are reached, so a completion that ran twice would go
  // unseen without this extra time.
  QTest::qWait(100);
  EXPECT_EQ(big_done, 4);
  EXPECT_EQ(small_done, 4);
  EXPECT_EQ(wrong, 0);
}

TEST_F(Pipeline, EachCompletionRunsExactlyOnce) {
  int calls = 0;
  for (int i = 0; i < 20; i++)
    net_api("GET", "/test/nulls", QJsonValue(QJsonValue::Undefined),
            [&](int, const QJsonValue &) { calls++; });
  // A request may have no completion at all; it must neither crash nor add to the count.
  net_api("GET", "/test/nulls", QJsonValue(QJsonValue::Undefined), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 20; }, 10000));
  // Time for a repeated completion to arrive and push the count past 20.
  QTest::qWait(200);
  EXPECT_EQ(calls, 20);
}
