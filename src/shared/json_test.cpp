/*
 * Checks the JSON reader and writer in two ways: against tables of fixed texts, trees and
 * failures, and against Python's json module run as a child process. Trees are compared by
 * tree_mismatch, which is stricter than plain equality, and texts byte for byte. Two random
 * generators feed the Python tests: TreeMaker builds values that go writer first, TextMaker builds
 * JSON texts, sound and broken, that go reader first. Texts sent to Python travel as one line of
 * hex each, and the answers are matched to them by line number, so a test checks the number of
 * answers before it indexes them.
 */
#include "shared/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "testing/testing.hpp"

namespace ferrowyn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// std::nan is an ordinary library call and not a constant expression, so this one is const where
// kInf is constexpr.
const double kNaN = std::nan("");

// Empty when a and b are the same tree: same kinds (3 is not 3.0), same bits for floats (-0.0 is
// not 0.0; any NaN matches NaN), same key order. Else where they differ.
std::string tree_mismatch(const Value& a, const Value& b, const std::string& path = "$") {
  // Settled before the switch, so that the as_double, as_list and as_map calls below are made on
  // two values of the same kind.
  if (a.kind() != b.kind()) {
    return path + ": " + std::string(a.kind_name()) + " " + a.to_text() + " vs " +
           std::string(b.kind_name()) + " " + b.to_text();
  }
  switch (a.kind()) {
    case Value::Kind::kFloat: {
      double x = a.as_double();
      double y = b.as_double();
      // NaNs are matched before the bits are looked at: the text form is just NaN, so a sign or
      // payload from a random bit pattern cannot survive a round trip.
      if (std::isnan(x) && std::isnan(y)) return "";
      // Comparing bytes tells -0.0, which has the sign bit set, from 0.0, which has no bit set;
      // the == operator would call them equal.
      if (std::memcmp(&x, &y, sizeof x) != 0)
        return path + ": " + a.to_text() + " vs " + b.to_text();
      return "";
    }
    case Value::Kind::kList: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return path + ": list sizes differ";
      for (size_t i = 0; i < x.size(); ++i) {
        // The path grows with each level, so a difference deep in the tree is reported as, for
        // example, $[2].name: followed by both values. The first difference found ends the search.
        std::string m = tree_mismatch(x[i], y[i], path + "[" + std::to_string(i) + "]");
        if (!m.empty()) return m;
      }
      return "";
    }
    case Value::Kind::kMap: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      // Equal sizes are what lets the loop below test only i against its end while it also
      // advances j.
      if (x.size() != y.size()) return path + ": map sizes differ";
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j) {
        // Keys are compared place by place, not looked up, so {a, b} against {b, a} already
        // differs at the first entry.
        if (i->first != j->first) return path + ": key '" + i->first + "' vs '" + j->first + "'";
        std::string m = tree_mismatch(i->second, j->second, path + "." + i->first);
        if (!m.empty()) return m;
      }
      return "";
    }
    default:
      return a == b ? "" : path + ": " + a.to_text() + " vs " + b.to_text();
  }
}

// Shows control and non-ASCII bytes of a test text as \xNN.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative, and %02x would print it widened as
    // ffffffc3 instead of c3.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      // The text needs five bytes: backslash, x, two digits and the closing NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Writes two lower-case digits per byte, high half first, so a line feed becomes 0a. Texts that
// hold line feeds, NULs or broken UTF-8 can then travel one per line to and from the Python peers.
std::string to_hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Inverse of to_hex. The digits must be 0-9 or a-f: upper-case letters are not checked for and
// would give wrong bytes. For c3 the halves are 12 and 3, and 12 << 4 | 3 is 0xC3.
std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  // Written as i + 1 < size so that an empty text does not wrap the unsigned size below zero; a
  // single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Encodes one code point, which must be at most 0x10FFFF. Surrogates are deliberately not refused:
// 0xD800 gives the bytes ED A0 80, the form in which a Value holds a lone surrogate, and TreeMaker
// relies on it.
std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9 the upper bits are 3 and the lower six are 0x29, which gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC the three groups are 2, 0x02 and 0x2C, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // For U+1F69A the four groups are 0, 0x1F, 0x1A and 0x1A, which gives F0 9F 9A 9A.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// A line feed at the very end adds no empty line, while empty lines in between are kept, so the
// count equals the number of lines the peer printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs one of the Python peers under tests/peers/json with `input` on its standard input.
std::vector<std::string> run_peer(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& input) {
  // The interpreter comes first, then the script's path under the source directory, then the
  // caller's arguments in their order.
  std::vector<std::string> argv = {testing::python(),
                                   testing::source_dir() + "/tests/peers/json/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::CommandResult r = testing::run_command(argv, input);
  // A fatal ASSERT needs a function that returns void, so a failed script is only recorded here.
  // The caller's own ASSERT on the number of lines then stops the test if the output is short.
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out);
}

// Returns the failure that parse_json throws, for the caller to look into. A text that is accepted
// is itself a test failure; the kOther result then also fails a caller's check for kDecoding, and
// the test goes on with its next case.
Failure parse_failure(std::string_view text) {
  try {
    Value v = parse_json(text);
    ADD_FAILURE() << "accepted: " << to_json(v);
  } catch (const Failure& f) {
    return f;
  }
  return Failure(FailureKind::kOther, "accepted");
}

// ---------------------------------------------------------------------------------------------
// Text in -> value -> text out.

struct RoundTripCase {
  // Appears in the trace of a failed check, as the cases share the same check lines.
  const char* name;
  // A std::string and not a C string, because some cases are put together at run time from
  // hundreds of zeros.
  std::string in;
  // The tree expected from reading in; it is also written on its own, apart from the reader.
  Value value;
  std::string out;
};

// Each case is checked three ways: in reads as value, what was read writes as out, and the
// hand-built value writes as out too. The last check keeps the writer's result independent of the
// reader.
TEST(JsonText, ReadsAndWritesEachCase) {
  // Literals such as "\x80" "b" are split because a hex escape in C++ takes in every hex digit
  // that follows. Some numbers sit just past a limit: 1 with 330 zeros and e-10 is 1e320, beyond
  // the largest double, so infinity; 400 zeros after the point, then 1e+10, is 1e-391, so zero;
  // 2e-324 is less than half the smallest subnormal and rounds to zero, while 5e-324 stays.
  const RoundTripCase cases[] = {
      // Structure and separators.
      {"empty map", "{}", Map{}, "{}"},
      {"empty list", "[]", List{}, "[]"},
      {"separators", "{\"a\":[1,2,{}],\"b\":null}", Map{{"a", List{1, 2, Map{}}}, {"b", nullptr}},
       "{\"a\": [1, 2, {}], \"b\": null}"},
      {"whitespace of every kind", " \t\r\n[ true ,\n\tfalse\r, null ]\n ",
       List{true, false, nullptr}, "[true, false, null]"},
      {"key order kept", "{\"b\": 1, \"a\": 2}", Map{{"b", 1}, {"a", 2}}, "{\"b\": 1, \"a\": 2}"},
      {"repeated key keeps first place, later value", "{\"a\": 1, \"b\": 2, \"a\": 3}",
       Map{{"a", 3}, {"b", 2}}, "{\"a\": 3, \"b\": 2}"},
      {"scalar document", "\"x\"", "x", "\"x\""},
      // Escapes.
      {"two-character escapes", R"("\" \\ \b \f \n \r \t")", "\" \\ \b \f \n \r \t",
       R"("\" \\ \b \f \n \r \t")"},
      {"solidus read escaped, written plain", R"("a\/b")", "a/b", "\"a/b\""},
      {"other control characters", R"("\u0000\u0001\u001f")", std::string("\0\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"DEL", "\"\x7f\"", "\x7f", R"("\u007f")"},
      {"upper-case hex read, lower-case written", R"("\u00E9\u00e9")", "\xc3\xa9\xc3\xa9",
       R"("\u00e9\u00e9")"},
      {"raw UTF-8 two bytes", "\"\xc3\xa9\"", "\xc3\xa9", R"("\u00e9")"},
      {"raw UTF-8 three bytes", "\"\xe2\x82\xac\"", "\xe2\x82\xac", R"("\u20ac")"},
      {"raw astral character", "\"\xf0\x9f\x9a\x9a\"", "\xf0\x9f\x9a\x9a", R"("\ud83d\ude9a")"},
      {"surrogate pair escape", R"("\uD83D\uDE9A")", "\xf0\x9f\x9a\x9a", R"("\ud83d\ude9a")"},
      {"highest code point", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"lone low surrogate kept", R"("\udc00")", "\xed\xb0\x80", R"("\udc00")"},
      {"lone high surrogate kept", R"("a\ud800b")",
       "a\xed\xa0\x80"
       "b",
       R"("a\ud800b")"},
      {"high surrogate before a non-surrogate escape", R"("\ud800\u0041")",
       "\xed\xa0\x80"
       "A",
       R"("\ud800A")"},
      {"two high surrogates then a low", R"("\ud83d\ud83d\ude9a")", "\xed\xa0\xbd\xf0\x9f\x9a\x9a",
       R"("\ud83d\ud83d\ude9a")"},
      {"escaped key", R"({"\u00e9\n": 1})", Map{{"\xc3\xa9\n", 1}}, R"({"\u00e9\n": 1})"},
      // Integers.
      {"zero", "0", 0, "0"},
      {"minus zero integer", "-0", 0, "0"},
      {"int64 min", "-9223372036854775808", Value(INT64_MIN), "-9223372036854775808"},
      {"int64 max", "9223372036854775807", Value(INT64_MAX), "9223372036854775807"},
      {"above int64", "9223372036854775808", Value(uint64_t{9223372036854775808u}),
       "9223372036854775808"},
      {"uint64 max", "18446744073709551615", Value(UINT64_MAX), "18446744073709551615"},
      {"above 2^53 keeps digits", "9007199254740993", Value(int64_t{9007199254740993}),
       "9007199254740993"},
      {"3 is an integer", "3", 3, "3"},
      {"3.0 is a float", "3.0", 3.0, "3.0"},
      // Floats.
      {"plain", "0.1", 0.1, "0.1"},
      {"0.0001 stays plain", "0.0001", 0.0001, "0.0001"},
      {"below 1e-4 takes an exponent", "0.00001", 0.00001, "1e-05"},
      {"exponent with several digits", "0.000015", 0.000015, "1.5e-05"},
      {"below 1e16 stays plain", "1e15", 1e15, "1000000000000000.0"},
      {"1e16 takes an exponent", "1e16", 1e16, "1e+16"},
      {"three exponent digits", "1E100", 1e100, "1e+100"},
      {"exponent with plus sign", "2.5e+3", 2500.0, "2500.0"},
      {"shortest round trip", "0.30000000000000004", 0.30000000000000004, "0.30000000000000004"},
      {"long digits shortened", "0.1000000000000000055511151231257827", 0.1, "0.1"},
      {"smallest subnormal", "5e-324", 5e-324, "5e-324"},
      {"largest double", "1.7976931348623157e308", 1.7976931348623157e308,
       "1.7976931348623157e+308"},
      {"overflow reads as infinity", "1e400", kInf, "Infinity"},
      {"negative overflow", "-1e400", -kInf, "-Infinity"},
      {"rounds past the largest double", "1.7976931348623159e308", kInf, "Infinity"},
      {"long integer digits with a negative exponent overflow",
       std::string("1") + std::string(330, '0') + "e-10", kInf, "Infinity"},
      {"underflow reads as zero", "2e-324", 0.0, "0.0"},
      {"negative underflow keeps the sign", "-1e-400", -0.0, "-0.0"},
      {"underflow with a positive exponent", "0." + std::string(400, '0') + "1e+10", 0.0, "0.0"},
      {"negative zero", "-0.0", -0.0, "-0.0"},
      {"NaN", "NaN", kNaN, "NaN"},
      {"Infinity", "Infinity", kInf, "Infinity"},
      {"-Infinity", "[-Infinity]", List{-kInf}, "[-Infinity]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the try block because the checks after it use the value.
    Value v;
    try {
      v = parse_json(c.in);
    } catch (const Failure& f) {
      ADD_FAILURE() << "refused: " << f.text();
      // A refused text leaves no tree to compare, so the remaining checks are skipped for this
      // case only.
      continue;
    }
    // Compared with the empty string, not just tested for emptiness, so that a failure prints the
    // path and both values.
    EXPECT_EQ(tree_mismatch(v, c.value), "");
    EXPECT_EQ(to_json(v), c.out);
    EXPECT_EQ(to_json(c.value), c.out);
  }
}

// Gives the writer values that never went through the reader, with weight on the limits between
// number forms.
TEST(JsonWrite, NumbersAndTextsBuiltInCode) {
  // 2^50 / 10^4 is 112589990684.2624, so the two cases around it differ only in the last decimal.
  // 9999999999999998.0 is the last double below 1e16, since doubles lie 2 apart there, and must
  // still be written without an exponent. The text with control characters is given its length of
  // 6 bytes.
  const struct {
    const char* name;
    Value value;
    const char* out;
  } cases[] = {
      {"steam id", Value(uint64_t{76561198012345678u}), "76561198012345678"},
      {"negative int", Value(-42), "-42"},
      {"whole float", Value(100.0), "100.0"},
      {"2^53 as float", Value(9007199254740992.0), "9007199254740992.0"},
      {"exponent form from 1e16", Value(1.2345678901234568e17), "1.2345678901234568e+17"},
      {"last plain magnitude", Value(9999999999999998.0), "9999999999999998.0"},
      {"small exponent form", Value(1e-7), "1e-07"},
      {"1e22", Value(1e22), "1e+22"},
      {"four decimals", Value(-1234.5678), "-1234.5678"},
      {"smallest plain", Value(0.0001), "0.0001"},
      {"fewer decimals", Value(12.5), "12.5"},
      {"decimals just below 2^50 / 10^4", Value(112589990684.2623), "112589990684.2623"},
      {"decimals just above 2^50 / 10^4", Value(112589990684.2625), "112589990684.2625"},
      {"not a whole number of ten-thousandths", Value(1234.56785), "1234.56785"},
      {"true", Value(true), "true"},
      {"raw control characters", Value(std::string("a\tb\x01\x1f\x7f", 6)),
       R"("a\tb\u0001\u001f\u007f")"},
      {"encoded lone surrogate", Value("\xed\xbf\xbf"), R"("\udfff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.value), c.out) << c.name;
  }
  Map m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("b", 3);  // set in place keeps the first place
  EXPECT_EQ(to_json(Value(m)), "{\"b\": 3, \"a\": 2}");
}

// A refused value must leave the caller's string as it was, not with half a document at its end.
TEST(JsonWrite, RefusesTextsThatAreNotUtf8AndLeavesNothingBehind) {
  // Covers a byte that can never start a character, a stray continuation byte, overlong forms,
  // sequences cut short and code points above U+10FFFF. The last one is a surrogate form cut after
  // two bytes: the whole three-byte form is written as an escape, but its beginning alone is not.
  const char* bad[] = {"\xff",
                       "\x80",
                       "a\xc0\x80",
                       "\xc3",
                       "\xe2\x82",
                       "\xe0\x80\x80",
                       "\xf0\x80\x80\x80",
                       "\xf4\x90\x80\x80",
                       "\xf5\x80\x80\x80",
                       "\xed\xa0"};
  for (const char* text : bad) {
    SCOPED_TRACE(printable(text));
    std::string out = "kept";
    try {
      // The bad text comes after a good pair and inside a list, so the failure is found when part
      // of the tree has already been handled, which is when leftovers could show in out.
      append_json(out, Value(Map{{"ok", 1}, {"bad", List{text}}}));
      ADD_FAILURE() << "written: " << out;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::kType);
    }
    EXPECT_EQ(out, "kept");
    try {
      to_json(Value(Map{{text, 1}}));  // as a key too
      ADD_FAILURE() << "key written";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::kType);
    }
  }
}

// With allow_nan off, the three non-finite values fail and leave the output untouched; extreme but
// finite floats are still written.
TEST(JsonWrite, AllowNanFalseRefusesNanAndInfinitiesOnly) {
  const JsonWriteOptions strict{.allow_nan = false};
  for (double d : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(d);
    std::string out = "[";
    // The 1.5 in front gives the writer something valid to handle before it meets the refused
    // number.
    EXPECT_THROW(append_json(out, Value(Map{{"a", List{1.5, d}}}), strict), Failure);
    EXPECT_EQ(out, "[");
  }
  // Negative zero, a huge value and the smallest subnormal are finite, so the strict option must
  // let them through.
  EXPECT_EQ(to_json(Value(List{1.5, -0.0, 1e308, 5e-324}), strict), "[1.5, -0.0, 1e+308, 5e-324]");
  // Successful appends keep what the string already holds.
  std::string out = "x=";
  append_json(out, Value(List{1}));
  EXPECT_EQ(out, "x=[1]");
}

// ---------------------------------------------------------------------------------------------
// Refused texts.

TEST(JsonRead, RefusesTextsThatAreNotJsonOrNotUtf8) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only whitespace", " \n"},
      {"unclosed map", "{"},
      {"unclosed list", "[1, 2"},
      {"trailing comma in list", "[1,]"},
      {"trailing comma in map", "{\"a\": 1,}"},
      {"comma only", "[,]"},
      {"missing comma", "[1 2]"},
      {"missing colon", "{\"a\" 1}"},
      {"single quotes", "{'a': 1}"},
      {"bare key", "{a: 1}"},
      {"non-text key", "{1: 2}"},
      {"leading zero", "01"},
      {"leading zeros in list", "[00]"},
      {"lone minus", "-"},
      {"minus then space", "- 1"},
      {"plus sign", "+1"},
      {"point without digits", "1."},
      {"point first", ".5"},
      {"exponent without digits", "[1e]"},
      {"exponent sign only", "[1e+]"},
      {"hex number", "0x10"},
      {"NaN with a fraction", "NaN.2e2"},
      {"Inf with a fraction", "[Inf.5]"},
      {"minus Inf with an exponent", "-InfE2"},
      {"lower-case nan", "nan"},
      {"short Infinity", "Infinit"},
      {"minus NaN", "-NaN"},
      {"short literal", "tru"},
      {"capitalised literal", "True"},
      {"unknown escape", R"("\x")"},
      {"capital U escape", R"("\U0041")"},
      {"short \\u escape", R"("\u12")"},
      {"non-hex \\u escape", R"("\u12G4")"},
      {"bad escape after a high surrogate", R"("\ud800\uZZZZ")"},
      {"raw line feed in text", "\"a\nb\""},
      {"raw tab in text", "\"a\tb\""},
      {"raw NUL in text", std::string("\"a\0b\"", 5)},
      {"unterminated text", "\"abc"},
      {"backslash at the end", "\"abc\\"},
      {"trailing data", "1 2"},
      {"trailing text after a list", "[] x"},
      {"NUL after the document", std::string("{}\0", 3)},
      {"form feed as whitespace", "\f1"},
      {"no-break space as whitespace",
       "\xc2\xa0"
       "1"},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"lone continuation byte", "\"\x80\""},
      {"overlong encoding", "\"\xc0\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\""},
      {"truncated sequence", "\"\xe2\x82\""},
      {"invalid byte outside text", "[1, \xff]"},
      {"integer above uint64", "18446744073709551616"},
      {"integer below int64", "-9223372036854775809"},
      {"huge integer", "[" + std::string(400, '9') + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f = parse_failure(c.text);
    // An accepted text comes back from parse_failure as kOther, so it fails this check as well.
    EXPECT_EQ(f.kind(), FailureKind::kDecoding) << f.text();
    // The text tells where: a character position or a byte position.
    EXPECT_TRUE(f.text().find("char ") != std::string::npos ||
                f.text().find("position ") != std::string::npos)
        << f.text();
  }
}

// As Python decodes the bytes before it parses: a text that is not UTF-8 fails as such, at its
// first bad byte, even where the JSON goes wrong before it.
TEST(JsonRead, NotUtf8OutranksTheJsonFailure) {
  // Byte positions count from 0. In the first text the x at 4 already breaks the JSON, yet the
  // byte FF at 8 is what gets reported. In the second, the two bytes of the accented letter are 10
  // and 11, which puts FF at 13. The last text is the counterpart: its UTF-8 is sound, so the JSON
  // failure at x shows, as char 4 and as column 5, because columns count from 1.
  const std::pair<std::string, std::string> cases[] = {
      {"[1, x, \"\xff\"]", "text is not UTF-8: invalid byte at position 8"},
      {"{\"a\": tru \xc3\xa9 \xff", "text is not UTF-8: invalid byte at position 13"},
      {"\"\xc3\xa9\" \xc3", "text is not UTF-8: invalid byte at position 5"},
      {"[1, x, \"\xc3\xa9\"]", "invalid JSON: expecting value: line 1 column 5 (char 4)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_failure(text).text(), expected) << text;
  }
}

// The number has 21 digits, one more than the largest unsigned 64-bit value. The reported place is
// where the number starts: the brace, the quoted key, the colon and the space take up characters 0
// to 9.
TEST(JsonRead, IntegersBeyond64BitsFailClearly) {
  Failure f = parse_failure("{\"steam\": 123456789012345678901}");
  EXPECT_EQ(f.kind(), FailureKind::kDecoding);
  EXPECT_NE(f.text().find("64-bit"), std::string::npos) << f.text();
  EXPECT_NE(f.text().find("char 10"), std::string::npos) << f.text();
}

TEST(JsonRead, NestingIsBoundedWithoutExhaustingTheStack) {
  // Repeats open and close depth times around a single 1, so the nesting is depth times the number
  // of brackets in open.
  auto nested = [](const std::string& open, const std::string& close, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_NO_THROW(parse_json(nested("[", "]", kMaxJsonDepth)));
  EXPECT_NO_THROW(parse_json(nested("{\"a\":", "}", kMaxJsonDepth)));
  // Each repeat opens a list and a map, two levels, so half the count reaches exactly
  // kMaxJsonDepth and must still be accepted.
  EXPECT_NO_THROW(parse_json(nested("[{\"a\":", "}]", kMaxJsonDepth / 2)));
  // One level too many must fail, in lists as in maps. The 100000 open brackets are never closed,
  // so the failure has to come from the depth check on the way in and not from the missing end,
  // which the search for "nesting" below confirms.
  for (const std::string& hostile :
       {nested("[", "]", kMaxJsonDepth + 1), nested("{\"a\":", "}", kMaxJsonDepth + 1),
        std::string(100000, '['), nested("[{\"k\":", "}]", 50000)}) {
    Failure f = parse_failure(hostile);
    EXPECT_EQ(f.kind(), FailureKind::kDecoding);
    EXPECT_NE(f.text().find("nesting"), std::string::npos) << f.text();
  }
}

TEST(JsonRead, ManyKeysWithRepeatsKeepFirstPlaces) {
  // Large objects go through a hash index; repeats must still land on their first place.
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Of these five entries only "new" adds a key, which makes 41 with the forty before. k3 is
  // repeated twice, so the last of three values must win, and k39 is repeated when it is the
  // newest of the numbered keys.
  text += "\"k3\": \"again\", \"k30\": \"again\", \"k39\": [], \"new\": 0, \"k3\": \"last\"}";
  Map m = parse_json(text).as_map();
  ASSERT_EQ(m.size(), 41u);
  int i = 0;
  for (const auto& [key, value] : m) {
    // Places 0 to 39 must still be k0 to k39 in order, though three of them got later values; the
    // added key follows at place 40.
    if (i < 40) {
      EXPECT_EQ(key, "k" + std::to_string(i));
    } else {
      EXPECT_EQ(key, "new");
    }
    ++i;
  }
  EXPECT_EQ(m.at("k3"), Value("last"));
  EXPECT_EQ(m.at("k30"), Value("again"));
  EXPECT_EQ(m.at("k39"), Value(List{}));
  // A key that was not repeated keeps its first value.
  EXPECT_EQ(m.at("k4"), Value(4));

  // Maps in a list, of changing sizes, after the large one.
  const std::string list =
      "[" + text + ", {\"a\": 1, \"a\": 2}, {}, {\"b\": [{\"c\": 3}]}, {\"d\": 4}]";
  // Nothing of the 41-key map may show in the small maps read after it within the same call. One
  // of them repeats a key, one is empty and one has another map nested inside.
  List items = parse_json(list).as_list();
  ASSERT_EQ(items.size(), 5u);
  // The same text must give the same tree as an element of a list as it did on its own.
  EXPECT_EQ(tree_mismatch(items[0], Value(m)), "");
  // The range starts after the large map, so the four small ones can be compared as one short
  // text.
  EXPECT_EQ(to_json(Value(List(items.begin() + 1, items.end()))),
            "[{\"a\": 2}, {}, {\"b\": [{\"c\": 3}]}, {\"d\": 4}]");
}

// ---------------------------------------------------------------------------------------------
// Against Python's json module.

// Random value trees in the forms the tracker holds: every kind, full 64-bit integers, doubles
// from random bit patterns (subnormals to 1e308, NaN, infinities), texts with every escape class,
// astral characters and lone surrogates.
class TreeMaker {
 public:
  // The seed is fixed by the caller, so the engine gives the same sequence of numbers on each run.
  explicit TreeMaker(uint64_t seed) : rng_(seed) {}

  // Picks 0 to 5 give scalars, 6 to 8 containers. From depth 5 on only scalars are possible, which
  // bounds the recursion; before that one pick in three is a container, twice as often a map as a
  // list.
  Value value(int depth) {
    switch (pick(depth < 5 ? 9 : 6)) {
      case 0:
        return pick(3) == 0 ? Value() : Value(pick(2) == 0);
      case 1:
        return Value(static_cast<int64_t>(rng_()));
      case 2:
        return Value(static_cast<uint64_t>(rng_()));
      case 3:
        return Value(number());
      case 4:
      case 5:
        return Value(text());
      case 6:
      case 7: {
        Map m;
        // Up to five entries. Random texts can coincide, above all when empty, and set then
        // replaces the earlier value, so the map may end up smaller than n.
        for (int n = pick(6); n > 0; --n) m.set(text(), value(depth + 1));
        return Value(std::move(m));
      }
      default: {
        List l;
        for (int n = pick(6); n > 0; --n) l.push_back(value(depth + 1));
        return Value(std::move(l));
      }
    }
  }

  // One call in six takes a listed value, one a scaled 53-bit integer, one a rounded decimal
  // figure, and the other half a raw bit pattern.
  double number() {
    static const double kSpecial[] = {
        0.0, -0.0, kNaN, kInf, -kInf, 5e-324, 2.2250738585072014e-308, 1e308, 1e16, 1e-5, 1e-4, 0.1,
        1.0, 9007199254740993.0,
        // Around 2^50 / 10^4, where whole numbers of ten-thousandths stop being exact enough.
        112589990684.2623, 112589990684.2624, 112589990684.2625, -112589990684.2623,
        99999999999.9999, 100000000000.0001, 0.9999, 9.9999, 0.0001, -0.0001, 0.00015};
    switch (pick(6)) {
      case 0:
        return kSpecial[pick(std::size(kSpecial))];
      case 1:
        // Shifting out 11 bits leaves 53, as many as a double holds exactly, so the cast does not
        // round. The power of two then ranges from -80 to 39.
        return std::ldexp(static_cast<double>(rng_() >> 11), pick(120) - 80);
      case 2: {
        // Figures as the snapshot holds them: a few decimals, any magnitude up to 1e15.
        double x = std::ldexp(static_cast<double>(rng_() >> 11), -53) * std::pow(10.0, pick(16));
        return round_to_decimals(pick(2) ? x : -x, pick(6));
      }
      default: {
        uint64_t bits = rng_();
        double d;
        // Copying the bytes is the defined way to read an integer's bits as a double. Any pattern
        // can come out, NaNs with payloads included, which tree_mismatch allows for.
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
    }
  }

  // Joins up to nine pieces, each from a different class of characters that the writer has to
  // treat in its own way.
  std::string text() {
    std::string s;
    for (int n = pick(10); n > 0; --n) {
      switch (pick(7)) {
        case 0:
          s.push_back(static_cast<char>(0x20 + pick(0x5F)));
          break;
        case 1:
          // The literal has nine characters besides its closing NUL, so the index stays within
          // them.
          s.push_back("\"\\/\b\f\n\r\t\x7f"[pick(9)]);
          break;
        case 2:
          s.push_back(static_cast<char>(pick(0x20)));
          break;
        case 3:
          s += utf8(0x80 + pick(0x780));
          break;
        case 4: {
          // The draw covers 0x800 to 0xF7FF. Values from 0xD800 up move on by 0x800, so 0xD800
          // becomes 0xE000 and 0xF7FF becomes 0xFFFF, which leaves out the surrogates without
          // drawing again.
          uint32_t cp = 0x800 + pick(0x10000 - 0x1000);
          s += utf8(cp >= 0xD800 ? cp + 0x800 : cp);
          break;
        }
        case 5:
          s += utf8(0x10000 + pick(0x100000));
          break;
        default:
          // A lone surrogate, held as its three-byte form; never directly before a low one.
          s += utf8(0xD800 + pick(0x800)) + "x";
          break;
      }
    }
    return s;
  }

 private:
  // Gives 0 to n - 1; n must not be zero.
  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937_64 rng_;
};

// Python reads each of our texts and dumps it again; the dump must equal our text. Our own reader
// must then rebuild the tree the text was written from.
TEST(JsonPeer, OurTextsEqualPythonsRedumpByteForByte) {
  TreeMaker maker(20240501);
  std::vector<Value> trees;
  for (int i = 0; i < 3000; ++i) trees.push_back(maker.value(0));
  List doubles;  // plenty of floats in one tree as well
  for (int i = 0; i < 20000; ++i) doubles.push_back(Value(maker.number()));
  trees.push_back(Value(std::move(doubles)));

  std::vector<std::string> texts;
  std::string input;
  for (const Value& tree : trees) {
    // texts[i] belongs to trees[i], and its hex line to answers[i]; the loop below relies on the
    // three having the same order.
    texts.push_back(to_json(tree));
    input += to_hex(texts.back()) + "\n";
  }
  std::vector<std::string> answers = run_peer("redump.py", {}, input);
  // Fatal, because the loop indexes answers by the position in texts.
  ASSERT_EQ(answers.size(), texts.size());
  // The loop ends once ten failures are counted, so that one fault in the writer does not print
  // thousands of trees.
  int failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
    const std::string expected = "OK " + to_hex(texts[i]);
    if (answers[i] != expected) {
      ++failures;
      // rfind with position 0 tests for a prefix. An answer that starts with OK is decoded for
      // reading; anything else is shown as it came.
      ADD_FAILURE() << "ours:   " << texts[i] << "\npython: "
                    << (answers[i].rfind("OK ", 0) == 0 ? from_hex(answers[i].substr(3))
                                                        : answers[i]);
    }
    // And our reader gives the very tree back.
    std::string m = tree_mismatch(parse_json(texts[i]), trees[i]);
    if (!m.empty()) {
      ++failures;
      ADD_FAILURE() << m << " in " << texts[i];
    }
  }
}

// Python writes each document in up to three forms, and whichever form we read, writing it must
// give Python's default form.
TEST(JsonPeer, PythonWrittenTextsReadBackUnchanged) {
  testing::CommandResult r = testing::run_command(
      {testing::python(), testing::source_dir() + "/tests/peers/json/corpus.py", "7", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4000u);
  int failures = 0;
  size_t raw_forms = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string default_form, raw_form, indented_form;
    // The fields are split at white space, where an empty one would vanish and shift the next. A
    // raw form that is absent is therefore marked with a dash.
    fields >> default_form >> raw_form >> indented_form;
    const std::string expected = from_hex(default_form);
    // The default form is read as well as compared against, so it has to come back unchanged.
    std::vector<std::string> forms = {expected, from_hex(indented_form)};
    if (raw_form != "-") {
      forms.push_back(from_hex(raw_form));
      ++raw_forms;
    }
    for (const std::string& form : forms) {
      std::string again;
      try {
        again = to_json(parse_json(form));
      } catch (const Failure& f) {
        // A refusal is turned into text, which differs from the expected one and so is counted and
        // shown like any other mismatch.
        again = "refused: " + f.text();
      }
      // Because && stops early, failures goes up only on a mismatch. The first ten are printed,
      // while the rest still count for the check at the end.
      if (again != expected && ++failures <= 10) {
        ADD_FAILURE() << "python: " << expected << "\nread:   " << printable(form)
                      << "\nours:   " << again;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(raw_forms, 1000u);  // the corpus really holds raw UTF-8 texts
}

// One document far larger than the writer's buffer: the corpus as one list, and one text of
// escapes and raw UTF-8 many kilobytes long, so that pieces of every kind fall on its edges.
TEST(JsonPeer, PythonWrittenLongDocumentsWrittenBackUnchanged) {
  testing::CommandResult r = testing::run_command(
      {testing::python(), testing::source_dir() + "/tests/peers/json/corpus.py", "11", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = "[";
  List values;
  for (const std::string& line : lines_of(r.out)) {
    std::istringstream fields(line);
    std::string default_form;
    fields >> default_form;
    // Builds the expected list with the writer's own separator between elements, none before the
    // first.
    if (values.size() > 0) expected += ", ";
    expected += from_hex(default_form);
    // Each element is read by itself, so the long document is first handled as a whole by the
    // to_json call below.
    values.push_back(parse_json(from_hex(default_form)));
  }
  expected += "]";
  ASSERT_EQ(values.size(), 3000u);
  // Guards the purpose of the test: a short corpus would pass without being a long document.
  ASSERT_GT(expected.size(), 50000u);
  EXPECT_EQ(to_json(Value(std::move(values))), expected);

  // Doubled backslashes reach Python as its own escapes. The list holds the text twice, the second
  // time without its first character, so the same pieces fall at other offsets. Both dumps are
  // printed as hex, the raw UTF-8 form first and the escaped form second, on one line with a space
  // between.
  r = testing::run_command(
      {testing::python(), "-c",
       "import json, random\n"
       "rng = random.Random(3)\n"
       "s = ''.join(rng.choice(['a', 'bc', '\"', '\\\\', '\\n', '\\x01', '\\x7f', "
       "'\\u00e9', '\\u20ac', '\\U0001f600']) for _ in range(30000))\n"
       "print(json.dumps([s, s[1:]], ensure_ascii=False).encode('utf-8').hex(), "
       "json.dumps([s, s[1:]]).encode('ascii').hex())\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream fields(r.out);
  std::string raw_form, default_form;
  fields >> raw_form >> default_form;
  const std::string want = from_hex(default_form);
  ASSERT_GT(want.size(), 100000u);
  // Reads the raw form and must write the escaped one, so one call handles long runs of raw UTF-8
  // and the other turns them into escapes.
  EXPECT_EQ(to_json(parse_json(from_hex(raw_form))), want);
}

// Random JSON texts in every form a peer may send (any whitespace, e/E exponents, escapes in
// either case, raw UTF-8), and broken variants of them. Nesting stays shallow and integers stay
// within 64 bits here, far from Python's recursion limit and from its unbounded integers, where
// the two readers differ by design; mutations may still make an integer too long, which Python
// reads and we refuse.
class TextMaker {
 public:
  explicit TextMaker(uint64_t seed) : rng_(seed) {}

  std::string document() { return ws() + value(0) + ws(); }

  // Makes one random edit: cut off, delete a byte, insert a piece, replace a byte, repeat up to
  // seven bytes, put something around the text, or add a zero. The result may still be valid JSON,
  // so the caller must not assume that it is refused.
  std::string mutate(std::string s) {
    static const char* const kInserts[] = {",",
                                           "]",
                                           "}",
                                           "[",
                                           "{",
                                           ":",
                                           "\"",
                                           "\\",
                                           "-",
                                           "0",
                                           "00",
                                           ".",
                                           "e",
                                           "E+",
                                           "NaN",
                                           "Infinity",
                                           "-Infinity",
                                           "NaN.2e2",
                                           "Inf.5",
                                           "-InfE2",
                                           "nul",
                                           "tru",
                                           "\\x",
                                           "\\u12",
                                           "\\uD800",
                                           "\\udc00",
                                           "\\u00e9",
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           " ",
                                           "\f",
                                           "\v",
                                           "\xc2\xa0",
                                           "\x80",
                                           "\xc0\x80",
                                           "\xed\xa0\x80",
                                           "\xf5\x80\x80\x80",
                                           "\xe2\x82",
                                           "\xef\xbb\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xff",
                                           "'",
                                           "1e400",
                                           "-0",
                                           "9999"};
    static const char kBytes[] = "{}[]:,\"\\ -+.eE0123456789aflnrstuINy\x01\t\n\x7f";
    // The position may equal the size, which suits cutting and inserting at the end; the edits
    // that touch an existing byte check for it first.
    const size_t at = s.empty() ? 0 : rng_() % (s.size() + 1);
    switch (pick(7)) {
      case 0:
        s.resize(at);
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 2:
        s.insert(at, kInserts[pick(std::size(kInserts))]);
        break;
      case 3:
        // One less than sizeof, which counts the closing NUL of the literal.
        if (at < s.size()) s[at] = kBytes[pick(sizeof kBytes - 1)];
        break;
      case 4:
        // Repeats a stretch in place: [1,2] with two bytes taken at position 1 becomes [1,1,2].
        s.insert(at, s.substr(at, pick(8)));
        break;
      case 5:
        s = (pick(2) == 0 ? "\xef\xbb\xbf" : "") + s + (pick(2) == 0 ? " x" : ",");
        break;
      default: {
        // A zero before a nonzero digit turns 12 into 012, which is refused, but 1.5 may become
        // 1.05, which is still a number. Without such a digit from this position on, the text
        // stays as it is.
        size_t digit = s.find_first_of("123456789", at);
        if (digit != std::string::npos) s.insert(digit, "0");
        break;
      }
    }
    return s;
  }

 private:
  // Uses only the four white space characters that JSON allows; three of the eight choices are
  // empty.
  std::string ws() {
    static const char* const kSpace[] = {"", "", "", " ", "\t", "\n", "\r\n", "  \n\t"};
    return kSpace[pick(std::size(kSpace))];
  }

  // As in TreeMaker, containers stop at depth 5, so the nesting stays far below the limits of both
  // readers.
  std::string value(int depth) {
    switch (pick(depth < 5 ? 8 : 5)) {
      case 0: {
        static const char* const kLiterals[] = {"null", "true",     "false",
                                                "NaN",  "Infinity", "-Infinity"};
        return kLiterals[pick(std::size(kLiterals))];
      }
      case 1:
      case 2:
        return number();
      case 3:
      case 4:
        return text();
      case 5:
      case 6: {
        std::string s = "{" + ws();
        for (int n = pick(5); n > 0; --n) {
          // n counts down, so n > 1 means that another entry follows; the last one gets no comma,
          // which JSON would refuse.
          s += text() + ws() + ":" + ws() + value(depth + 1) + ws() + (n > 1 ? "," + ws() : "");
        }
        return s + "}";
      }
      default: {
        std::string s = "[" + ws();
        for (int n = pick(5); n > 0; --n) s += value(depth + 1) + ws() + (n > 1 ? "," + ws() : "");
        return s + "]";
      }
    }
  }

  // Gives between min and max digits, both included. Leading zeros are possible, so callers use it
  // only after a first digit, a point or an exponent.
  std::string digits(int min, int max) {
    std::string s;
    for (int n = min + pick(max - min + 1); n > 0; --n)
      s.push_back(static_cast<char>('0' + pick(10)));
    return s;
  }

  std::string number() {
    switch (pick(5)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()));
      case 1:
        return std::to_string(static_cast<uint64_t>(rng_()));
      case 2:
        // Can give -0, an integer that loses its sign when read.
        return std::string(pick(2) ? "-" : "") + std::to_string(pick(1000));
      default: {
        std::string s = pick(3) == 0 ? "-" : "";
        // The whole part is a lone 0 or starts with 1 to 9, as JSON forbids leading zeros. It has
        // at most seven digits, so it fits 64 bits when neither fraction nor exponent follows.
        s += pick(3) == 0 ? "0" : std::to_string(1 + pick(9)) + digits(0, 6);
        if (pick(3) != 0) s += "." + digits(1, 18);
        if (pick(2) == 0) {
          s += pick(2) ? "e" : "E";
          // Three exponent digits reach 999, so overflow to infinity and underflow to zero both
          // occur.
          s += std::string(pick(3) == 0 ? "" : (pick(2) ? "+" : "-")) + digits(1, 3);
        }
        return s;
      }
    }
  }

  // Writes one UTF-16 unit as an escape, highest four bits first. The case of the letters is drawn
  // for each escape, because both must be read. The shift is signed so that the loop can end below
  // zero.
  std::string hex4(uint32_t unit) {
    const char* digits_set = pick(2) ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(digits_set[(unit >> shift) & 0xF]);
    return s;
  }

  std::string text() {
    std::string s = "\"";
    for (int n = pick(8); n > 0; --n) {
      switch (pick(7)) {
        case 0: {
          char c = static_cast<char>(0x20 + pick(0x5F));
          // A bare quote would end the text and a bare backslash would start an escape, so both
          // are replaced by a harmless letter.
          s += (c == '"' || c == '\\') ? 'q' : c;
          break;
        }
        case 1: {
          static const char* const kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b",
                                                 "\\f",  "\\n",  "\\r", "\\t"};
          s += kEscapes[pick(std::size(kEscapes))];
          break;
        }
        case 2:
          s += hex4(static_cast<uint32_t>(pick(0x10000)));  // may be a lone surrogate
          break;
        case 3: {
          uint32_t v = static_cast<uint32_t>(pick(0x100000));
          s += hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
          break;
        }
        case 4:
          s += utf8(0x80 + pick(0x780));
          break;
        case 5:
          // Starts at U+E000, past the surrogates, which must not appear as raw UTF-8.
          s += utf8(0xE000 + pick(0x2000));
          break;
        default:
          s += utf8(0x10000 + pick(0x100000));
          break;
      }
    }
    return s + "\"";
  }

  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937_64 rng_;
};

// Both readers get the same texts and must agree on which are JSON; for accepted ones the two
// dumps must be equal as well.
TEST(JsonPeer, AcceptsAndRefusesExactlyWhatPythonDoes) {
  TextMaker maker(77);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = maker.document();
    texts.push_back(doc);
    for (int m = 0; m < 4; ++m) {
      std::string mutant = doc;
      // The four variants of a document start from the sound text and get one, two, three and four
      // edits, so each document adds five texts.
      for (int k = 0; k <= m; ++k) mutant = maker.mutate(std::move(mutant));
      texts.push_back(std::move(mutant));
    }
  }
  std::string input;
  // Mutants may hold line feeds, NULs and broken UTF-8, which hex carries through the line-based
  // exchange unharmed.
  for (const std::string& t : texts) input += to_hex(t) + "\n";
  std::vector<std::string> verdicts = run_peer("redump.py", {}, input);
  ASSERT_EQ(verdicts.size(), texts.size());

  int failures = 0;
  size_t accepted = 0;
  size_t refused = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
    const std::string& verdict = verdicts[i];
    std::string ours;
    bool ours_ok = false;
    try {
      ours = to_json(parse_json(texts[i]));
      ours_ok = true;
    } catch (const Failure& f) {
      ours = f.text();
      // The prefix makes a refusal of another kind count as disagreement below, even where Python
      // refuses the text too.
      if (f.kind() != FailureKind::kDecoding) ours = "wrong kind: " + ours;
    }
    bool agree;
    if (verdict.rfind("OK ", 0) == 0) {
      ++accepted;
      // Being accepted is not enough: what we write must match Python's dump byte for byte.
      agree = ours_ok && ours == from_hex(verdict.substr(3));
    } else {
      ++refused;  // "ERR ..." and "BIG" (an integer beyond 64 bits): both refused here
      agree = !ours_ok && ours.rfind("wrong kind", 0) != 0;
    }
    if (!agree) {
      ++failures;
      ADD_FAILURE() << "text:   " << printable(texts[i]) << "\npython: "
                    << (verdict.rfind("OK ", 0) == 0 ? from_hex(verdict.substr(3)) : verdict)
                    << "\nours:   " << (ours_ok ? "" : "refused: ") << ours;
    }
  }
  // Both sides of the line are well covered.
  EXPECT_GT(accepted, texts.size() / 4);
  // Without these two floors, generators that drifted to nearly all sound or nearly all broken
  // texts would leave one side of the comparison almost untested.
  EXPECT_GT(refused, texts.size() / 4);
}

}  // namespace
}  // namespace ferrowyn
