#include "json_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_reader.h"

namespace lanternfall::json {
namespace {

const std::string kFail = "<fail>";

// The compact text by way of the value tree, and by way of the document.
std::string viaTree(std::string_view text) {
  std::optional<Value> v = parse(text);
  if (!v) return kFail;
  std::optional<std::string> out = writeCompact(*v);
  return out ? *out : kFail;
}
// The pieces a document hands out, written through a window of `window` bytes.
std::string streamed(const Document& d, size_t window) {
  std::string text;
  EXPECT_TRUE(d.writeCompact(
      [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        text += piece;
        return true;
      },
      window));
  return text;
}
// Written whole, which the smallest window must give piece by piece too.
std::string viaDocument(std::string_view text) {
  std::optional<Document> d = Document::parse(text);
  if (!d) return kFail;
  std::optional<Bytes> out = d->writeCompact();
  if (!out) return kFail;
  EXPECT_EQ(streamed(*d, kSmallestWindow), out->view());
  return std::string(out->view());
}

using e2e::repeat;

TEST(JsonDocumentTest, ReadsAndWritesExactlyAsTheValueTree) {
  const std::string cases[] = {
      // Strings: escapes kept, rewritten or decoded; raw bytes valid, invalid and escaped.
      R"({"a":"\"\\\/\b\f\n\r\t","b":"x\u0041\u00e9\u20AC\u001b\u0000\u007f"})",
      R"(["\ud83d\ude00","\ud800","\udc00x","\ud800\u0041","\ud83d\\ude00","\ud800\ud800\udc00"])",
      R"(["\u003c\u003E\u0026\u002f\u005c\u0022","a<b>c&d","\u2028\u2029"])",
      "[\"\xE2\x80\xA8|\xE2\x80\xA9\",\"\xE2\x80\xA7\",\"\xC3\xA9\xF0\x9F\x98\x80\"]",
      "[\"\xFF\",\"a\x80"
      "b\",\"\xC3\",\"\xE2\x82\",\"\xED\xA0\x80\",\"\xF4\x90\x80\x80\"]",
      "{\"k\xFF\\u0041\":1,\"k\xEF\xBF\xBD"
      "A\":2,\"<&>\":3,\"\\u003c\":4}",
      // Numbers: short integers as they stand, everything else rewritten.
      "[0,-0,1,-1,123456789012345,1234567890123456,9007199254740993,12345678901234567890]",
      "[1.0,1.50,1e2,1E+2,1e-7,0.000001,1e21,1e20,-0.0,2.5e-324,1e-400,-1e-400,0.1e1]",
      "{\"n\":1e400}",
      // Objects: key order, the last of equal keys, nesting, empty containers.
      R"({"b":1,"a":2,"B":3,"_x":4,"a1":5,"":6})",
      R"({"a":1,"a":2,"a":{"x":1,"x":[1,{"y":2,"y":3}]}})",
      R"({"z":{"b":[],"a":{}},"y":[{"d":1,"c":2},[[]],{}]})",
      " \t\r\n{ \"a\" : [ 1 , true , null , \"s\" , { } , [ ] ] } \n",
      // Top-level values other than objects, and failures.
      "\"s\"",
      "7",
      "null",
      "true",
      "[]",
      "",
      " ",
      "{\"a\":1}x",
      "{\"a\":1,}",
      "\"\\x\"",
      "\"a\x01\"",
      "[01]",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : cases) EXPECT_EQ(viaDocument(text), viaTree(text)) << text;

  // Enough members to sort with the long sort, with duplicates spread through them.
  std::string many = "{";
  for (int i = 99; i >= 0; --i)
    many += "\"k" + std::to_string(i % 70) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  EXPECT_EQ(viaDocument(many), viaTree(many));
}

TEST(JsonDocumentTest, ContainersBelowTheTopWrittenFromTheirText) {
  // Below the top, compact lists and objects whose strings and numbers stand as written are
  // copied from the text (with < > & escaped), and objects of such members whose keys are out of
  // order have their members copied in key order; anything else is written node by node.
  const std::string cases[] = {
      R"({"a":[1,"x",true,null,[],{},{"b":[2]}],"b":{"c":"<&>","d":{"e":[-0,1e2]}}})",
      R"({"h":[{"oldStart":1,"oldLines":2,"lines":[" a<b","-\tq"]},{"z":1,"a":"&","z":2}]})",
      R"({"k":{"b\n":1,"a\u0041":2,"a\/":3,"\"q":"\u003c"}})",
      R"({"s":{"b":"\u2028","a":"\ud83d\ude00","c":"\/"},"t":[1.50,"x"]})",
      "{\"u\":{\"b\":\"\xE2\x80\xA8\",\"a\":\"\xFF\"},\"v\":[\"\xC3\xA9\",{\"y\":0,\"x\":"
      "\"\xE2\x80\x94\"}]}",
      R"({"w":[ 1,2],"x":{ "b":1,"a":2},"y":[[],{}, []],"z":{"a":[ ]}})",
      R"({"n":[12345678901234567890,0.1,1E5],"m":{"b":12345678901234567890,"a":1}})",
      R"([{"b":1,"a":2},[{"d":"<","c":">"}]])",
  };
  for (const std::string& text : cases) EXPECT_EQ(viaDocument(text), viaTree(text)) << text;
}

TEST(JsonDocumentTest, EveryFixtureWritesAsTheValueTreeDoes) {
  // Payloads, replies, settings, and every line of the session files and transcripts.
  size_t documents = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FIXTURES_DIR)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".json") && !path.ends_with(".jsonl")) continue;
    const std::string content = e2e::readFile(path);
    std::vector<std::string_view> texts{content};
    if (path.ends_with(".jsonl")) {
      texts.clear();
      for (std::string_view rest = content; !rest.empty();) {
        const size_t nl = rest.find('\n');
        texts.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
    }
    for (std::string_view text : texts) {
      EXPECT_EQ(viaDocument(text), viaTree(text)) << path;
      ++documents;
    }
  }
  EXPECT_GT(documents, 60u);
}

TEST(JsonDocumentTest, MembersSetAreMergedInKeyOrder) {
  std::optional<Document> d = Document::parse(R"({"m":"old","c":[1],"x":{"k":"v"}})");
  ASSERT_TRUE(d && d->isObject());
  d->set("m", Value("new"));          // replaces a member of the text
  d->set("A", Value(1));              // before all
  d->set("z", Value(List{Value()}));  // after all
  d->set("d", Value(true));           // between
  d->set("d", Value(false));          // set twice: the last wins
  EXPECT_EQ(d->writeCompact()->view(),
            R"({"A":1,"c":[1],"d":false,"m":"new","x":{"k":"v"},"z":[null]})");

  std::optional<Document> empty = Document::parse("{}");
  ASSERT_TRUE(empty);
  empty->set("a&b", Value("<\xFF>"));  // set members are written by the value writer's rules
  EXPECT_EQ(empty->writeCompact()->view(), "{\"a\\u0026b\":\"\\u003c\\ufffd\\u003e\"}");

  // Each member set adds a comma to the text. Here the last member written is a short string
  // that the text follows with more than a block, so it is copied as one block right at the end
  // of the buffer.
  const std::string text = R"({"z":"v","a":"aaaaaaaaaaaaaaaaaaaa"})";
  std::optional<Document> many = Document::parse(text);
  ASSERT_TRUE(many);
  for (const char* key : {"b", "c", "d", "e", "f", "g", "h", "i"}) many->set(key, Value(1));
  EXPECT_EQ(
      many->writeCompact()->view(),
      R"({"a":"aaaaaaaaaaaaaaaaaaaa","b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"z":"v"})");

  std::optional<Document> bad = Document::parse("{}");
  bad->set("n", Value(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(bad->writeCompact());
}

TEST(JsonDocumentTest, StringLookupsDecodeAndSeeMembersSet) {
  std::optional<Document> d = Document::parse(
      R"({"s":"a\nb\u00e9\ud83d\ude00","n":5,"z":null,"o":{"s":"x"},"dup":"1","dup":"2",)"
      "\"bad\":\"\xFF\",\"k\\u0065y\":\"escaped key\"}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->string("s"), "a\nb\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(d->string("dup"), "2");
  EXPECT_EQ(d->string("bad"), "\xEF\xBF\xBD");
  EXPECT_EQ(d->string("key"), "escaped key");
  for (const char* key : {"n", "z", "o", "missing", "S"}) EXPECT_FALSE(d->string(key)) << key;
  EXPECT_EQ(stringValue(*d, "n"), "");
  // A view stays valid while other members are looked up and set.
  const std::string_view s = *d->string("s");
  d->set("n", Value("five"));
  d->set("s2", Value(s));
  EXPECT_EQ(d->string("n"), "five");
  EXPECT_EQ(d->string("s2"), s);
  d->set("s", Value(1));
  EXPECT_FALSE(d->string("s"));
}

TEST(JsonDocumentTest, DeepTextsNeedNoStack) {
  const std::string lists = e2e::nestedLists(10000);
  const std::string objects = e2e::nestedObjects(10000);
  std::function<void()> body = [&] {
    for (const std::string& text : {lists, objects}) EXPECT_EQ(viaDocument(text), text);
    EXPECT_EQ(viaDocument("[" + lists + "]"), kFail);
    EXPECT_EQ(viaDocument(repeat("{\"a\":", 1000000)), kFail);
  };
  e2e::onSmallStack(body);
}

TEST(JsonDocumentTest, LargeTextsWithMoreNodesThanReservedOrMappedAtOnce) {
  // Nodes are reserved by the text's size and, for a large text, mapped a stretch at a time: a
  // text of one-byte values needs more than were reserved, over many stretches, and one of long
  // values fewer than a stretch.
  for (size_t count : {size_t{40000}, size_t{300000}}) {
    const std::string list = "[" + repeat("1,", count) + "{\"b\":[0],\"a\":\"<\"}]";
    EXPECT_EQ(viaDocument(list), viaTree(list)) << count;
  }
  // Objects repeating a shape with a key left out fill their spans up to the nodes' last room,
  // wherever that falls.
  for (size_t count = 0; count < 6; ++count) {
    const std::string left =
        "[" + repeat("1,", count) + repeat(R"({"b":1,"a":2,"b":3},)", 40) + R"({"b":4,"a":5}])";
    EXPECT_EQ(viaDocument(left), viaTree(left)) << count;
  }
  const std::string sparse = "{\"a\":\"" + std::string(200000, 'x') + "\",\"b\":[1,2,3]}";
  EXPECT_EQ(viaDocument(sparse), viaTree(sparse));
}

TEST(JsonDocumentTest, EscapesAreReadAtEveryOffset) {
  // Strings are read sixteen bytes at a time, escapes within a block at once; an escape must
  // be read right wherever it stands, also when it straddles two blocks.
  struct Case {
    std::string text;     // between the quotes
    std::string decoded;  // what it reads as
  } cases[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\\\")", "\\\""},
      {R"(\\\\)", "\\\\"},
      {R"(\\\\\")", "\\\\\""},
      {R"(\n\t\r\b\f)", "\n\t\r\b\f"},
      {R"(\/)", "/"},
      {R"(\u0041\u00e9)", "A\xC3\xA9"},
      {R"(\\u0041)", "\\u0041"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(<\\>&\")", "<\\>&\""},
      {"\xC3\xA9\\n\xE2\x82\xAC", "\xC3\xA9\n\xE2\x82\xAC"},
  };
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
      const std::string a(before, 'a');
      const std::string b(after, 'b');
      for (const Case& c : cases) {
        const std::string text = "[\"" + a + c.text + b + "\"]";
        std::optional<Value> tree = parse(text);
        ASSERT_TRUE(tree) << text;
        EXPECT_EQ(tree->asList()[0].asString(), a + c.decoded + b) << text;
        EXPECT_EQ(viaDocument(text), viaTree(text)) << text;
        const std::string member = "{\"k\":\"" + a + c.text + b + "\"}";
        std::optional<Document> d = Document::parse(member);
        ASSERT_TRUE(d) << member;
        EXPECT_EQ(d->string("k"), a + c.decoded + b) << member;
      }
      // Escapes that are none, and an escaped control byte, fail wherever they stand.
      for (const char* bad : {R"(\x)", "\\\x01", R"(\u12G)", R"(\')", "\\\xC3\xA9"}) {
        EXPECT_FALSE(Document::parse("\"" + a + bad + b + "\"")) << before << bad;
      }
    }
  }
}

// Whether every build of the reader (the portable one, SSE2 and, where the processor has it, AVX2)
// builds the same tape from `text` as the portable one that sorts every object's keys afresh, read
// for writing and not, or refuses it alike.
testing::AssertionResult sameTapeInEveryBuild(std::string_view original) {
  // In a buffer of its exact size, so that a byte read past the text's end is caught.
  const auto exact = std::make_unique<char[]>(original.size());
  std::copy(original.begin(), original.end(), exact.get());
  const std::string_view text(exact.get(), original.size());
  for (const bool forWriting : {false, true}) {
    std::vector<std::pair<const char*, std::function<bool(Tape&)>>> builds;
    builds.emplace_back(
        "portable", [&](Tape& t) { return readTapeWith<text::WordBlock>(text, t, forWriting); });
#if defined(LANTERNFALL_SSE2)
    builds.emplace_back(
        "SSE2", [&](Tape& t) { return readTapeWith<text::Sse2Block>(text, t, forWriting); });
#endif
#if defined(LANTERNFALL_AVX2)
    if (text::kAvx2) {
      builds.emplace_back("AVX2", [&](Tape& t) { return readTapeAvx2(text, t, forWriting); });
    }
#endif
    Tape want;
    const bool wantOk = readTapeWith<text::WordBlock>(text, want, forWriting, /*keyShapes=*/false);
    for (const auto& [name, read] : builds) {
      Tape got;
      const bool ok = read(got);
      bool same = ok == wantOk;
      if (same && ok) {
        same = got.nodes.size() == want.nodes.size() && got.growth == want.growth &&
               got.order == want.order && got.numbers == want.numbers;
        for (size_t i = 0; same && i < want.nodes.size(); ++i) {
          const Node& a = want.nodes[i];
          const Node& b = got.nodes[i];
          same = a.at == b.at && a.length == b.length && a.extra == b.extra && a.kind == b.kind &&
                 a.flags == b.flags;
        }
      }
      if (!same) {
        return testing::AssertionFailure() << name << (forWriting ? ", read for writing," : "")
                                           << " differs from the portable reader without shapes";
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(JsonDocumentTest, StringsSharingBlocksListsOfStringsAndRepeatedKeysReadAlike) {
  // Strings starting anywhere in a block of 64 bytes and ending in it or the next, in compact
  // lists of strings below the top (read at once when every string stands as written, else node
  // by node) and as keys; and objects that repeat the keys of the one before them.
  const std::string strings[] = {
      "plain", R"(a\"b)", R"(\\\\)", R"(\t\n)", "<&>", "\xC3\xA9\xE2\x82\xAC", R"(\u0041)", R"(\/)",
      "\xE2\x80\xA8", "\xFF", "", std::string(70, 'x'),
      // Characters cut short, also by the closing quote, where a block's end may fall.
      "\xE2\x82x", "\xC3", "\xE2\x82\xAC\xC3\xA9\xE2\x82\xAC\xC3"};
  std::vector<std::string> texts;
  for (size_t pad : {0, 1, 30, 55, 59, 60, 61, 62, 63, 64, 65, 127}) {
    const std::string p(pad, 'p');
    for (const std::string& s : strings) {
      const std::string q = "\"" + s + "\"";
      texts.push_back("{\"o\":{\"k\":[\"" + p + "\"," + q + "," + q + "," + q + "]}}");
      texts.push_back("{\"k\":[[\"" + p + "\"," + q + "],[" + q + ",1],[" + q + ",[]]]}");
      texts.push_back("{\"k\":[\"" + p + "\", " + q + "],\"j\":[" + q + " ]}");
      texts.push_back("[\"" + p + "\"," + q + "," + q + "]");
      texts.push_back("{\"" + p + "\":" + q + "," + q + ":{" + q + ":[" + q + "]}}");
      texts.push_back("{\"k\":[\"" + p + "\"," + q + "," + q.substr(0, q.size() - 1));
    }
  }
  texts.push_back(
      R"({"h":[{"oldStart":1,"oldLines":2,"newStart":1,"newLines":3,"lines":["a"]},)"
      R"({"oldStart":4,"oldLines":5,"newStart":4,"newLines":6,"lines":["b","<"]},)"
      R"({"oldStart":1,"oldLines":2,"newStart":3,"newLines":4,"newLines":5,"lines":[]},)"
      R"({"oldStart":1,"newStart":2,"oldLines":3},{"oldStart":1,"newStart":2,"oldLines":3}]})");
  const std::string sharedPrefixes =
      R"([{"abcdefgh2":1,"abcdefgh1":2},{"abcdefgh2":3,"abcdefgh1":4},)"
      R"({"abcdefgh2":5,"abcdefgh3":6},{"abcdefgh2":7,"abcdefgh2":8}])";
  texts.push_back(sharedPrefixes);
  texts.push_back(R"({"x":[{"b":1,"\u0061":2},{"b":3,"a":4},{"b":5,"a\u0000":6},{"b":7,"a":8}]})");
  texts.push_back(R"({"x":[{"b":1,"a":2},{"b":3,"a":4,"a":5}],"y":{"b":1,"a":2}})");
  // Objects repeating the keys of the one before byte for byte, up to a point: fewer, more or
  // other keys, a key that sorts after the ones before, a key in a shape that changes while the
  // object is open, keys with escapes or < > &, keys spaced, long keys and keys at the text's end.
  const std::string shapes[] = {
      R"([{"a":1,"c":2,"b":3},{"a":1,"c":2},{"a":1,"c":2,"d":3},{"a":1,"c":2,"b":3,"e":4},)"
      R"({"a":1,"b":2,"c":3},{"a":1,"c":2,"b":3,"b":4},{"c":1,"a":2,"b":3}])",
      R"([{"b":1,"a":2},{"b":{"d":1,"c":2},"a":3},{"b":4,"a":5},{"d":6,"c":7}])",
      R"([{"k\"":1,"<":2,"a":3},{"k\"":4,"<":5,"a":6},{"k\"" :7, "<":8,"a" : 9}])",
      R"([{"c":1,"a":2,"b":3},{"c":4,"a":5,"b":{"y":1,"z":2,"x":3}},{"b":1,"a":2},{"b":3,"ax:y":4}])",
      R"([{"b":1,"a":2,"b":3},{"b":4,"a":5,"b":6},{"b":7,"a":8}])",
      R"([{"a":1,"b":2,"b":3},{"a":4,"b":5,"b":6},{"a":7,"b":8,"b":9}])",
      R"([{"a-key-longer-than-sixteen":1,"a":2},{"a-key-longer-than-sixteen":3,"a":4}])",
      R"([{"m-twelve-ch":1,"b":2},{"a-twelve-ch":1,"b":2},{"m-thirteen-ch":1,"b":2},)"
      R"({"a-thirteen-ch":1,"b":2},{"m-fourteen-chr":1,"b":2},{"a-fourteen-chr":1,"b":2}])",
      R"([{"zz":1,"a":2},{"zz":3,"a":4},{"zz":5,"a")",
      R"([{"zz":1,"a":2},{"zz":3,"a":4},{"zz":5,"a":)",
      R"([{"zz":1,"a":2},{"zz":3,"a":4},{"zz":5,"a":6}])",
      // The last key, sixteen bytes with its quotes and colon, ends the text.
      R"([{"b":1,"abcdefghijklm":2},{"b":3,"abcdefghijklm":4},{"b":5,"abcdefghijklm":)"};
  for (const std::string& text : shapes) texts.push_back(text);
  // Objects that repeat an unordered shape are read on one look at each member: every kind of
  // value that allows it, and what sends an object the long way (values that need reading or
  // hold containers, white space, fewer or more keys, broken grammar), also at the limit of
  // nesting.
  const std::string shaped[] = {
      R"([{"b":1,"a":"x"},{"b":-2,"a":"<y>"},{"b":0,"a":""},{"b":true,"a":null},{"b":false,"a":[]}])",
      R"([{"b":[],"a":["x","<"]},{"b":["y"],"a":["z"]},{"b":[1],"a":[]},{"b":["\u0041"],"a":[]}])",
      R"([{"b":1,"a":2},{"b":1.5,"a":2},{"b":1234567890123456,"a":2},{"b":1e3,"a":2},{"b":01,"a":2}])",
      R"([{"b":1,"a":2},{"b":["<"],"a":1.5},{"b":"&","a":1E2},{"b":">","a":[{}]}])",
      R"([{"b":1,"a":2},{"b":"\u00e9","a":2},{"b":"\/","a":2},{"b":{"c":1},"a":2},{"b":[[]],"a":2}])",
      "[{\"b\":1,\"a\":2},{\"b\":\"\xFF\",\"a\":2},{\"b\":\"\xE2\x80\xA8\",\"a\":\"\xC3\xA9\"}]",
      R"([{"b":1,"a":2},{"b":1, "a":2},{"b" :1,"a":2},{"b":1,"a":2 },{"b":1,"a":2,"c":3},{"b":1}])",
      R"([{"b":1,"a":2},{"b":nul,"a":2}])",
      R"([{"b":1,"a":2},{"b":1;"a":2}])",
      R"([{"b":1,"a":2},{"b":1,"a":2])",
      R"([{"b":1,"a":2},{"b":tru)",
      R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"a"66},"0123456789abcdef"])",
      R"([{"b":1,"abcdefghi":2},{"b":3,"abcdefghi":4},{"b":5,"abcdefghi"66},"0123456789abcdef"])",
      R"([{"c":1,"a-fourteen-chr":2},{"c":3,"a-fourteen-chr":4},{"c":5,"d-fourteen-chr":6}])",
      R"([{"c":1,"a-thirteen-ch":2},{"c":3,"a-thirteen-ch":4},{"c":5,"d-thirteen-ch":6}])",
      R"([{"b":1,"a":2},{"b":1,"a":["x")",
      R"({"x":{"b":1,"a":2},"y":[{"b":3,"a":4}],"z":{"b":"<","a":["&"]}})",
      std::string(9999, '[') + R"({"b":1,"a":2},{"b":2,"a":["y"]})" + std::string(9999, ']'),
      std::string(9998, '[') + R"({"b":1,"a":["x"]},{"b":2,"a":["y"]})" + std::string(9998, ']'),
      std::string(9998, '[') + R"({"b":1,"a":2},{"b":3,"a":4})" + std::string(9998, ']')};
  for (const std::string& text : shaped) texts.push_back(text);
  // Values that are not strings, or not values at all, after strings.
  for (const char* odd : {"x\"", "1\"", "1", "\"a\"\"", "true", "{}"}) {
    texts.push_back(std::string(R"({"o":{"k":["a",)") + odd + R"(,"b"]}})");
  }
  for (const std::string& text : texts) {
    EXPECT_TRUE(sameTapeInEveryBuild(text)) << text;
    EXPECT_EQ(viaDocument(text), viaTree(text)) << text;
  }
  // Key order does not follow the object before when only the keys' first bytes match.
  EXPECT_EQ(viaDocument(sharedPrefixes),
            R"([{"abcdefgh1":2,"abcdefgh2":1},{"abcdefgh1":4,"abcdefgh2":3},)"
            R"({"abcdefgh2":5,"abcdefgh3":6},{"abcdefgh2":8}])");
  EXPECT_EQ(viaDocument(shapes[0]),
            R"([{"a":1,"b":3,"c":2},{"a":1,"c":2},{"a":1,"c":2,"d":3},{"a":1,"b":3,"c":2,"e":4},)"
            R"({"a":1,"b":2,"c":3},{"a":1,"b":4,"c":2},{"a":2,"b":3,"c":1}])");
  EXPECT_EQ(viaDocument(shapes[1]),
            R"([{"a":2,"b":1},{"a":3,"b":{"c":2,"d":1}},{"a":5,"b":4},{"c":7,"d":6}])");
  // Of equal keys the last is written, also where the one left out comes after a key before it.
  EXPECT_EQ(viaDocument(shapes[5]), R"([{"a":1,"b":3},{"a":4,"b":6},{"a":7,"b":9}])");
}

TEST(JsonDocumentTest, LongStringsAreWrittenWholeAcrossPieces) {
  // Long strings are transcoded in pieces; escapes and characters straddling a cut survive.
  for (const std::string& unit :
       {std::string("\\u00e9"), std::string("\\ud83d\\ude00"), std::string("\xF0\x9F\x98\x80"),
        std::string("<"), std::string("\\/"), std::string("\xFF"), std::string("\\n")}) {
    for (size_t prefix : {size_t{16 << 10} - 13, size_t{16 << 10} - 1, size_t{16 << 10}}) {
      const std::string text = "[\"" + std::string(prefix, 'a') + repeat(unit, 3000) + "\"]";
      EXPECT_EQ(viaDocument(text), viaTree(text)) << unit << " " << prefix;
    }
  }
}

TEST(JsonDocumentTest, StreamedThroughASmallWindowInPiecesThatAddUpToTheWholeText) {
  // Long strings as they stand, with < > &, and transcoded; containers written from their text;
  // and members set, each longer than the window, among short nodes.
  const std::string plain = repeat("plain text ", 400);
  const std::string html = repeat("if (a < b && c > d) ", 300);
  const std::string other = repeat("\\u00e9\\/\xFF", 500);
  const std::string text = "{\"p\":\"" + plain + "\",\"h\":\"" + html + "\",\"o\":\"" + other +
                           "\",\"l\":[1,{\"s\":\"" + html + "\"}],\"n\":[1.5,true,null]}";
  std::optional<Document> d = Document::parse(text);
  ASSERT_TRUE(d);
  d->set("a", Value(plain));
  d->set("z", Value(List{Value(html)}));
  const std::string whole(d->writeCompact()->view());
  ASSERT_GT(whole.size(), 10 * kSmallestWindow);
  for (size_t window : {size_t{0}, kSmallestWindow, kSmallestWindow + 7, kStreamWindow}) {
    size_t pieces = 0;
    std::string joined;
    EXPECT_TRUE(d->writeCompact(
        [&](std::string_view piece) {
          ++pieces;
          joined += piece;
          return true;
        },
        window));
    EXPECT_EQ(joined, whole) << window;
    // The escaped strings, at least, pass through the window.
    EXPECT_GE(pieces, 3 * html.size() / std::max(window, kSmallestWindow)) << window;
  }

  // Text escaped on its way fills the window before it goes out (every piece costs the relay a
  // system call and the app a wake-up): each piece but the last is three quarters full at least.
  const std::string markupText = "{\"h\":\"" + html + html + "\"}";
  std::optional<Document> markup = Document::parse(markupText);
  ASSERT_TRUE(markup);
  std::vector<size_t> sizes;
  EXPECT_TRUE(markup->writeCompact(
      [&](std::string_view piece) {
        sizes.push_back(piece.size());
        return true;
      },
      kSmallestWindow));
  ASSERT_GT(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], kSmallestWindow * 3 / 4) << i;

  // A piece refused is the last offered.
  for (size_t refused : {size_t{1}, size_t{3}}) {
    size_t offered = 0;
    EXPECT_FALSE(
        d->writeCompact([&](std::string_view) { return ++offered < refused; }, kSmallestWindow));
    EXPECT_EQ(offered, refused);
  }
  // A member that cannot be written stops it before any piece.
  d->set("inf", Value(std::numeric_limits<double>::infinity()));
  size_t offered = 0;
  EXPECT_FALSE(d->writeCompact([&](std::string_view) { return ++offered, true; }));
  EXPECT_EQ(offered, 0u);
}

}  // namespace
}  // namespace lanternfall::json
