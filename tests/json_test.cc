/*
 * Tests the JSON value tree by pushing text through it and comparing what comes out: text is
 * parsed into a Value, inspected or changed, and written back in compact or indented form. The
 * small helpers at the top turn a refused read or a failed write into one marker string, so tables
 * of cases can list failures beside ordinary results. The block tests near the end send the same
 * text through the forwarding document and through the string readers built for different
 * instruction sets, and require equal answers. The tests share no mutable state, so their order
 * does not matter.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_document.h"
#include "json_scan.h"

namespace lanternfall::json {
namespace {

// Cannot be mistaken for real output: no JSON text begins with <, and the writer escapes < inside
// strings.
const std::string kFail = "<fail>";

// The compact text of what `text` parses to, or kFail.
std::string roundTrip(std::string_view text) {
  // A text the reader refuses and a tree the writer cannot write both come back as kFail, so a
  // table expecting kFail does not say which of the two failed.
  std::optional<Value> v = parse(text);
  if (!v) return kFail;
  std::optional<std::string> out = writeCompact(*v);
  return out ? *out : kFail;
}

// Turns a failed write into kFail instead of dereferencing an empty optional, so it shows up as a
// plain mismatch in the comparison that called it.
std::string compact(const Value& v) {
  std::optional<std::string> out = writeCompact(v);
  return out ? *out : kFail;
}

std::string indented(const Value& v) {
  std::optional<std::string> out = writeIndented(v);
  return out ? *out : kFail;
}

using e2e::nestedLists;
using e2e::nestedObjects;
using e2e::repeat;

// ---- Reading ----

TEST(JsonParseTest, AcceptsExactlyOneRfc8259Value) {
  // The text is a std::string because one case holds a NUL: built with an explicit length of 3, it
  // keeps the NUL as a byte after {}. As a C string it would end before the NUL and read as a
  // valid empty object.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}\n   ", true},
      {" \t\r\n[] \t\r\n", true},
      {"\"x\"", true},
      {"0", true},
      {"-0", true},
      {"-1.5e+3", true},
      {"1E5", true},
      {"1e-5", true},
      {"0.5", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"[1,[2,{}],{\"a\":[]}]", true},
      {"{ \"a\" : 1 , \"b\" : [ 1 , 2 ] }", true},
      {"\"\\u00e9\\u00E9\\uABcd\"", true},
      {"\"\x7f\"", true},
      // Anything around the value.
      {"{\"a\":1}x", false},
      {"{\"a\":1}{\"b\":2}", false},
      {"1 2", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},
      {"\f{}", false},
      {"\v{}", false},
      {"\xC2\xA0{}", false},
      {std::string("{}\0", 3), false},
      {"{} // c", false},
      {"{\"a\":1 /* c */}", false},
      {"// c\n{}", false},
      // Structure.
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,]", false},
      {"{,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{\"a\"}", false},
      {"{1:2}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"['a']", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {"[1", false},
      {"{\"a\":1", false},
      // Literals.
      {"True", false},
      {"NULL", false},
      {"nul", false},
      {"truex", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      // Numbers.
      {"+1", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"1.", false},
      {"1.e5", false},
      {".5", false},
      {"-", false},
      {"--1", false},
      {"1e", false},
      {"1e+", false},
      {"1E-", false},
      {"0x10", false},
      {"1_000", false},
      {"[-]", false},
      // Strings.
      {"\"abc", false},
      {"\"a\x01"
       "b\"",
       false},
      {"\"\x1f\"", false},
      {"\"\n\"", false},
      {"\"\t\"", false},
      {"\"\\x41\"", false},
      {"\"\\'\"", false},
      {"\"\\a\"", false},
      {"\"\\U0041\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\", false},
      {"\"\\u", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
    // The locator refuses exactly what the reader refuses.
    EXPECT_EQ(refusedAt(c.text).has_value(), !c.ok) << c.text;
  }
}

TEST(JsonParseTest, RefusedAtTheFirstByteThatCannotGoOn) {
  const struct {
    std::string text;
    // The offset expected from refusedAt, or npos for a text that must be accepted. A text that
    // ends too early is refused at its length: "[nul" gives 4. In "[01]" the 0 is already a whole
    // number, so the 1 at offset 2 is the fault. "[1e400]" gives 1, the number's start, because
    // its digits are well formed and just its size is wrong.
    size_t at;
  } cases[] = {
      {"", 0},
      {"  ", 2},
      {"{\"model\": }", 10},
      {"{\"a\":1,}", 7},
      {"{\"a\":1 \"b\":2}", 7},
      {"{\"a\" 1}", 5},
      {"{1:2}", 1},
      {"[1,2]]", 5},
      {"[1,2}", 4},
      {"{\"a\":1]", 6},
      {"[tru]", 4},
      {"[nul", 4},
      {"[01]", 2},
      {"[-]", 2},
      {"[1.]", 3},
      {"[1e+]", 4},
      {"[1e400]", 1},
      {"[\"a\tb\"]", 3},
      {"[\"\\x\"]", 3},
      {"[\"\\u12G4\"]", 6},
      {"[\"abc", 5},
      {"{\"a\":1}x", 7},
      {"\xEF\xBB\xBF{}", 0},
      {std::string(10000, '[') + std::string(10000, ']'), std::string::npos},
      {std::string(10001, '['), 10000},
  };
  for (const auto& c : cases) {
    const std::optional<size_t> at = refusedAt(c.text);
    if (c.at == std::string::npos) {
      // The message is cut to 40 bytes because the nesting cases are thousands of brackets long.
      EXPECT_FALSE(at) << c.text.substr(0, 40);
    } else {
      // Compares optionals rather than dereferencing, so a text accepted by mistake is reported as
      // a mismatch instead of reading an empty optional.
      EXPECT_EQ(at, std::optional<size_t>(c.at)) << c.text.substr(0, 40);
    }
  }
}

TEST(JsonParseTest, EmptyContainersArePresentAndEmpty) {
  std::optional<Value> v = parse("{\"o\":{},\"l\":[]}");
  ASSERT_TRUE(v && v->isObject());
  // A null pointer from these lookups means a missing key or another kind, so an empty container
  // has to come back as a non-null pointer. The pointers reach into v, which must outlive them.
  const Object* o = objectOrNone(v->asObject(), "o");
  const List* l = listOrNone(v->asObject(), "l");
  ASSERT_NE(o, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(o->empty());
  EXPECT_TRUE(l->empty());
}

TEST(JsonParseTest, ListsKeepTheirOrderAndLastDuplicateKeyWins) {
  EXPECT_EQ(roundTrip("[3,1,2,\"b\",\"a\"]"), "[3,1,2,\"b\",\"a\"]");
  EXPECT_EQ(roundTrip("{\"a\":1,\"a\":2}"), "{\"a\":2}");
  // The last value wins even when other keys stand between the duplicates: b takes 3 and a takes
  // the object, and the result is then written in key order.
  EXPECT_EQ(roundTrip("{\"b\":1,\"a\":1,\"b\":3,\"a\":{\"x\":1},\"c\":0}"),
            "{\"a\":{\"x\":1},\"b\":3,\"c\":0}");
  // A later duplicate replaces the earlier value whole. The two objects under a are not merged, so
  // no x is left beside y.
  EXPECT_EQ(roundTrip("{\"a\":{\"x\":1,\"x\":null},\"a\":{\"y\":[1,1]}}"), "{\"a\":{\"y\":[1,1]}}");
}

TEST(JsonParseTest, LargeObjectsAreSortedAndKeepTheLastOfEqualKeys) {
  // Keys written in falling order, each twice with the later value kept.
  for (int n : {5, 40, 64, 65, 300}) {
    // The input and the expected text are built side by side: the input in falling key order with
    // duplicates, the expected text in rising order with one member per key.
    std::string text = "{";
    std::string want = "{";
    for (int i = n - 1; i >= 0; --i) {
      // Adding 1000 gives each key four digits, so byte order and number order agree. Without it
      // k10 would sort before k9 and the expected text below would be wrong.
      const std::string key = "\"k" + std::to_string(1000 + i) + "\":";
      // The "old" value comes first and the number second, so a sort that lost the reading order
      // of equal keys would let "old" through. The loop counts down, so i == 0 is the last member
      // and takes no comma.
      text += key + "\"old\"," + key + std::to_string(i) + (i ? "," : "");
    }
    for (int i = 0; i < n; ++i) {
      want += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + (i + 1 < n ? "," : "");
    }
    EXPECT_EQ(roundTrip(text + "}"), want + "}") << n;
  }
}

// The limit counts containers open at once: 10000 is the last depth accepted and 10001 the first
// refused, for lists, objects and mixtures alike.
TEST(JsonParseTest, NestingIsLimitedToTenThousandOpenContainers) {
  EXPECT_TRUE(parse(nestedLists(10000)));
  EXPECT_FALSE(parse(nestedLists(10001)));
  EXPECT_TRUE(parse(nestedObjects(10000)));
  EXPECT_FALSE(parse(nestedObjects(10001)));
  // Alternating kinds, and a scalar at the bottom.
  std::string mixed = repeat("[{\"k\":", 5000) + "1" + repeat("}]", 5000);
  // Each of the 5000 repeats opens a list and an object, which makes exactly 10000 open
  // containers. The 1 at the bottom is a scalar and does not count, so the text still passes,
  // while one more list around it does not.
  EXPECT_TRUE(parse(mixed));
  EXPECT_FALSE(parse("[" + mixed + "]"));
  // Only containers open at one time count: many shallow siblings are fine.
  EXPECT_TRUE(parse("[" + repeat("[[]],", 20000) + "[]]"));
  // Unclosed and very deep inputs fail without exhausting anything.
  EXPECT_FALSE(parse(repeat("[", 10000)));
  EXPECT_FALSE(parse(repeat("[", 1000000)));
  EXPECT_FALSE(parse(repeat("{\"a\":", 1000000)));
  // This depth is within the limit, so the trailing x alone is the reason for the refusal.
  EXPECT_FALSE(parse(nestedLists(9999) + "x"));
}

TEST(JsonParseTest, DeepTreesNeedNoStack) {
  // The body runs as a void lambda, as the ASSERT macros need: a failed one returns from the
  // lambda and skips the rest of the body.
  e2e::onSmallStack([] {
    for (const std::string& text : {nestedLists(10000), nestedObjects(10000)}) {
      std::optional<Value> v = parse(text);
      ASSERT_TRUE(v);
      EXPECT_EQ(compact(*v), text);
      std::string pretty = indented(*v);
      ASSERT_NE(pretty, kFail);
      const bool list = text[0] == '[';
      EXPECT_TRUE(pretty.starts_with(list ? "[\n  [\n    [\n" : "{\n  \"a\": {\n    \"a\": {\n"));
      EXPECT_TRUE(pretty.ends_with(list ? "\n    ]\n  ]\n]" : "\n    }\n  }\n}"));
      // The innermost container is the 10000th and sits as the single entry of the 9999th, so its
      // line is indented by 9999 levels of two spaces. Being empty, it stays on one line as [] or
      // {}.
      const std::string innermost =
          "\n" + std::string(2 * 9999, ' ') + (list ? "[]\n" : "\"a\": {}\n");
      EXPECT_NE(pretty.find(innermost), std::string::npos);
      Value copy = *v;
      EXPECT_TRUE(copy == *v);
      // Overwriting the copy destroys a tree 10000 levels deep on the small stack, which a
      // destructor calling itself once per level might not survive. The original must be untouched
      // by it.
      copy = Value();
      EXPECT_FALSE(copy == *v);
    }
    EXPECT_FALSE(parse(nestedLists(10001)));
    EXPECT_FALSE(parse(nestedObjects(10001)));
    EXPECT_FALSE(parse(nestedLists(10000) + ","));

    // Trees built in code are not bound by the reading limit; one far deeper still copies,
    // compares, writes and goes away without recursion.
    Value deep = List();
    // Points at the innermost container so far. Each container receives a single child and leaf
    // moves on to that child straight away, so no later insertion into the same container can
    // leave the pointer dangling.
    Value* leaf = &deep;
    for (int i = 0; i < 200000; ++i) {
      // Even rounds put an object into a list and odd rounds put a list into an object. Round
      // 199999 is odd, so the tree ends in an empty list, and with the outermost list there are
      // 200001 containers.
      if (i % 2 == 0) {
        leaf->asList().push_back(Object());
        leaf = &leaf->asList().back();
      } else {
        leaf->asObject().set("k", List());
        leaf = leaf->asObject().find("k");
      }
    }
    Value copy = deep;
    EXPECT_TRUE(copy == deep);
    std::optional<std::string> text = writeCompact(copy);
    ASSERT_TRUE(text);
    // 100000 openings of six bytes, the innermost [] of two bytes, and 100000 closings }] of two
    // bytes: 600000 + 2 + 200000 = 800002.
    EXPECT_EQ(text->size(), 100000 * std::strlen("[{\"k\":") + 2 + 100000 * 2);
    Value moved = std::move(copy);
    // The inner Value(...) makes a deep copy of the child before the assignment lets go of the
    // outer list that holds it. The child is the object added in round 0, hence isObject below.
    moved = Value(moved.asList()[0]);  // assigning a member over its own container
    EXPECT_TRUE(moved.isObject());
  });
}

TEST(JsonParseTest, ReadsStringEscapes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00C9\u20ac\u20AC")", "A\xC3\xA9\xC3\x89\xE2\x82\xAC\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // Surrogates that do not pair give U+FFFD, and the next escape is read on its own.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d \ude00")", "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {R"("\ud83d\\ude00")", "\xEF\xBF\xBD\\ude00"},
      // Raw UTF-8 passes; each byte outside a valid sequence gives one U+FFFD.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {"\"a\x80"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98"
       "A\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xE0\x80\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = parse(c.text);
    // Stops here on a refused text or another kind, since asString below needs a string to be
    // there.
    ASSERT_TRUE(v && v->isString()) << c.text;
    EXPECT_EQ(v->asString(), c.want) << c.text;
  }
  // Keys are strings like any other.
  std::optional<Value> v = parse("{\"k\xFF\\u0041\":1}");
  ASSERT_TRUE(v);
  EXPECT_NE(v->asObject().find("k\xEF\xBF\xBD"
                               "A"),
            nullptr);
}

// ---- Numbers ----

TEST(JsonNumberTest, ReadsNearestDoubleAndRejectsOverflow) {
  // A value too large for a double refuses the whole text, while one too small becomes zero and
  // keeps its sign. The number's real size decides, not its exponent alone: 0.0000001e400 is 1e393
  // and refused, 1000e-330 is 1e-327 and becomes 0, and 0.0e99999 is plain zero.
  struct Case {
    std::string text;
    std::string want;  // compact text written back
  } cases[] = {
      {"{\"n\":1e400}", kFail},
      {"[-1e400]", kFail},
      {"1e309", kFail},
      {"1.8e308", kFail},
      {"1" + std::string(400, '0'), kFail},
      {"{\"n\":1e-400}", "{\"n\":0}"},
      {"-1e-400", "-0"},
      {"0." + std::string(400, '0') + "1", "0"},
      {"0.0000001e400", kFail},
      {"1e99999999999999999999", kFail},
      {"1000e-330", "0"},
      {"-0.00001e-320", "-0"},
      {"1e-99999999999999999999", "0"},
      {"0.0e99999", "0"},
      {"{\"n\":-0}", "{\"n\":-0}"},
      {"-0.0", "-0"},
      {"-0e5", "-0"},
      {"0", "0"},
      {"1.0", "1"},
      {"1E2", "100"},
      // Short integers are read eight bytes at a time; what ends them decides.
      {"[12e3,1E2,3.5,42,1234567,12345678,0]", "[12000,100,3.5,42,1234567,12345678,0]"},
      {"[7,12\xBA,1234567]", kFail},
      {"[7,12\xB0,1234567]", kFail},
      {"[7,12\x7F,1234567]", kFail},
      {"[7,12/,1234567]", kFail},
      {"[7,12:,1234567]", kFail},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9e-324", "5e-324"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"0.1", "0.1"},
      {"100000000000000000000", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      // Above 2^53 integers become the nearest double and keep the plain layout below 1e21.
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"999999999999999999999", "1e+21"},
  };
  // The bytes after 12 in the refused lists lie close to the digits: / and : are the neighbours of
  // 0 and 9 in ASCII, and 0xB0 and 0xBA are the codes of 0 and : with the top bit set. A digit
  // test on several bytes at once that ignored that bit or missed a range end by one would let
  // them pass.
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.text), c.want) << c.text;

  std::optional<Value> tiny = parse("-1e-400");
  ASSERT_TRUE(tiny && tiny->isNumber());
  // Zero and minus zero compare equal, so this shows the value alone; the sign needs the signbit
  // check that follows.
  EXPECT_EQ(tiny->asNumber(), 0);
  EXPECT_TRUE(std::signbit(tiny->asNumber()));
  std::optional<Value> n = parse("1");
  ASSERT_TRUE(n && n->isNumber());  // every number is a double
}

TEST(JsonNumberTest, WritesShortestDigitsInTheLayoutOfTheirMagnitude) {
  // Numbers are written without an exponent from 0.000001 up to just below 1e21, and with one
  // outside that range: 1e-7 and 1e+21 are the first on each side. A positive exponent carries a
  // plus sign. Large integers show their shortest digits padded with zeros, so 2^62, which is
  // 4611686018427387904, is written 4611686018427388000.
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0 / 3, "33.333333333333336"},
      {123456.789, "123456.789"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {3e-7, "3e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.23e-18, "1.23e-18"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},  // 4e-324 reads back too; the nearer string wins
      {1e20, "100000000000000000000"},
      {123e18, "123000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {static_cast<double>(int64_t{1} << 62), "4611686018427388000"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(Value(c.value)), c.want) << c.want;

  // Integers the program stores itself.
  EXPECT_EQ(compact(Value(12345)), "12345");
  EXPECT_EQ(compact(Value(-7)), "-7");
  EXPECT_EQ(compact(Value(int64_t{4194304})), "4194304");
}

TEST(JsonNumberTest, EveryFiniteDoubleReadsBackExactly) {
  // The seed is fixed and the standard defines this generator's output, so each run tests the same
  // numbers and a failure can be repeated.
  std::mt19937_64 random(20260311);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns rather than random values: they spread over all exponents, including
    // very small and very large ones, where shortest digits are hardest to get right.
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Patterns that are infinite or not a number are skipped because the writer refuses them; the
    // next test covers that.
    if (!std::isfinite(d)) continue;
    std::string text = compact(Value(d));
    std::optional<Value> back = parse(text);
    ASSERT_TRUE(back && back->isNumber()) << text;
    uint64_t backBits;
    const double got = back->asNumber();
    std::memcpy(&backBits, &got, sizeof got);
    // Compares bits instead of values, so that a lost minus sign on zero or a result one step off
    // would be seen.
    EXPECT_EQ(backBits, bits) << text;
  }
}

TEST(JsonNumberTest, NonFiniteNumbersMakeWritingFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double d : {inf, -inf, nan}) {
    EXPECT_FALSE(writeCompact(Value(d)));
    EXPECT_FALSE(writeIndented(Value(d)));
    Object o;
    // A bad number inside a list inside an object must make the whole write fail; the caller gets
    // no text cut off at that point.
    o.set("a", List{Value(1), Value(d)});
    EXPECT_FALSE(writeCompact(Value(o)));
    EXPECT_FALSE(writeIndented(Value(o)));
  }
}

// ---- Writing ----

TEST(JsonWriteTest, EscapesStringsByteByByte) {
  struct Case {
    std::string in;
    std::string want;  // without the quotation marks
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x1b\x1f\x0b", R"(\u0001\u001b\u001f\u000b)"},
      {"a&b<c>d", R"(a\u0026b\u003cc\u003ed)"},
      {"/ \x7f ~", "/ \x7f ~"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours pass
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      // Bytes from outside (environment, link targets) that are not UTF-8.
      {"\xFF", R"(\ufffd)"},
      {"a\x80", R"(a\ufffd)"},
      {"\xC3", R"(\ufffd)"},
      {"\xC3"
       "A",
       R"(\ufffdA)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xC0\x80", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xF0\x9F\x98\xC3\xA9", "\\ufffd\\ufffd\\ufffd\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(Value(c.in)), "\"" + c.want + "\"") << c.want;
    // Keys get the same treatment, in both forms.
    Object o;
    o.set(c.in, Value(1));
    EXPECT_EQ(compact(Value(o)), "{\"" + c.want + "\":1}") << c.want;
    EXPECT_EQ(indented(Value(o)), "{\n  \"" + c.want + "\": 1\n}") << c.want;
  }
}

TEST(JsonWriteTest, SpecialBytesAreFoundAtEveryOffset) {
  // Strings are scanned several bytes at a time; a special byte must be seen wherever it stands.
  struct Special {
    std::string raw;
    std::string written;
    std::string readBack;  // what the written text reads as
  } specials[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"\n", "\\n", "\n"},
      {"\x1f", "\\u001f", "\x1f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8"},
      {"\xFF", "\\ufffd", "\xEF\xBF\xBD"},
  };
  // The lengths before move the special byte through 40 positions, and those after decide whether
  // it ends the string, or has a short or a longer run behind it. A scan that handled whole blocks
  // and leftover bytes differently would differ at some of these.
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after : {size_t{0}, size_t{7}, size_t{23}}) {
      const std::string a(before, 'a');
      const std::string b(after, 'b');
      for (const Special& sp : specials) {
        const std::string text = "\"" + a + sp.written + b + "\"";
        EXPECT_EQ(compact(Value(a + sp.raw + b)), text) << before << " " << sp.written;
        std::optional<Value> back = parse(text);
        ASSERT_TRUE(back && back->isString()) << text;
        EXPECT_EQ(back->asString(), a + sp.readBack + b) << text;
      }
      // Raw bytes in the text being read.
      std::optional<Value> raw = parse("\"" + a + "\xC3\xA9\xFF" + b + "\"");
      ASSERT_TRUE(raw && raw->isString());
      EXPECT_EQ(raw->asString(), a + "\xC3\xA9\xEF\xBF\xBD" + b);
      // A raw control byte must be refused at each offset, and so must a string whose closing
      // quote is missing, where the scan has to stop at the end of the text.
      EXPECT_FALSE(parse("\"" + a + "\x01" + b + "\""));
      EXPECT_FALSE(parse("\"" + a + b));
    }
  }
}

TEST(JsonWriteTest, LongStringsAreEscapedThePiecesNeverCuttingACharacter) {
  // Long strings are escaped in pieces of 16 KiB; characters straddling a cut must survive.
  const std::string chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // The range moves the cut at 16384 bytes through the characters. With prefix 16382 and the
  // three-byte euro sign, two of its bytes fall before the cut and one after it, so cutting there
  // would turn a valid character into invalid bytes.
  for (size_t prefix = (16 << 10) - 5; prefix <= (16 << 10) + 1; ++prefix) {
    for (const std::string& c : chars) {
      const std::string s = std::string(prefix, 'a') + c + c + "&";
      // The last byte of s is the &, dropped here and put back as its escape. It also shows that
      // escaping goes on correctly after the cut.
      EXPECT_EQ(*writeCompact(Value(s)), "\"" + s.substr(0, s.size() - 1) + "\\u0026\"") << prefix;
    }
  }
  // Bytes that are no UTF-8 stay one \ufffd each, also in a run longer than a piece.
  std::string invalid = std::string((16 << 10) - 1, 'a') + "\xF0\x9F\x98" + "b";
  // 0xF0 is byte 16383, the last of the first piece, and the two bytes after it fall into the next
  // one. The sequence lacks its fourth byte, so each of the three is replaced separately.
  EXPECT_EQ(*writeCompact(Value(invalid)),
            "\"" + std::string((16 << 10) - 1, 'a') + "\\ufffd\\ufffd\\ufffdb\"");
  // The run is longer than two pieces and holds no byte that could start a character, so looking
  // back from a cut for such a start finds none. The whole character after the run must still come
  // out intact.
  std::string run = "a" + std::string(40000, '\x80') + "\xC3\xA9";
  std::string want = "\"a";
  for (int i = 0; i < 40000; ++i) want += "\\ufffd";
  EXPECT_EQ(*writeCompact(Value(run)), want + "\xC3\xA9\"");
}

TEST(JsonWriteTest, ObjectsAreWrittenInByteOrderOfTheirKeys) {
  Object o;
  for (const char* key : {"b", "a", "B", "_x", "a1"}) o.set(key, Value(true));
  // Plain byte values decide: B is 0x42, _ is 0x5F and a is 0x61, so capitals come first and the
  // underscore falls between the cases. A key that is the start of another, such as a and a1, goes
  // first.
  EXPECT_EQ(compact(Value(o)), R"({"B":true,"_x":true,"a":true,"a1":true,"b":true})");

  // Unsigned byte order: non-ASCII keys after ASCII ones, prefixes first, empty key first.
  EXPECT_EQ(roundTrip("{\"\xC3\xA9\":1,\"z\":2,\"\x7f\":3,\"\":4,\"zz\":5,\"Z\":6}"),
            "{\"\":4,\"Z\":6,\"z\":2,\"zz\":5,\"\x7f\":3,\"\xC3\xA9\":1}");
  // Read order and insertion order have no effect.
  EXPECT_EQ(roundTrip(R"({"b":1,"a":2})"), roundTrip(R"({"a":2,"b":1})"));
}

TEST(JsonWriteTest, CompactFormHasNothingBetweenTokens) {
  const std::string text =
      " { \"l\" : [ 1 , true , null , \"s\" , { } , [ ] ] , \"o\" : { \"k\" : -2.5 } } \n";
  EXPECT_EQ(roundTrip(text), R"({"l":[1,true,null,"s",{},[]],"o":{"k":-2.5}})");
}

TEST(JsonWriteTest, IndentedFormLaysTheCompactTextOnLines) {
  // Each level adds two spaces, an empty container stays on its line at whatever depth, and no
  // newline follows the last token. A top-level scalar looks the same as in the compact form.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"hooks":{"Stop":[]}})", "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}"},
      {R"({"k":[1,{}]})", "{\n  \"k\": [\n    1,\n    {}\n  ]\n}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"s\"", "\"s\""},
      {"7", "7"},
      {"[[],[1],{\"a\":null,\"b\":\"x y\"}]",
       "[\n  [],\n  [\n    1\n  ],\n  {\n    \"a\": null,\n    \"b\": \"x y\"\n  }\n]"},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(indented(*v), c.want) << c.text;
  }
}

TEST(JsonWriteTest, SettingsFileComesBackCanonical) {
  const std::string settings = R"({
  "theme": "dark",
  "hooks": {
    "Stop": [ { "hooks": [ { "type": "command", "command": "a && b > \u002Ftmp\u002flog" } ] } ]
  },
  "env": { "Z": "\u00e9\u0041", "A": "<x>" }
})";
  std::optional<Value> v = parse(settings);
  ASSERT_TRUE(v);
  EXPECT_EQ(indented(*v),
            "{\n"
            "  \"env\": {\n"
            "    \"A\": \"\\u003cx\\u003e\",\n"
            "    \"Z\": \"\xC3\xA9"
            "A\"\n"
            "  },\n"
            "  \"hooks\": {\n"
            "    \"Stop\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"a \\u0026\\u0026 b \\u003e /tmp/log\",\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"theme\": \"dark\"\n"
            "}");
}

TEST(JsonWriteTest, FixturesRoundTripStably) {
  const char* files[] = {
      "claude/PermissionRequest.json",
      "claude/statusline-input.json",
      "codex/PermissionRequest.json",
      "cursor/beforeShellExecution.json",
      "codex/codex-home/session_index.jsonl",
      ("codex/codex-home/sessions/2026/11/03/"
       "rollout-2026-11-03T09-14-27-019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b.jsonl"),
  };
  for (const char* file : files) {
    const std::string content = e2e::fixture(file);
    // Views into content, one for each JSON text, so content has to live until they have been
    // checked.
    std::vector<std::string_view> docs;
    if (std::string_view(file).ends_with(".jsonl")) {
      std::string_view rest = content;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Blank lines are left out because an empty text is not JSON and would be refused below.
        if (!line.empty()) docs.push_back(line);
        // When no newline is left, find gives npos, the line above took everything that remained,
        // and the empty view ends the loop.
        rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      }
    } else {
      docs.push_back(content);
    }
    for (std::string_view doc : docs) {
      std::optional<Value> v = parseAsObject(doc);
      // parseAsObject accepts null as well, so having a value is not enough; the isObject check
      // makes sure a fixture really holds an object.
      ASSERT_TRUE(v && v->isObject()) << file;
      for (auto write : {writeCompact, writeIndented}) {
        std::optional<std::string> once = write(*v);
        ASSERT_TRUE(once) << file;
        std::optional<Value> back = parse(*once);
        ASSERT_TRUE(back) << file;
        // Two separate demands for both forms: reading the written text gives an equal tree, and
        // writing that tree again gives the same bytes. The first guards against lost data, the
        // second against output that drifts with each pass.
        EXPECT_TRUE(*back == *v) << file;
        EXPECT_EQ(write(*back), once) << file;
      }
    }
  }
}

// ---- Strings a block at a time ----

// The compact text of `text` by way of the forwarding document (vector scans, spans), or kFail.
std::string viaDocument(std::string_view text) {
  std::optional<Document> d = Document::parse(text);
  if (!d) return kFail;
  std::optional<Bytes> out = d->writeCompact();
  return out ? std::string(out->view()) : kFail;
}

// Where each build of the string reader finds the end of the string after `text`'s first byte (a
// quote), with what it found; every build must agree with the portable one.
struct StringRead {
  // Offset of the closing quote counted from the opening one, so a string of n bytes between its
  // quotes gives n + 1.
  ptrdiff_t end;  // -1: failed
  uint8_t flags;
  // Both are copied from the reader's facts. html counts the bytes < > and &, so "<m>" gives 2.
  size_t html, growth;
  bool operator==(const StringRead&) const = default;
};
// Returns one entry for each reader that was compiled in and can run here, with the portable one
// first; callers use entry 0 as the reference. The argument must begin with its opening quote,
// because reading starts one byte after it.
std::vector<StringRead> everyBuild(const std::string& quoted) {
  namespace t = text;
  const auto* begin = reinterpret_cast<const unsigned char*>(quoted.data());
  const auto* end = begin + quoted.size();
  std::vector<StringRead> reads;
  auto note = [&](const unsigned char* close, const t::StringFacts& f) {
    // A null result means the read failed. What the facts hold by then is ignored and zeros are
    // recorded, so failed reads compare equal even if the builds gave up at different points.
    reads.push_back(close == nullptr ? StringRead{-1, 0, 0, 0}
                                     : StringRead{close - begin, f.flags, f.html, f.growth});
  };
  t::StringFacts facts;
  note(t::readString<t::WordBlock>(begin, begin + 1, end, facts), facts);
#if defined(LANTERNFALL_SSE2)
  // Cleared so that nothing the previous build found is left in the facts of the next one, where
  // it could hide a difference or create one.
  facts = {};
  note(t::readString<t::Sse2Block>(begin, begin + 1, end, facts), facts);
#endif
#if defined(LANTERNFALL_AVX2)
  // Compiling the AVX2 reader in does not mean the processor can run it, so it is called just when
  // this check at run time allows it.
  if (t::kAvx2) {
    facts = {};
    note(t::readStringAvx2(begin, begin + 1, end, facts), facts);
  }
#endif
  return reads;
}

TEST(JsonBlockTest, FirstLookAtAStringStopsWhereTheWriterWould) {
  // The portable reader's first look at a string (8 bytes) must stop at the first byte that a
  // written string needs a look at, and at nothing else.
  namespace t = text;
  // The length is given because the sixth byte is a NUL, at which a plain literal would end.
  const std::string stops = std::string("\"\\<>&\x00\x1F\x80\xC3\xFF", 10);
  // Several of these lie right beside a stop, to catch a comparison that is off by one: ! before
  // the quote, = between < and >, [ and ] around the backslash, ' after &, the space after 0x1F,
  // and 0x7F before 0x80.
  const std::string plain = "a~ /=?!'{}[]\x7F";
  for (size_t at = 0; at <= 32; ++at) {
    // The first plain byte, a, is tried as well, as a case in which nothing should stop the look.
    // At position 32 no byte is placed at all.
    for (const char stop : stops + plain.substr(0, 1)) {
      std::string bytes(40, 'x');
      if (at < 32) bytes[at] = stop;
      // Fills the places before the stop with the plain bytes, which must not end the look early.
      // The bound i < at keeps the stop itself from being overwritten.
      for (size_t i = 0; i < at && i < plain.size(); ++i) bytes[i] = plain[i];
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      const bool stopsThere = at < 32 && stops.find(stop) != std::string::npos;
      // With nothing found, firstStop answers with the number of bytes it looked at. For a look of
      // 8 bytes, a stop at 3 gives 3, while a stop at 8 or beyond gives 8.
      auto want = [&](size_t peek) { return stopsThere && at < peek ? at : peek; };
      EXPECT_EQ(t::WordBlock::firstStop(p), want(t::WordBlock::kPeek)) << at << ' ' << +stop;
    }
  }
}

TEST(JsonBlockTest, PiecesStraddlingBlocksReadAndWriteAlike) {
  // Strings are read in blocks of 8, 32 or 64 bytes and written in blocks of 64; whatever stands
  // across a block's end must be read and written as anywhere else, by every build alike.
  struct Piece {
    std::string text;     // as it stands between the quotes
    std::string decoded;  // what it reads as
  } pieces[] = {
      {R"(\")", "\""},
      {R"(\\\")", "\\\""},
      {R"(\\\\)", "\\\\"},
      {R"(\n\t)", "\n\t"},
      {R"(\/)", "/"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x80\x94", "\xE2\x82\xAC\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xE5\x80\xA8", "\xE5\x80\xA8"},                            // ends as U+2028 does
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // cut short
      {"\xE2\x82x\x80", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD"},  // and a stray byte
      {"\xF0\x9F\x98!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      // A byte that would continue the cut character before it, had it not been cut.
      {"\xE2x\x80", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\xF0\x9Fx\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\x80", "\xEF\xBF\xBD"},                                  // a stray byte alone
      {"<&>", "<&>"},
  };
  // The lengths gather just below, at and just above multiples such as 8, 16, 32, 64 and 128. The
  // values a few bytes under a multiple matter because the opening bracket and quote shift the
  // string, and because a piece of several bytes must be split at different places.
  const size_t befores[] = {0,  1,  5,  6,  7,  8,  14, 15, 16,  29,  30,  31,
                            32, 33, 60, 61, 62, 63, 64, 65, 125, 126, 127, 128};
  // Before the piece, ASCII or characters of two and three bytes (padded with ASCII to the
  // length): the checks of characters look back at the bytes before a block.
  const std::string fillers[] = {"a", "\xC3\xA9", "\xE8\xAA\x9E"};
  for (const Piece& piece : pieces) {
    for (const std::string& filler : fillers) {
      for (size_t before : befores) {
        for (size_t after : {size_t{0}, size_t{2}, size_t{70}}) {
          // The fillers of two and three bytes run with one length after the piece, and ASCII with
          // all three. That makes 24 * 3 + 24 * 2 = 120 texts for each piece instead of 216.
          if (filler != "a" && after != 2) continue;
          std::string lead;
          while (lead.size() + filler.size() <= before) lead += filler;
          // Brings lead to exactly the wanted length without cutting a filler character. For
          // length 8 and a filler of three bytes, two characters take 6 bytes and two letters a
          // fill the rest.
          lead.append(before - lead.size(), 'a');
          const std::string body = lead + piece.text + std::string(after, 'b');
          const std::string text = "[\"" + body + "\"]";
          std::optional<Value> tree = parse(text);
          ASSERT_TRUE(tree) << text;
          EXPECT_EQ(tree->asList()[0].asString(), lead + piece.decoded + std::string(after, 'b'))
              << text;
          EXPECT_EQ(viaDocument(text), *writeCompact(*tree)) << text;
          const std::vector<StringRead> reads = everyBuild("\"" + body + "\"");
          // Agreement between builds alone would also hold if they all failed, so the next check
          // pins the first result to the place of the closing quote.
          for (const StringRead& read : reads) EXPECT_EQ(read, reads[0]) << text;
          EXPECT_EQ(reads[0].end, static_cast<ptrdiff_t>(body.size() + 1)) << text;
        }
      }
    }
  }
}

TEST(JsonBlockTest, Utf8AtTheEdgesOfItsRanges) {
  // The shortest and longest sequence of each length, and the bytes just past them, which become
  // one U+FFFD each; in a string, at its end, and cut off by the end of the text.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xC0\x80", false},
      {"\xFF", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    std::string replaced;
    // One replacement for each byte, not for each sequence: the four bytes F4 90 80 80, just past
    // U+10FFFF, become four U+FFFD.
    for (size_t i = 0; i < c.bytes.size(); ++i) replaced += "\xEF\xBF\xBD";
    const std::string want = c.valid ? c.bytes : replaced;
    for (size_t before : {size_t{0}, size_t{30}, size_t{62}, size_t{63}}) {
      const std::string a(before, 'a');
      // The sequence is followed once by an ordinary letter and once directly by the closing
      // quote, which must not be swallowed as if it were the rest of a character.
      for (const std::string& text : {"[\"" + a + c.bytes + "z\"]", "[\"" + a + c.bytes + "\"]"}) {
        std::optional<Value> tree = parse(text);
        ASSERT_TRUE(tree) << text;
        const std::string& got = tree->asList()[0].asString();
        EXPECT_EQ(got, a + want + (text.ends_with("z\"]") ? "z" : "")) << text;
        EXPECT_EQ(viaDocument(text), *writeCompact(*tree)) << text;
      }
      // Right at the end of the text, with no closing quote: every build fails alike.
      const std::string cut = "\"" + a + c.bytes;
      // Without a closing quote even a valid sequence makes the text fail, and a lead byte at the
      // very end must not send a reader past the last byte.
      EXPECT_FALSE(parse(cut)) << cut;
      for (const StringRead& read : everyBuild(cut)) EXPECT_EQ(read.end, -1) << cut;
    }
  }
}

TEST(JsonBlockTest, MarkupAsTheFirstAndLastByteOfAString) {
  // Length 0 makes < and > adjacent. Lengths up to 130 move the last byte across the ends of two
  // blocks of 64, so the count and the escape are tested at each position in between.
  for (size_t length = 0; length <= 130; ++length) {
    const std::string inner(length, 'm');
    const std::string text = "{\"k\":\"<" + inner + ">\",\"l\":[\"&" + inner + "&\"]}";
    const std::string want =
        "{\"k\":\"\\u003c" + inner + "\\u003e\",\"l\":[\"\\u0026" + inner + "\\u0026\"]}";
    EXPECT_EQ(viaDocument(text), want) << length;
    EXPECT_EQ(roundTrip(text), want) << length;
    const std::vector<StringRead> reads = everyBuild("\"<" + inner + ">\"");
    for (const StringRead& read : reads) {
      EXPECT_EQ(read, reads[0]) << length;
      // Checked against the fixed number too, since builds that agreed on a wrong count would pass
      // the comparison above.
      EXPECT_EQ(read.html, 2u) << length;
    }
  }
}

// ---- Values ----

TEST(JsonValueTest, CopiesAreDeepAndAssignmentSurvivesAliasing) {
  std::optional<Value> v = parse(R"({"a":[1,{"b":"c"}],"d":null})");
  ASSERT_TRUE(v);
  Value copy = *v;
  EXPECT_TRUE(copy == *v);
  // Changes a member three levels down in the copy. If any level were shared with the source, the
  // change would show up in *v, which the following lines rule out.
  copy.asObject().find("a")->asList()[1].asObject().set("b", Value("changed"));
  EXPECT_FALSE(copy == *v);
  EXPECT_EQ(compact(*v), R"({"a":[1,{"b":"c"}],"d":null})");

  // Assigning a member of a value to the value itself, by copy and by move.
  Value self = *v;
  // The source lies inside the value being overwritten, so its content must be secured before the
  // old tree is destroyed. The move two lines below has the same hazard, with the source emptied
  // as well.
  self = *self.asObject().find("a");
  EXPECT_EQ(compact(self), R"([1,{"b":"c"}])");
  self = std::move(self.asList()[1]);
  EXPECT_EQ(compact(self), R"({"b":"c"})");
  Value& alias = self;
  // Moving a value onto itself must leave it unchanged, which is more than the standard library
  // promises for its own containers.
  self = std::move(alias);
  EXPECT_EQ(compact(self), R"({"b":"c"})");

  // Kinds differ even where C++ would convert.
  EXPECT_FALSE(Value(1) == Value(true));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_FALSE(Value(List()) == Value(Object()));
  EXPECT_FALSE(Value() == Value(false));
}

TEST(JsonValueTest, ObjectSetFindErase) {
  Object o;
  o.set("b", Value(1));
  o.set("a", Value(2));
  // Setting a key that is already there replaces its value and adds no second member, so the size
  // stays 2.
  o.set("b", Value(3));
  EXPECT_EQ(o.size(), 2u);
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("b")->asNumber(), 3);
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_TRUE(o.erase("a"));
  // erase reports whether the key was there, so removing it a second time gives false and is no
  // error.
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(compact(Value(o)), R"({"b":3})");
}

TEST(JsonLookupTest, TypedLookupsNeverConvert) {
  std::optional<Value> v =
      parse(R"({"s":"x","e":"","n":1,"d":"12","z":null,"b":true,"l":[1],"o":{"k":1}})");
  ASSERT_TRUE(v);
  const Object& o = v->asObject();
  EXPECT_EQ(stringValue(o, "s"), "x");
  EXPECT_EQ(stringValue(o, "d"), "12");
  // The key e does hold a string, an empty one. stringValue gives the same answer for it as for a
  // missing key or another kind, so a caller that must tell these apart has to use find.
  for (const char* key : {"e", "n", "z", "b", "l", "o", "missing"}) {
    EXPECT_EQ(stringValue(o, key), "") << key;
  }
  EXPECT_NE(objectOrNone(o, "o"), nullptr);
  EXPECT_NE(listOrNone(o, "l"), nullptr);
  for (const char* key : {"s", "n", "z", "b", "l", "missing"}) {
    EXPECT_EQ(objectOrNone(o, key), nullptr) << key;
  }
  for (const char* key : {"s", "n", "z", "b", "o", "missing"}) {
    EXPECT_EQ(listOrNone(o, key), nullptr) << key;
  }
  // Absent and null are different.
  EXPECT_EQ(o.find("missing"), nullptr);
  // A member that is null is found and gives a non-null pointer to a null Value, whereas an absent
  // key gives a null pointer.
  ASSERT_NE(o.find("z"), nullptr);
  EXPECT_TRUE(o.find("z")->isNull());
}

TEST(JsonParseAsObjectTest, TakesAnObjectOrNullOnly) {
  struct Case {
    std::string text;
    // A text of null is accepted and stays a null Value rather than turning into an empty object,
    // so callers have to check isObject before using it as one. Other kinds are refused although
    // they are valid JSON.
    std::string want;  // kFail, "null" or the compact object
  } cases[] = {
      {"{\"a\":1}", "{\"a\":1}"}, {" {} ", "{}"},   {"null", "null"},
      {" null\n", "null"},        {"[1,2]", kFail}, {"[]", kFail},
      {"\"x\"", kFail},           {"1", kFail},     {"true", kFail},
      {"false", kFail},           {"{} x", kFail},  {"", kFail},
      {"{\"a\":1,}", kFail},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = parseAsObject(c.text);
    EXPECT_EQ(v ? compact(*v) : kFail, c.want) << c.text;
  }
}

// ---- Text ----

TEST(JsonTrimSpaceTest, TrimsUnicodeWhiteSpaceFromBothEnds) {
  // Whole characters are trimmed, never single bytes. U+3000 is E3 80 80, so a trailing E3 80
  // without its last byte stays, and so do stray bytes 80 80 with no lead byte. A lone A0 is not
  // U+00A0, which is C2 A0 in UTF-8. Space between words is kept.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" Fix all ", "Fix all"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"a  b", "a  b"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},                          // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},                          // U+200A, U+2028
      {"\xE2\x80\xA9x\xE2\x80\xAF", "x"},                          // U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},                          // U+205F, U+3000
      {"\xE3\x80\x80\xC2\xA0 \xE2\x80\x83", ""},                   // nothing but spaces
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor U+FEFF
      {"\xC2\xA1x\xC2\xA1", "\xC2\xA1x\xC2\xA1"},
      {"x\xE3\x80", "x\xE3\x80"},          // a cut-off U+3000
      {"\x80\x80x\xA0", "\x80\x80x\xA0"},  // stray continuation bytes
      {"x\x80\x80", "x\x80\x80"},
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lanternfall::json
