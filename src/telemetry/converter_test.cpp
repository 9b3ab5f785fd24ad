/*
 * Checks the typed readers, the dotted-key snapshot tree, the rounding and the text filter of
 * Converter. Reader tests put bytes in a memory block through Fixture, read them, and compare the
 * value and the cursor with a worked result; tree tests start from an empty block and store values
 * directly. Rounding and text decoding are also compared with Python, which gets a whole batch in
 * one run, with doubles and texts passed as hex so that no bit is lost. The last test runs a
 * writer thread against a reader on one shared block.
 */
#include "telemetry/converter.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::telemetry {
namespace {

using testing::kind_of;
using Bytes = std::vector<unsigned char>;

// Copies the object's own bytes, which are little-endian because converter.cpp does not compile
// for any other byte order. The type argument sets the field width, so le<uint32_t>(7) gives 07 00
// 00 00.
template <typename T>
Bytes le(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Puts the parts back to back with no padding, since the readers take the next field right where
// the last one ended.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps a NUL inside s and adds none at the end; a test that wants a padded field resizes the
// result itself.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A converter over its own block of bytes.
struct Fixture {
  explicit Fixture(Bytes bytes) : block(platform::make_memory_block(std::move(bytes))), c(*block) {}
  // Must stay declared before c: members are built in this order and destroyed in reverse, and c
  // holds a reference to the block.
  std::unique_ptr<platform::Block> block;
  Converter c;
};

// ---- Readers --------------------------------------------------------------------------------

struct ReaderCase {
  const char* name;
  Reader reader;
  // Passed to read as it stands, so 0 and negative counts can be tried too.
  int count;
  Bytes bytes;
  Value want;
  // Where the cursor must stand afterwards; as a case starts at 0, this is also the number of
  // bytes taken.
  size_t consumed;
};

// The ties in this table are exact in binary, so half-to-even alone decides them: 123456.78125 *
// 10000 is 1234567812.5 and goes down to the even 1234567812, while 0.09375 * 10000 is 937.5 and
// goes up to 938.
TEST(ConverterReaders, DecodeEachKindAsTheLayoutSays) {
  const std::string umlaut = "M\xc3\xbcller";  // "Müller": ü is two UTF-8 bytes
  Bytes name64 = text_bytes(umlaut);
  // The 7 name bytes are padded with NULs to the field size. Decoding drops the padding and both
  // bytes of the ü, which leaves "Mller".
  name64.resize(64, 0);
  // The length 6 has to be given, because building the string from the literal alone would stop at
  // the NUL inside it.
  Bytes nul_inside = text_bytes(std::string("Vol\0vo", 6));
  nul_inside.resize(16, 0);
  Bytes full(64, 'x');
  // Both edges of the kept range, 0x01 and 0x7F, next to both edges of the dropped high range. Six
  // bytes are less than one 8-byte word, so decode_text handles them in its byte-by-byte tail.
  Bytes high = {0x41, 0x80, 0xFF, 0x7F, 0x01, 0x42};
  const ReaderCase cases[] = {
      {"bool 0x02 is true", Reader::kBoolUint8, 1, {0x02}, Value(true), 1},
      {"bool 0xff is true", Reader::kBoolUint8, 1, {0xFF}, Value(true), 1},
      {"bool 0 is false", Reader::kBoolUint8, 1, {0x00}, Value(false), 1},
      {"bool list", Reader::kBoolUint8, 3, {0, 1, 7}, Value(List{false, true, true}), 3},
      {"u32 little-endian", Reader::kUint32le, 1, {0x01, 0x02, 0x03, 0x04}, Value(0x04030201u), 4},
      {"u32 count 0 reads one", Reader::kUint32le, 0, le<uint32_t>(7), Value(7), 4},
      {"u32 negative count reads one", Reader::kUint32le, -3, le<uint32_t>(7), Value(7), 4},
      {"u32 top", Reader::kUint32le, 1, le<uint32_t>(UINT32_MAX), Value(4294967295u), 4},
      {"u32 list", Reader::kUint32le, 2, cat({le<uint32_t>(5), le<uint32_t>(6)}), Value(List{5, 6}),
       8},
      {"i32 two's complement", Reader::kInt32le, 1, le<int32_t>(-2), Value(-2), 4},
      {"i32 bottom", Reader::kInt32le, 1, le<int32_t>(INT32_MIN), Value(INT32_MIN), 4},
      {"u64 top stays exact", Reader::kUint64le, 1, le<uint64_t>(UINT64_MAX),
       Value(static_cast<unsigned long long>(UINT64_MAX)), 8},
      {"u64 above 2^53", Reader::kUint64le, 1, le<uint64_t>((1ULL << 53) + 1),
       Value(static_cast<unsigned long long>((1ULL << 53) + 1)), 8},
      {"ull64 is u64 here", Reader::kUll64le, 1, le<uint64_t>(76561198000000001ULL),
       Value(76561198000000001ULL), 8},
      {"i64 bottom", Reader::kInt64le, 1, le<int64_t>(INT64_MIN),
       Value(static_cast<long long>(INT64_MIN)), 8},
      {"f32 nearest to 0.1", Reader::kFloat32le, 1, le<float>(0.1F), Value(0.1), 4},
      {"f32 nearest to 0.00015 lies above it", Reader::kFloat32le, 1, le<float>(0.00015F),
       Value(0.0002), 4},
      {"f32 tie 123456.78125 to even", Reader::kFloat32le, 1, le<float>(123456.78125F),
       Value(123456.7812), 4},
      {"f32 tie 0.09375 to even", Reader::kFloat32le, 1, le<float>(0.09375F), Value(0.0938), 4},
      {"f32 whole number", Reader::kFloat32le, 1, le<float>(16777216.0F), Value(16777216.0), 4},
      {"f32 list rounds each", Reader::kFloat32le, 2, cat({le<float>(0.1F), le<float>(2.5F)}),
       Value(List{0.1, 2.5}), 8},
      {"f64 rounds", Reader::kFloat64le, 1, le<double>(1.23456789), Value(1.2346), 8},
      {"f64 tie to even", Reader::kFloat64le, 1, le<double>(2.03125), Value(2.0312), 8},
      {"text drops multi-byte letters", Reader::kChar, 64, name64, Value("Mller"), 64},
      {"text joins around a NUL", Reader::kChar, 16, nul_inside, Value("Volvo"), 16},
      {"text of zeros is empty", Reader::kChar, 64, Bytes(64, 0), Value(""), 64},
      {"text fills its field", Reader::kChar, 64, full, Value(std::string(64, 'x')), 64},
      {"text drops 0x80 and above", Reader::kChar, 6, high,
       Value("A\x7f\x01"
             "B"),
       6},
      {"version", Reader::kVersionUint32LE, 1, cat({le<uint32_t>(1), le<uint32_t>(18)}),
       Value("1.18"), 8},
      {"version top", Reader::kVersionUint32LE, 1, cat({le<uint32_t>(UINT32_MAX), le<uint32_t>(0)}),
       Value("4294967295.0"), 8},
      {"game ats", Reader::kGameUint32LE, 1, le<uint32_t>(2),
       Value(Map{{"id", 2}, {"name", "ats"}}), 4},
      {"game eut2", Reader::kGameUint32LE, 1, le<uint32_t>(1),
       Value(Map{{"id", 1}, {"name", "eut2"}}), 4},
      {"game unknown", Reader::kGameUint32LE, 1, le<uint32_t>(0),
       Value(Map{{"id", 0}, {"name", "unknown"}}), 4},
  };
  for (const ReaderCase& tc : cases) {
    // A new block and converter for each case, so the cursor starts at 0 and no case depends on
    // another.
    Fixture f(tc.bytes);
    Value got = f.c.read(tc.reader, tc.count);
    EXPECT_EQ(to_json(got), to_json(tc.want)) << tc.name;
    // The kind is checked apart from the JSON text, so that the match does not rest on the printed
    // form alone.
    EXPECT_EQ(got.kind(), tc.want.kind()) << tc.name;
    EXPECT_EQ(f.block->tell(), tc.consumed) << tc.name;
  }
}

// The five reads below must follow the order and widths of these fields: f64, f32, f64, f64, f32.
// The empty key is not used, because returned is true.
TEST(ConverterReaders, NegativeZeroNaNAndInfinity) {
  Fixture f(cat({le<double>(-0.00001), le<float>(-0.00004F), le<double>(NAN), le<double>(-INFINITY),
                 le<float>(INFINITY)}));
  double a = f.c.float64le("", 1, true).as_double();
  double b = f.c.float32le("", 1, true).as_double();
  EXPECT_EQ(a, 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see the sign. Here -0.00001 * 10000 is -0.1,
  // which rounds to zero, and round4 then puts the minus back.
  EXPECT_TRUE(std::signbit(a));
  EXPECT_EQ(b, 0.0);
  EXPECT_TRUE(std::signbit(b));
  // NaN is unequal even to itself, so it needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(f.c.float64le("", 1, true).as_double()));
  EXPECT_EQ(f.c.float64le("", 1, true).as_double(), -INFINITY);
  EXPECT_EQ(f.c.float32le("", 1, true).as_double(), INFINITY);
}

TEST(ConverterReaders, StoreUnderKeyOrReturnWithoutStoring) {
  // One field per read below, in the same order; the version takes two of the 32-bit integers. The
  // last byte is left for the read that returns its value.
  Fixture f(cat({{1},
                 le<uint32_t>(9),
                 le<float>(1.5F),
                 le<double>(2.5),
                 text_bytes("ab"),
                 le<uint64_t>(3),
                 le<int64_t>(-4),
                 le<int32_t>(-5),
                 le<uint64_t>(6),
                 le<uint32_t>(1),
                 le<uint32_t>(2),
                 le<uint32_t>(1),
                 {1}}));
  EXPECT_TRUE(f.c.boolUint8("a.bool").is_null());
  EXPECT_TRUE(f.c.uint32le("a.u32").is_null());
  EXPECT_TRUE(f.c.float32le("a.f32").is_null());
  EXPECT_TRUE(f.c.float64le("a.f64").is_null());
  // For text the count is a number of bytes that make one value, so 2 gives "ab" and not a list of
  // two items.
  EXPECT_TRUE(f.c.char_("a.text", 2).is_null());
  f.c.uint64le("b.u64");
  f.c.int64le("b.i64");
  f.c.int32le("b.i32");
  f.c.ull64le("b.ull");
  f.c.versionUint32LE("b.version");
  f.c.gameUint32LE("b.game");
  // The JSON text also pins the order of the keys, which is the order in which they were first
  // stored.
  EXPECT_EQ(to_json(f.c.array),
            R"({"data": {"a": {"bool": true, "u32": 9, "f32": 1.5, "f64": 2.5, "text": "ab"}, )"
            R"("b": {"u64": 3, "i64": -4, "i32": -5, "ull": 6, "version": "1.2", )"
            R"("game": {"id": 1, "name": "eut2"}}}})");
  // Returned: the value comes back and the snapshot stays as it was.
  Value v = f.c.boolUint8("a.bool2", 1, true);
  EXPECT_EQ(v, Value(true));
  // Looks in the map that already exists under "a", so a value stored by mistake would show up
  // here.
  EXPECT_FALSE(f.c.get("a").as_map().contains("bool2"));
}

TEST(ConverterReaders, DealWithCountGivesFieldsOnlyWithArr) {
  Fixture f(cat({le<uint32_t>(3), le<uint32_t>(4), le<uint32_t>(5), le<uint32_t>(6)}));
  // The pair format that the version reader uses is local to converter.cpp, so the test brings its
  // own with the same layout: 8 bytes and 2 fields.
  ItemFormat pair{8,
                  [](const unsigned char* b) {
                    uint32_t x;
                    uint32_t y;
                    std::memcpy(&x, b, 4);
                    std::memcpy(&y, b + 4, 4);
                    return Value(List{x, y});
                  },
                  2};
  EXPECT_EQ(f.c.dealWithCount(pair, 1, true), Value(List{3, 4}));
  // The second pair is read in full, 5 and 6, but without arr just its first field comes back.
  EXPECT_EQ(f.c.dealWithCount(pair, 1), Value(5));
}

TEST(ConverterReaders, GameIdFromThreeIsAnIndexFailureAndStoresNothing) {
  // 3 is the first id past the three game names, and UINT32_MAX is the largest id that the field
  // can hold.
  for (uint32_t id : {3u, 4u, 255u, UINT32_MAX}) {
    Fixture f(le<uint32_t>(id));
    // Starts with a kind other than the expected one, so the kind check below also fails when
    // nothing is thrown.
    Failure failure(FailureKind::kOther, "");
    try {
      f.c.gameUint32LE("game.game");
      ADD_FAILURE() << id;
    } catch (const Failure& e) {
      failure = e;
    }
    EXPECT_EQ(failure.kind(), FailureKind::kIndex) << id;
    EXPECT_EQ(f.block->tell(), 4u) << "the 4 bytes were read first";
    // The reader throws before putInArray is called, so not even the outer "game" map may have
    // been created.
    EXPECT_EQ(to_json(f.c.array), R"({"data": {}})") << id;
  }
}

// Every game id without a game name fails with one text, whatever the id: the pass's repeat
// limit counts a failure as repeated only when its text is the same, so a text naming the id
// would never reach the limit while the id changes from pass to pass.
TEST(ConverterReaders, EveryGameIdWithoutANameFailsWithOneText) {
  // Equal texts collapse in the set, so its final size is the number of different texts.
  std::set<std::string> texts;
  for (uint32_t id : {3u, 4u, 255u, UINT32_MAX}) {
    Fixture f(le<uint32_t>(id));
    try {
      f.c.gameUint32LE("game.game");
      ADD_FAILURE() << id;
    } catch (const Failure& e) {
      texts.insert(e.text());
      EXPECT_EQ(e.text().find(std::to_string(id)), std::string::npos) << e.text();
    }
  }
  // Exactly 1 also rules out 0, which would mean that no id failed at all.
  EXPECT_EQ(texts.size(), 1u);
}

TEST(ConverterReaders, ShortReadIsADecodingFailureAfterTakingWhatWasThere) {
  struct Case {
    Reader reader;
    int count;
    // Bytes left in the block once the cursor stands at its starting place, not the size of the
    // whole block.
    size_t have;
  };
  // Each case has fewer bytes than its field needs. The four floats need 16 and find 10: two whole
  // floats are there, yet the read fails as a whole instead of giving a shorter list.
  const Case cases[] = {{Reader::kUint32le, 1, 3},   {Reader::kFloat64le, 1, 7},
                        {Reader::kFloat32le, 4, 10}, {Reader::kChar, 64, 63},
                        {Reader::kBoolUint8, 1, 0},  {Reader::kVersionUint32LE, 1, 4}};
  for (const Case& tc : cases) {
    // Two extra bytes in front let the read start at 2, so the cursor check tells "moved by what
    // was there" from "set to what was there".
    Fixture f(Bytes(tc.have + 2, 1));
    f.c.seek(2);
    EXPECT_EQ(kind_of([&] { f.c.read(tc.reader, tc.count); }), FailureKind::kDecoding)
        << static_cast<int>(tc.reader);
    // The end of the block: for the 3-byte case the cursor goes from 2 to 5.
    EXPECT_EQ(f.block->tell(), tc.have + 2);
  }
}

// ---- Cursor ---------------------------------------------------------------------------------

TEST(ConverterSeek, SetsTheCursorOrFailsLeavingIt) {
  Fixture f({10, 11, 12, 13, 14, 15});
  EXPECT_EQ(f.c.seek(4), 4u);
  EXPECT_EQ(f.block->read(1)[0], 14);
  EXPECT_EQ(f.c.seek(6), 6u) << "the end itself is a position";
  // A known place in the middle, which the failing seeks below must leave as it is.
  f.c.seek(1);
  // -1 and 7 lie just outside the valid positions 0 to 6; the two extremes would expose a
  // conversion or a sum that wraps around.
  for (int64_t bad : {int64_t{-1}, int64_t{7}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(kind_of([&] { f.c.seek(bad); }), FailureKind::kPosition) << bad;
    EXPECT_EQ(f.block->tell(), 1u);
  }
}

// ---- Snapshot tree --------------------------------------------------------------------------

TEST(ConverterTree, GetGivesTheStoredObjectItself) {
  Fixture f({});
  f.c.putInArray("game.game", Value(Map{{"id", 1}, {"name", "eut2"}}));
  // Changes the map through the returned reference; the next lookup finds "config" only if get
  // gave the stored map and not a copy.
  f.c.get("game.game").as_map().set("config", Value(true));
  EXPECT_EQ(f.c.get("game.game.config"), Value(true));
  f.c.putInArray("truck.wheels.radius", Value(List{1.0, 2.0}));
  f.c.get("truck.wheels.radius").as_list().push_back(Value(3.0));
  EXPECT_EQ(f.c.get("truck.wheels.radius").as_list().size(), 3u);
}

TEST(ConverterTree, MissingAndMistypedLookups) {
  Fixture f({});
  struct Case {
    const char* key;
    FailureKind kind;
  };
  // The snapshot is still empty, so the lookup already fails at "truck", the first name.
  EXPECT_EQ(kind_of([&] { f.c.get("truck.speed"); }), FailureKind::kMissingKey);
  f.c.putInArray("truck.speed", Value(12.5));
  f.c.putInArray("truck.wheels.radius", Value(List{1.0}));
  f.c.putInArray("truck.make.name", Value("Volvo"));
  // What holds the name decides the kind of failure: a map without it gives kMissingKey, anything
  // else gives kType. So a list is not indexed by "0", and "truck." looks up an empty name inside
  // the truck map.
  const Case cases[] = {
      {"truck.speedy", FailureKind::kMissingKey},
      {"trucks", FailureKind::kMissingKey},
      {"truck.wheels.count", FailureKind::kMissingKey},
      {"truck.speed.value", FailureKind::kType},
      {"truck.wheels.radius.0", FailureKind::kType},
      {"truck.make.name.x", FailureKind::kType},
      {"", FailureKind::kMissingKey},
      {"truck.", FailureKind::kMissingKey},
  };
  for (const Case& tc : cases) EXPECT_EQ(kind_of([&] { f.c.get(tc.key); }), tc.kind) << tc.key;
  try {
    f.c.get("truck.lights");
  } catch (const Failure& e) {
    // The text has to name the part of the key that was not found.
    EXPECT_NE(e.text().find("lights"), std::string::npos) << e.text();
  }
}

TEST(ConverterTree, StoringKeepsFirstPlacesAndCreatesMapsAtTheEnd) {
  Fixture f({});
  f.c.putInArray("a.x", Value(1));
  f.c.putInArray("b", Value(2));
  // "a" is reused, and "y" is created as a map after "x", since a missing map goes to the end of
  // its parent.
  f.c.putInArray("a.y.z", Value(3));
  f.c.putInArray("a.x", Value("again"));  // keeps its place
  f.c.putInArray("b", Value(Map{}));      // a number may be replaced by anything
  // Works only because "b" was just replaced by a map; while it held the number 2, this key would
  // have failed with kType.
  f.c.putInArray("b.c", Value(4));
  f.c.putInArray("", Value(5));  // the empty key is one empty name
  EXPECT_EQ(to_json(f.c.array.at("data")),
            R"({"a": {"x": "again", "y": {"z": 3}}, "b": {"c": 4}, "": 5})");
  EXPECT_EQ(f.c.get(""), Value(5));
}

TEST(ConverterTree, StoringThroughANonMapFailsAndChangesNothing) {
  Fixture f({});
  f.c.putInArray("truck.speed", Value(12));
  f.c.putInArray("truck.make", Value("Volvo"));
  // The whole tree as text, so a half-made branch would show as a difference.
  const std::string before = to_json(f.c.array);
  // putInArray stops at the first name that holds a non-map. With "truck.speed.a.b" that is
  // "speed", before a map for "a" could be made.
  for (const char* key : {"truck.speed.limit", "truck.make.name.x", "truck.speed.a.b"}) {
    EXPECT_EQ(kind_of([&] { f.c.putInArray(key, Value(1)); }), FailureKind::kType) << key;
    EXPECT_EQ(to_json(f.c.array), before) << key;
  }
}

TEST(ConverterTree, EveryConverterStartsWithItsOwnEmptySnapshot) {
  Fixture a({});
  a.c.putInArray("x", Value(1));
  // Built while the first converter is alive and holds "x", so a snapshot shared between the two
  // would be seen.
  Fixture b({});
  EXPECT_EQ(to_json(b.c.array), R"({"data": {}})");
  EXPECT_EQ(kind_of([&] { b.c.get("x"); }), FailureKind::kMissingKey);
}

// ---- Rounding against Python's round(x, 4) ----------------------------------------------------

std::string bits_hex(double d) {
  // 16 hex digits and the closing NUL need 17 bytes.
  char buf[20];
  // The bits tell apart what a decimal text or == may not, such as 0.0 and -0.0; 1.0 becomes
  // 3ff0000000000000.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, std::bit_cast<uint64_t>(d));
  return buf;
}

// Python's round(x, 4) of every value, as the bits of the result.
std::vector<std::string> python_round4(const std::vector<double>& values) {
  std::string input;
  for (double v : values) input += bits_hex(v) + "\n";
  // Rebuilds each double from its bits, rounds it, and writes the bits of the result, one line for
  // each input line and in the same order.
  const char* script = R"(
import struct, sys
out = []
for line in sys.stdin:
    x = struct.unpack('<d', struct.pack('<Q', int(line, 16)))[0]
    out.append('%016x' % struct.unpack('<Q', struct.pack('<d', round(x, 4)))[0])
sys.stdout.write('\n'.join(out) + '\n')
)";
  testing::CommandResult r = testing::run_python(script, {}, input);
  // This check does not stop the test; if the script failed, the size check in expect_like_python
  // ends the comparison.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares bit for bit, so the sign of a zero and the payload of a NaN must match as well. Both
// vectors have the same length and order.
void expect_like_python(const std::vector<double>& inputs, const std::vector<double>& ours,
                        const char* what) {
  std::vector<std::string> want = python_round4(inputs);
  // Returns before the loop, which would otherwise index past the end of a short answer.
  ASSERT_EQ(want.size(), inputs.size()) << what;
  int shown = 0;
  int wrong = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (bits_hex(ours[i]) != want[i]) {
      ++wrong;
      // Prints the first 10 differences in detail and goes on counting the rest, so a broad
      // failure stays readable.
      if (shown++ < 10) {
        ADD_FAILURE() << what << ": round4(" << bits_hex(inputs[i]) << " = "
                      << Value(inputs[i]).to_text() << ") gave " << bits_hex(ours[i]) << ", Python "
                      << want[i];
      }
    }
  }
  EXPECT_EQ(wrong, 0) << what << " of " << inputs.size();
}

// Values around which rounding is delicate: exact ties n + odd/32, their neighbours, and the
// doubles nearest to the halfway points (2k+1)/20000.
void add_delicate(std::vector<double>& out, double x) {
  // The neighbours show whether rounding goes by the exact value: 2.03125 is a tie and gives
  // 2.0312, the next double above it must give 2.0313, and the next below gives 2.0312.
  out.push_back(x);
  out.push_back(std::nextafter(x, INFINITY));
  out.push_back(std::nextafter(x, -INFINITY));
  out.push_back(-x);
}

TEST(Round4, Binary64AgreesWithPython) {
  // A fixed seed, so that a failing input comes back on the next run.
  std::mt19937_64 rng(20240611);
  std::vector<double> in;
  for (int i = 0; i < 40000; ++i) {  // every exponent, signs, subnormals, NaN and infinities
    in.push_back(std::bit_cast<double>(rng()));
  }
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int i = 0; i < 40000; ++i) in.push_back(wide(rng));
  // Magnitudes below 0.001, where the result is at most 10 steps of 0.0001 and many inputs become
  // a signed zero.
  for (int i = 0; i < 20000; ++i) in.push_back(unit(rng) * 1e-3);
  std::uniform_int_distribution<int64_t> whole(-2000000, 2000000);
  std::uniform_int_distribution<int> odd32(0, 15);
  for (int i = 0; i < 10000; ++i) {
    // 10000 / 32 is 312.5, and an odd multiple of it ends in a half, so each of these is an exact
    // tie: 1/32 gives 312.5.
    add_delicate(in, static_cast<double>(whole(rng)) + (2 * odd32(rng) + 1) / 32.0);
    // Halfway in decimal, as 3/20000 = 0.00015, but usually not exactly so in binary. The product
    // may still round to a half, and then the fma error term in round4 has to decide.
    add_delicate(in, static_cast<double>(2 * whole(rng) + 1) / 20000.0);
    // Multiples of 0.1 need no rounding, so they have to come back unchanged.
    add_delicate(in, static_cast<double>(whole(rng) * 1000) / 10000.0);
  }
  // Around the end of the fast path and beyond.
  for (double edge : {0x1p51 / 10000.0, 0x1p52 / 10000.0, 0x1p53 / 10000.0, 1e15, 1e300}) {
    // The step grows with the edge, about 0.035 at the first one, because a fixed step would
    // vanish in the wider spacing of large doubles.
    for (int k = -50; k <= 50; ++k) add_delicate(in, edge + k * 0.03125 * (edge / 2e11));
  }
  // The largest finite double would overflow if multiplied by 10000, so round4 has to send it down
  // its other path; 5e-324 is the smallest subnormal.
  for (double special :
       {0.0, -0.0, 0.00005, -0.00005, 0.00015, 5e-324, 1.7976931348623157e308,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    in.push_back(special);
  }
  std::vector<double> ours;
  ours.reserve(in.size());
  for (double x : in) ours.push_back(round4(x));
  expect_like_python(in, ours, "binary64");
}

TEST(Round4, Binary32ReadsAgreeWithPython) {
  std::mt19937 rng(7);
  std::vector<float> floats;
  // Random bit patterns reach binary32 values of any exponent, NaN and the infinities included.
  for (int i = 0; i < 60000; ++i)
    floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  std::uniform_real_distribution<float> speed(-60.0F, 60.0F);
  std::uniform_real_distribution<float> odometer(0.0F, 900000.0F);
  for (int i = 0; i < 30000; ++i) {
    floats.push_back(speed(rng));
    floats.push_back(odometer(rng));
  }
  std::uniform_int_distribution<int> whole(-200000, 200000);
  for (int i = 0; i < 10000; ++i) {  // exact ties n + odd/32 (exact in binary32 below 2^18)
    // i % 16 walks through the odd numerators 1 to 31.
    float tie = static_cast<float>(whole(rng)) + static_cast<float>(2 * (i % 16) + 1) / 32.0F;
    floats.push_back(tie);
    floats.push_back(std::nextafter(tie, INFINITY));
    floats.push_back(std::nextafter(tie, -INFINITY));
  }
  // 8388607.5 is the last binary32 value with a fraction; from 8388608, which is 2^23, the reader
  // returns values unrounded.
  for (float special : {0.1F, 0.00015F, 123456.78125F, 0.09375F, -0.00004F, 8388607.5F, 8388608.0F,
                        1e-45F, static_cast<float>(NAN), INFINITY}) {
    floats.push_back(special);
  }
  Bytes bytes;
  for (float v : floats) {
    Bytes b = le<float>(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  Fixture f(bytes);
  // Goes through the real reader, as the binary32 rounding is local to converter.cpp. The whole
  // input is one field of 150010 floats, returned so that it is not stored.
  Value read = f.c.float32le("", static_cast<int>(floats.size()), true);
  std::vector<double> in;
  std::vector<double> ours;
  for (size_t i = 0; i < floats.size(); ++i) {
    in.push_back(static_cast<double>(floats[i]));  // widening is exact
    // Item i of the list belongs to floats[i], so Python rounds the same value, widened.
    ours.push_back(read.as_list()[i].as_double());
  }
  expect_like_python(in, ours, "binary32");
}

// ---- Texts -----------------------------------------------------------------------------------

std::string hex_of(std::string_view b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters here: with a signed char, 0xC3 would be negative and c >> 4 would index
  // before the table.
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(ConverterText, EveryLengthAndMixDecodesAsPythonDecodes) {
  // Every length up to five words, at every place within a word, from the bytes at the edges of
  // what is kept: NUL, 0x01, 0x7F, 0x80, 0xFF and letters, in runs and mixed.
  const unsigned char alphabet[] = {0x00, 0x01, 'a', 'Z', 0x7F, 0x80, 0xC3, 0xFF};
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  // decode_text works in 8-byte words and then byte by byte, so 0 to 40 covers each tail length
  // from 0 to 7 after zero to four whole words.
  for (size_t n = 0; n <= 40; ++n) {
    for (int mix = 0; mix < 6; ++mix) {
      std::string t(n, '\0');
      for (size_t i = 0; i < n; ++i) {
        // mix 0: all letters; 1: letters then zero padding; 2: NUL, 0x01 and letters; others:
        // anything from the alphabet.
        const size_t from = mix == 2 ? 3 : std::size(alphabet);
        t[i] = mix == 0   ? 'k'
               : mix == 1 ? (i < n / 2 ? 'k' : '\0')
                          : static_cast<char>(alphabet[rng() % from]);
      }
      texts.push_back(t);
    }
  }
  std::string input;
  for (const std::string& t : texts) input += hex_of(t) + "\n";
  // 'ignore' drops the bytes from 0x80 up and replace drops the NULs, which is the rule of
  // decode_text. An empty result is printed as "-" and turned back into an empty line below.
  testing::CommandResult r = testing::run_python(
      "import sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    t = bytes.fromhex(line).decode('ascii', 'ignore').replace('\\0', '')\n"
      "    print(t.encode().hex() or '-')\n",
      {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream want(r.out);
  for (const std::string& t : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    if (line == "-") line.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
    // Calls decode_text itself, because the text reader takes one byte for a count of 0 and could
    // not test the empty text. The size is passed along, as the text may hold NULs.
    EXPECT_EQ(hex_of(decode_text(bytes, t.size())), line) << hex_of(t);
  }
}

// The plug-in writes the map while the tracker reads it. A byte that changes between being tested
// and being copied must not slip through: the text comes from one copy of the field's bytes.
TEST(ConverterText, ABytePlugInChangesDuringTheReadIsNeverKeptAsNulOrHigh) {
  // The process id keeps test runs at the same time from sharing one block.
  const std::string name = "ferrowyn-test-flip-" + std::to_string(::getpid());
  // Declared before the two blocks, so its destructor runs after theirs and the name is removed
  // last, also when the test ends early.
  struct Unlink {
    std::string name;
    ~Unlink() { platform::unlink_shared_block(name); }
  } unlink{name};
  constexpr size_t kField = 64;
  // Two openings of one name play the two programs: the thread writes through the first and the
  // converter reads through the second.
  std::unique_ptr<platform::Block> plugin = platform::open_shared_block(name, kField);
  std::unique_ptr<platform::Block> mapped = platform::open_shared_block(name, kField);
  std::memset(plugin->data(), 'a', kField);  // a full field, no NUL: the plain ASCII case

  // One byte cycles through a letter, NUL, a letter and 0xE9 for as long as the reads go on.
  std::atomic_ref<unsigned char> byte(plugin->data()[21]);
  // Destroying a thread that is still joinable ends the program, so the destructor stops and joins
  // it. Declared after the blocks, it is destroyed before them, and the writer is gone before its
  // memory is.
  struct Flipper {
    std::atomic<bool> stop{false};
    std::thread thread;
    void end() {
      stop = true;
      // After a first call the thread is no longer joinable, so the destructor can safely call end
      // again.
      if (thread.joinable()) thread.join();
    }
    ~Flipper() { end(); }
  } flipper;
  // Relaxed order is enough, because the test looks at the value of this one byte and at no other
  // data that would have to arrive with it.
  flipper.thread = std::thread([&] {
    const unsigned char cycle[] = {'b', 0x00, 'c', 0xE9};
    for (size_t i = 0; !flipper.stop.load(std::memory_order_relaxed); ++i) {
      byte.store(cycle[i % 4], std::memory_order_relaxed);
    }
  });

  Converter c(*mapped);
  size_t bad = 0;
  size_t changed = 0;  // decodes that saw the flipping byte as other than 'b'
  for (int i = 0; i < 200000 && bad == 0; ++i) {
    // The previous read left the cursor at the end of the field; without this the second pass
    // would fail as a short read.
    c.seek(0);
    const std::string text = c.read(Reader::kChar, kField).as_string();
    for (unsigned char ch : text) bad += ch == 0 || ch >= 0x80;
    // A dropped NUL or 0xE9 shortens the text, and 'c' keeps its length but differs at index 21.
    // The size goes first, so the index is used just on a full text.
    changed += text.size() != kField || text[21] != 'b';
  }
  flipper.end();
  EXPECT_EQ(bad, 0u) << "a NUL or a byte of 0x80 and above was kept";
  // Without a change seen during the reads, the check above would pass without having tested
  // anything.
  EXPECT_GT(changed, 0u) << "the byte never changed during the reads";
}

}  // namespace
}  // namespace ferrowyn::telemetry
