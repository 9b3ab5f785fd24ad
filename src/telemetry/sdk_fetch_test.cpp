// The whole map read by fetch, checked against maps written by the map writer (which places
// every field at its literal offset from its own table) and against a Python decoder of the same
// bytes (struct, round(x, 4), dict insertion order).

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tools/map_writer.hpp"

namespace ferrowyn::telemetry {
namespace {

using Bytes = std::vector<unsigned char>;
using tools::FieldLayout;
using tools::FieldType;
using tools::MapWriter;

// A fresh converter over a copy of the bytes, filled by fetch.
struct Read {
  // block must stay declared before converter, since the converter is built from *block. Nothing
  // is read here; callers run fetch themselves so that they can catch its failure and still look
  // at the snapshot.
  explicit Read(const Bytes& bytes)
      : block(platform::make_memory_block(bytes)), converter(*block) {}
  std::unique_ptr<platform::Block> block;
  Converter converter;
  // Gives the whole tree, which a test can also inspect after a failed fetch to see which fields
  // had been stored.
  const Value& snapshot() { return converter.array.at("data"); }
};

// Follows a dotted path one name at a time: "wheels.count" looks up "wheels", then "count" inside
// it. At the last name dot is npos, and substr with that length takes the rest of the path. List
// indexes are not understood, so callers pick the trailer record first and pass only the path
// inside it.
const Value& walk(const Value& tree, const std::string& path) {
  const Value* node = &tree;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    node = &node->at(path.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return *node;
    start = dot + 1;
  }
}

// ---- The Python decoder -----------------------------------------------------------------------

const char* const kPythonDecoder = R"PY(
import json, struct, sys

req = json.load(sys.stdin)
SIZE = {'bool': 1, 'u32': 4, 'i32': 4, 'u64': 8, 'i64': 8, 'f32': 4, 'f64': 8, 'str': 1,
        'version': 8, 'game': 4}
FMT = {'u32': '<I', 'i32': '<i', 'u64': '<Q', 'i64': '<q', 'f32': '<f', 'f64': '<d'}
GAMES = ['unknown', 'eut2', 'ats']

class Short(Exception):
    pass

def item(t, b, o):
    if t == 'bool':
        return b[o] != 0
    if t == 'version':
        major, minor = struct.unpack_from('<II', b, o)
        return '%d.%d' % (major, minor)
    if t == 'game':
        i = struct.unpack_from('<I', b, o)[0]
        return {'id': i, 'name': GAMES[i]}
    v = struct.unpack_from(FMT[t], b, o)[0]
    return round(v, 4) if t in ('f32', 'f64') else v

def field(t, count, b, o):
    if o + (count if t == 'str' else max(count, 1) * SIZE[t]) > len(b):
        raise Short()
    if t == 'str':
        return ''.join(chr(c) for c in b[o:o + count] if 0 < c < 0x80)
    if count > 1:
        return [item(t, b, o + i * SIZE[t]) for i in range(count)]
    return item(t, b, o)

def put(tree, key, v):
    names = key.split('.')
    for n in names[:-1]:
        tree = tree.setdefault(n, {})
    tree[names[-1]] = v

def xyz():
    return {'X': None, 'Y': None, 'Z': None}

def trailer_shape():
    return {
        'wheels': {'position': xyz(), 'steerable': None, 'simulated': None, 'powered': None,
                   'liftable': None, 'onGround': None, 'substance': None, 'count': None,
                   'damage': None, 'suspDeflection': None, 'velocity': None, 'steering': None,
                   'rotation': None, 'lift': None, 'liftOffset': None, 'radius': None},
        'cargo': {'damage': None}, 'chassis': {'damage': None}, 'body': {'damage': None},
        'acceleration': {'linearVelocity': xyz(), 'angularVelocity': xyz(),
                         'linearAcceleration': xyz(), 'angularAcceleration': xyz()},
        'hook': {'position': xyz()}, 'position': xyz(),
        'orientation': {'heading': None, 'pitch': None, 'roll': None},
        'model': {'id': None, 'name': None}, 'make': {'id': None, 'name': None},
        'licensePlate': {'country': {'name': None, 'id': None}, 'value': None},
    }

# A block that ends before a field's last byte gives 'short' and what was read before it.
def decode(b):
    snap = {}
    try:
        for key, off, t, count in sorted(req['main'], key=lambda f: f[1]):
            if off >= 6000:
                snap.setdefault('trailers', [])
            put(snap, key, field(t, count, b, off))
        for r in range(10):
            rec = trailer_shape()
            base = 8100 + 1560 * r
            for path, off, t, count in sorted(req['trailer'], key=lambda f: f[1]):
                put(rec, path, field(t, count, b, base + off))
            assert 'None' not in json.dumps(rec)
            snap['trailers'].append(rec)
    except Short:
        return 'short ' + json.dumps(snap)
    return json.dumps(snap)

out = []
for h in req['maps']:
    try:
        out.append(decode(bytes.fromhex(h)))
    except IndexError:
        out.append('IndexError')
print('\n'.join(out))
)PY";

// Rows are [key, offset, type name, count], the order in which the decoder's loops unpack them.
// The type names must be the ones its SIZE and FMT tables use. Sharing the writer's table means
// that both sides of a comparison place fields alike.
Value field_table(std::span<const FieldLayout> fields) {
  List rows;
  for (const FieldLayout& f : fields) {
    rows.push_back(
        Value(List{Value(f.key), Value(static_cast<unsigned long>(f.offset)),
                   Value(tools::type_name(f.type)), Value(static_cast<unsigned long>(f.count))}));
  }
  return Value(std::move(rows));
}

// JSON cannot carry raw bytes, so each byte travels as two digits, high half first (0xA7 becomes
// "a7"), which is the form bytes.fromhex takes back.
std::string hex(const Bytes& b) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Python's snapshot text of every map ("IndexError" for a game id without a name, "short " and
// what was read for a block that ends early).
std::vector<std::string> python_snapshots(const std::vector<Bytes>& maps) {
  // All maps go to Python in one request and so in one process. The answers come back in the same
  // order, and callers match them up by index.
  List hexes;
  for (const Bytes& m : maps) hexes.push_back(Value(hex(m)));
  Value req(Map{{"main", field_table(tools::main_fields())},
                {"trailer", field_table(tools::trailer_fields())},
                {"maps", Value(std::move(hexes))}});
  testing::CommandResult r = testing::run_python(kPythonDecoder, {}, to_json(req));
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that has a result. The
  // test goes on after a failed run, so callers assert the number of lines before they index into
  // them.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  // One line is one map: json.dumps escapes line breaks inside texts, so a snapshot never spans
  // two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), maps.size());
  return lines;
}

// Our snapshot text of a map, in the decoder's form.
std::string our_snapshot(const Bytes& bytes) {
  // The result is compared as text with the decoder's line. Both sides write keys in the order
  // they were inserted, so a field stored too early or too late shows up even if its value is
  // right.
  Read read(bytes);
  try {
    fetch(read.converter);
  } catch (const Failure& f) {
    if (f.kind() == FailureKind::kIndex) return "IndexError";
    // The decoder knows a single kind of short block, while fetch reports a read that runs out and
    // a seek past the end separately. Both are folded into "short " here; which one applies is
    // checked in NoBytePatternCrashesIt.
    if (f.kind() == FailureKind::kDecoding || f.kind() == FailureKind::kPosition) {
      return "short " + to_json(read.snapshot());
    }
    return std::string(f.text());
  }
  return to_json(read.snapshot());
}

// ---- A map with a distinct value in every field -------------------------------------------------

// The value the fixture writes into field number n, and what the snapshot must then hold. All
// floats have at most four decimals and are exact in binary32, so they read back unchanged.
struct Planted {
  // The two differ for flags, where a byte becomes true or false, and for the game, where an id
  // becomes a map with its name. Elsewhere they are the same value.
  Value written;
  Value read;
};

Planted plant(const FieldLayout& f, int n) {
  // A field with a count of 1 is a bare value, not a list of one, just as the decoder builds lists
  // only for a count above 1. j tells the items of an array apart.
  auto items = [&](auto make) {
    if (f.count == 1) return make(0);
    List list;
    for (size_t j = 0; j < f.count; ++j) list.push_back(make(static_cast<int>(j)));
    return Value(std::move(list));
  };
  switch (f.type) {
    // The bytes cycle through 0, 100 and 200, so the reader must accept nonzero values other than
    // 1, including one with the top bit set. Field 1 holds 100 and is true, field 3 holds 0 and is
    // false.
    case FieldType::kBool: {
      // Nonzero bytes of every size mean true.
      Value bytes = items([&](int j) { return Value(((n + j) % 3) * 100); });
      Value bools = items([&](int j) { return Value((n + j) % 3 != 0); });
      return {bytes, bools};
    }
    // The values lie above 2^31, so reading them as signed would turn them negative. Neighbouring
    // items differ by 1 and fields by 1000, which exposes a read from the wrong offset.
    case FieldType::kU32: {
      Value v = items([&](int j) { return Value(4000000000u - 1000u * n - j); });
      return {v, v};
    }
    // Negative throughout, starting at -100001 for field 1, so an unsigned read would give a large
    // positive number.
    case FieldType::kI32: {
      Value v = items([&](int j) { return Value(-100000 * n - j - 1); });
      return {v, v};
    }
    // Above the largest signed 64-bit value (about 9.22e18), so these survive only if the value
    // stays unsigned on the whole way into the snapshot and its JSON.
    case FieldType::kU64: {
      Value v = items([&](int j) {
        return Value(static_cast<unsigned long long>(18000000000000000000ULL + 1000ULL * n + j));
      });
      return {v, v};
    }
    // Close to the lower end of the signed range and far beyond the 2^53 up to which a double
    // holds every integer, so a detour through a double would lose the last digits.
    case FieldType::kI64: {
      Value v = items([&](int j) { return Value(-9000000000000000000LL + 1000LL * n + j); });
      return {v, v};
    }
    // The fraction is one to eight sixteenths, which needs at most four decimals, so rounding
    // leaves it alone. Field 1, item 0 holds 16 + 0.0625 * 2 = 16.125.
    case FieldType::kF32: {
      Value v = items([&](int j) { return Value(n * 16 + j + 0.0625 * (1 + (n + j) % 8)); });
      return {v, v};
    }
    // Field 1, item 0 holds -1000003.5. From field 9 on the numbers exceed 2^23, where binary32
    // has no halves left, so a value squeezed through 32 bits would differ.
    case FieldType::kF64: {
      Value v = items([&](int j) { return Value(-(n * 1000003.0) - j - 0.5); });
      return {v, v};
    }
    // A text too long for its field keeps its tail, because the field number at the end is what
    // makes it unique. Cut texts fill the field to its last byte.
    case FieldType::kText: {
      std::string text = std::string(f.key) + "#" + std::to_string(n);
      if (text.size() > f.count) text = text.substr(text.size() - f.count);
      return {Value(text), Value(text)};
    }
    // Both halves are unsigned 32-bit numbers. The minor part is above 2^31, so a signed read
    // would print a minus sign: field 5 holds "5.4000000005".
    case FieldType::kVersion: {
      std::string v = std::to_string(n) + "." + std::to_string(4000000000u + n);
      return {Value(v), Value(v)};
    }
    // The map stores only the id; the name is added by the reader, so the two sides differ here.
    case FieldType::kGame:
      return {Value(2), Value(Map{{"id", 2}, {"name", "ats"}})};
  }
  return {};
}

struct Fixture {
  Bytes bytes = Bytes(tools::kMapSize, 0);
  std::vector<std::pair<std::string, Value>> expected;  // snapshot path, value
};

// n runs on across the main fields and all ten trailer records, so the same field holds a
// different number in each record and a record read from the wrong place is noticed. Flags and the
// game id repeat by nature.
Fixture distinct_fixture() {
  Fixture fx;
  MapWriter w(fx.bytes);
  int n = 1;
  for (const FieldLayout& f : tools::main_fields()) {
    Planted p = plant(f, n++);
    w.set(f.key, p.written);
    fx.expected.emplace_back(std::string(f.key), p.read);
  }
  for (size_t r = 0; r < tools::kTrailerRecords; ++r) {
    for (const FieldLayout& f : tools::trailer_fields()) {
      Planted p = plant(f, n++);
      std::string key = "trailers." + std::to_string(r) + "." + std::string(f.key);
      w.set(key, p.written);
      fx.expected.emplace_back(key, p.read);
    }
  }
  return fx;
}

TEST(Fetch, EveryFieldOfADistinctMapReadsBackAtItsPlace) {
  Fixture fx = distinct_fixture();
  Read read(fx.bytes);
  fetch(read.converter);
  // The last record ends at 8100 + 10 * 1560 = 23700, so fetch must leave the cursor exactly at
  // the end of the map.
  EXPECT_EQ(read.block->tell(), tools::kMapSize);
  const List& trailers = read.converter.get("trailers").as_list();
  ASSERT_EQ(trailers.size(), 10u);
  for (const auto& [key, want] : fx.expected) {
    Value got;
    // "trailers." has nine characters, so the record number begins at index 9.
    // "trailers.3.wheels.count" splits into record 3 and the path "wheels.count", which walk
    // follows inside that record.
    if (key.rfind("trailers.", 0) == 0) {
      size_t dot = key.find('.', 9);
      size_t record = std::stoul(key.substr(9, dot - 9));
      got = walk(trailers[record], key.substr(dot + 1));
    } else {
      got = read.converter.get(key);
    }
    EXPECT_EQ(to_json(got), to_json(want)) << key;
    // The text alone need not show which kind of number the snapshot holds, so the kind is
    // compared as well.
    EXPECT_EQ(got.kind(), want.kind()) << key;
  }
}

TEST(Fetch, KeyOrderAndValuesMatchThePythonDecoder) {
  Fixture fx = distinct_fixture();
  Bytes zero(tools::kMapSize, 0);

  // Texts that fill their field, hold a NUL or bytes of 0x80 and above, and floats that round.
  Bytes edges(tools::kMapSize, 0);
  MapWriter w(edges);
  w.set("truck.make.name", Value(std::string(64, 'S')));
  // The length 14 is given because the text holds a NUL at which a plain literal would end. The
  // decoder skips the NUL and the two bytes above 0x7F and goes on behind them, so it reads "Grne
  // Bohnen".
  w.set("job.cargo.name", Value(std::string("Gr\xc3\xbcne \0Bohnen", 14)));
  // 0x80 and 0xFF are dropped, while 0x7F and the control byte 0x01 stay: the rule is above 0 and
  // below 0x80, not printable.
  w.set("steam.name", Value(std::string("\x80\xff\x7f\x01 ok")));
  w.set("truck.transmission.shifterType", Value(std::string(16, 'h')));
  w.set("trailers.9.licensePlate.value", Value(std::string(64, 'P')));
  w.ticket(std::string(tools::kTicketSize, 'T'));
  w.presence(std::string(tools::kPresenceSize, 'p'));
  // These values sit where rounding to four decimals is delicate. 0.00015 is next to the midpoint
  // of 0.0001 and 0.0002, where the stored bits decide. -0.00001 becomes -0.0, whose sign must be
  // kept. 123456.78125 and 2.03125 are exact ties in binary and go to the even digit, 123456.7812
  // and 2.0312.
  w.set("truck.speed", Value(0.00015));
  w.set("truck.position.X", Value(-0.00001));
  w.set("truck.position.Y", Value(123456.78125));
  w.set("trailers.0.position.Z", Value(2.03125));
  w.set("game.game", Value(1));
  w.set("game.version", Value("1.49"));

  const std::vector<Bytes> maps = {fx.bytes, zero, edges};
  std::vector<std::string> want = python_snapshots(maps);
  ASSERT_EQ(want.size(), maps.size());
  for (size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(our_snapshot(maps[i]), want[i]) << i;
}

TEST(Fetch, ZeroMapReadsAsTheEmptyGame) {
  Read read(Bytes(tools::kMapSize, 0));
  fetch(read.converter);
  Converter& c = read.converter;
  EXPECT_EQ(c.get("game.sdkActive"), Value(false));
  EXPECT_EQ(c.get("game.version"), Value("0.0"));
  EXPECT_EQ(c.get("game.telemetryVersion"), Value("0.0"));
  EXPECT_EQ(to_json(c.get("game.game")), R"({"id": 0, "name": "unknown"})");
  EXPECT_EQ(c.get("steam.ticket"), Value(""));
  EXPECT_EQ(c.get("truck.position.X").kind(), Value::Kind::kFloat);
  EXPECT_EQ(c.get("truck.wheels.radius").as_list().size(), 16u);
  const List& trailers = c.get("trailers").as_list();
  ASSERT_EQ(trailers.size(), 10u);
  for (const Value& t : trailers) EXPECT_EQ(t.at("attached"), Value(false));
  EXPECT_EQ(to_json(trailers[0]), to_json(trailers[9]));
  EXPECT_NE(&trailers[0], &trailers[1]);
}

TEST(Fetch, TopLevelEventAndTrailerKeyOrders) {
  Read read(Bytes(tools::kMapSize, 0));
  fetch(read.converter);
  // Joins the keys in stored order, so the checks below fail when a key moves and not just when
  // one is missing.
  auto keys = [](const Value& map) {
    std::string out;
    for (const auto& [k, v] : map.as_map()) out += (out.empty() ? "" : " ") + k;
    return out;
  };
  Converter& c = read.converter;
  EXPECT_EQ(keys(read.snapshot()),
            "game truck job trailer events navigation controls steam substances trailers");
  EXPECT_EQ(keys(c.get("events")), "job refuelPaid fine ferry train tollgate refuel");
  EXPECT_EQ(keys(c.get("events.job")), "delivered started cancelled finished");
  EXPECT_EQ(keys(c.get("events.job.delivered")),
            "timeTaken startedTimestamp deliveredTimestamp earnedXP cargoDamage distance "
            "autoParked revenue active");
  EXPECT_EQ(keys(c.get("events.fine")), "offence amount active");
  EXPECT_EQ(keys(c.get("events.ferry")), "source destination amount active");
  EXPECT_EQ(keys(c.get("events.ferry.source")), "name id");
  EXPECT_EQ(keys(c.get("trailer")), "cargo liftAxle");
  EXPECT_EQ(keys(c.get("steam")), "id name ticket presence");
  const Value& t = c.get("trailers").as_list()[3];
  // The first eleven keys come from a shape laid out before any field of the record is read, so
  // their order does not follow the offsets. The last four are not in that shape and are appended
  // as they are read.
  EXPECT_EQ(keys(t),
            "wheels cargo chassis body acceleration hook position orientation model make "
            "licensePlate attached accessoryId bodyType chainType");
  EXPECT_EQ(keys(t.at("wheels")),
            "position steerable simulated powered liftable onGround substance count damage "
            "suspDeflection velocity steering rotation lift liftOffset radius");
  EXPECT_EQ(keys(t.at("licensePlate")), "country value");
  EXPECT_EQ(keys(t.at("licensePlate").at("country")), "name id");
}

TEST(Fetch, AnyNonzeroFlagByteIsSet) {
  Bytes bytes(tools::kMapSize, 0);
  MapWriter w(bytes);
  const auto events = tools::event_names();
  // Alternates between the smallest and the largest nonzero byte, so neither a test for exactly 1
  // nor a signed comparison with zero would pass for every event.
  for (size_t i = 0; i < events.size(); ++i) w.flag(events[i], i % 2 ? 255 : 1);
  Read read(bytes);
  fetch(read.converter);
  for (std::string_view e : events) {
    EXPECT_EQ(read.converter.get("events." + std::string(e) + ".active"), Value(true)) << e;
  }
}

TEST(Fetch, GameIdFromThreeEndsTheReadAndStoresNoGame) {
  Bytes bytes(tools::kMapSize, 0);
  MapWriter w(bytes);
  w.set("game.sdkActive", Value(true));
  // The known ids are 0 to 2, so 3 is the first one without a name.
  w.set("game.game", Value(3));
  Read read(bytes);
  try {
    fetch(read.converter);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kIndex);
  }
  // Only what came before the game id.
  EXPECT_EQ(to_json(read.snapshot()),
            R"({"game": {"sdkActive": true, "paused": false, "timestamp": 0, )"
            R"("simulationTimestamp": 0, "renderTimestamp": 0, "multiplayerTimeOffset": 0, )"
            R"("pluginVersion": 0, "version": "0.0"}})");
}

TEST(Fetch, ReadingAgainIntoAFilledConverterGivesTheSameSnapshot) {
  Fixture fx = distinct_fixture();
  Read read(fx.bytes);
  fetch(read.converter);
  const std::string once = to_json(read.snapshot());
  // fetch reads from where the cursor stands and left it at the end of the map, so it has to be
  // put back first. Equal text afterwards shows that keys kept their places and that the trailers
  // were not added a second time.
  read.converter.seek(0);
  fetch(read.converter);
  EXPECT_EQ(to_json(read.snapshot()), once);
}

TEST(Fetch, NoBytePatternCrashesIt) {
  // The fixed seed gives the same maps on every run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  std::vector<Bytes> compared;
  for (int i = 0; i < 300; ++i) {
    Bytes bytes(tools::kMapSize);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    // Two maps in three get id 1 or 2 so that the read goes on to the trailers; a fully random
    // 32-bit id almost always stops it early. The id is copied to offset 52, where the game id
    // lies. Since a random id may still fall below 3, both branches below check the id rather than
    // i.
    const uint32_t id = i % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(i % 3);
    std::memcpy(bytes.data() + 52, &id, 4);
    Read read(bytes);
    try {
      fetch(read.converter);
      EXPECT_LT(id, 3u);
      EXPECT_EQ(read.converter.get("trailers").as_list().size(), 10u);
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::kIndex) << f.text();
      EXPECT_GE(id, 3u);
    }
    // Only the first 24 maps go to Python. Sixteen of them have an id with a name and are compared
    // in full; the other eight should mostly give just "IndexError".
    if (i < 24) compared.push_back(bytes);
  }
  // Blocks that end early fail: a short read, or a seek past their end.
  const std::pair<size_t, FailureKind> short_blocks[] = {
      {0, FailureKind::kDecoding},    {1, FailureKind::kPosition},
      {53, FailureKind::kDecoding},   {4401, FailureKind::kDecoding},
      {8099, FailureKind::kPosition}, {23699, FailureKind::kDecoding},
  };
  for (const auto& [size, kind] : short_blocks) {
    Bytes bytes(size, 0);
    Read read(bytes);
    try {
      fetch(read.converter);
      ADD_FAILURE() << size;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), kind) << size;
    }
  }
  // Random floats (NaN, infinities, subnormals) and texts decode as Python decodes them.
  std::vector<std::string> want = python_snapshots(compared);
  ASSERT_EQ(want.size(), compared.size());
  for (size_t i = 0; i < compared.size(); ++i) EXPECT_EQ(our_snapshot(compared[i]), want[i]) << i;
}

TEST(Fetch, ABlockEndingEarlyLeavesWhatWasReadBeforeTheFailingField) {
  const Bytes good = distinct_fixture().bytes;
  // In the main area, at a seek, in the Steam ticket, before and inside the trailers.
  std::vector<Bytes> cut;
  for (size_t size : {0, 1, 53, 2301, 4401, 6100, 8099, 9000, 23699}) {
    cut.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  }
  std::vector<std::string> want = python_snapshots(cut);
  ASSERT_EQ(want.size(), cut.size());
  for (size_t i = 0; i < cut.size(); ++i) {
    // Makes sure that the decoder itself saw a short block; otherwise two matching lines of
    // another sort would pass without testing a cut.
    ASSERT_EQ(want[i].rfind("short ", 0), 0u) << cut[i].size();
    EXPECT_EQ(our_snapshot(cut[i]), want[i]) << cut[i].size();
  }
}

// A block whose bytes the plug-in rewrites while fetch reads them: the read at offset `at` comes
// back from bytes in which one byte has changed.
class WrittenWhileRead final : public platform::Block {
 public:
  WrittenWhileRead(const Bytes& bytes, size_t at, size_t changed)
      : inner_(platform::make_memory_block(bytes)), at_(at), changed_(changed) {}
  size_t size() const override { return inner_->size(); }
  const unsigned char* data() const override { return inner_->data(); }
  unsigned char* data() override { return inner_->data(); }
  size_t tell() const override { return inner_->tell(); }
  size_t seek(int64_t pos) override { return inner_->seek(pos); }
  size_t seek_relative(int64_t delta) override { return inner_->seek_relative(delta); }
  std::span<const unsigned char> read(size_t n) override {
    // The byte changes just before the inner read and only when a read starts exactly at at_, so
    // at_ must be the offset of a field. The flip is an exclusive or: a second read from the same
    // offset would undo it.
    if (inner_->tell() == at_) inner_->data()[changed_] ^= 0x01;
    return inner_->read(n);
  }
  void write(std::span<const unsigned char> bytes) override { inner_->write(bytes); }

 private:
  std::unique_ptr<platform::Block> inner_;
  size_t at_;
  size_t changed_;
};

// fetch reads the block in place, field by field: a field gives the bytes it holds when it is read.
TEST(Fetch, AMapWrittenWhileFetchReadsItGivesEachFieldAsItWasRead) {
  const Bytes bytes = distinct_fixture().bytes;
  const size_t speed = tools::find_field("truck.speed")->offset;
  const size_t make = tools::find_field("truck.make.name")->offset;
  auto make_name = [](const Bytes& map) {
    Read read(map);
    fetch(read.converter);
    return read.converter.get("truck.make.name");
  };
  Bytes written = bytes;
  written[make] ^= 0x01;
  const Value want = make_name(written);
  // Shows that flipping this bit really changes the decoded name. Without that, the final check
  // would also hold if fetch had returned the old bytes.
  ASSERT_NE(want, make_name(bytes));

  // The first byte of truck.make.name changes when truck.speed, read before it, is read.
  WrittenWhileRead block(bytes, speed, make);
  // truck.speed is read before the name, so the flip is in place when the name's turn comes. A
  // fetch that copied the whole map up front would still give the old name and fail here.
  Converter converter(block);
  fetch(converter);
  EXPECT_EQ(converter.get("truck.make.name"), want);
}

TEST(MapWriter, RefusesWhatDoesNotFit) {
  Bytes bytes(tools::kMapSize, 0);
  MapWriter w(bytes);
  // Only a Failure counts as a refusal; an exception of another type leaves the lambda and fails
  // the test.
  auto fails = [&](auto fn) {
    try {
      fn();
    } catch (const Failure&) {
      return true;
    }
    return false;
  };
  // One case per limit: an unknown path, a text one character too long, a negative count, 17
  // values for 16 wheels, record 10 where the last is 9, and a four-byte number starting three
  // bytes before the end of the map.
  EXPECT_TRUE(fails([&] { w.set("truck.nothing", Value(1)); }));
  EXPECT_TRUE(fails([&] { w.set("steam.name", Value(std::string(65, 'x'))); }));
  EXPECT_TRUE(fails([&] { w.set("truck.wheels.count", Value(-1)); }));
  EXPECT_TRUE(fails([&] { w.set("truck.wheels.radius", Value(List(17, Value(1.0)))); }));
  EXPECT_TRUE(fails([&] { w.set("trailers.10.attached", Value(true)); }));
  EXPECT_TRUE(fails([&] { w.put(tools::kMapSize - 3, FieldType::kU32, 1, Value(1)); }));
  // All the refused writes shared one zeroed map, so a single byte written before a check failed
  // would show here.
  EXPECT_EQ(bytes, Bytes(tools::kMapSize, 0)) << "a refused write writes nothing";
}

}  // namespace
}  // namespace ferrowyn::telemetry
