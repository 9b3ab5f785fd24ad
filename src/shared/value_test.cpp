/*
 * Checks value truth, map order, typed access, text form, equality, arithmetic and rounding
 * against tables of expected results, then against Python itself. Results are mostly compared as
 * JSON text, often with the kind name in front, because plain equality cannot tell 2 from 2.0 or
 * 0.0 from -0.0. Failing calls go through one helper that turns the thrown Failure into its kind.
 * The last test draws random operands, sends every case as a line to one Python process, and
 * compares the answers by position, so the order of cases and lines must stay the same.
 */
#include "shared/value.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "testing/testing.hpp"

namespace ferrowyn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN equals nothing, itself included, so checks on it go through a text, std::isnan or a fixed
// expected result.
const double kNaN = std::nan("");

// The kind and the JSON form together: 2 and 2.0, 0.0 and -0.0 differ.
std::string shown(const Value& v) { return std::string(v.kind_name()) + " " + to_json(v); }

// Runs fn and returns the kind of the Failure it throws. Another type of exception is not caught
// here and ends the test.
FailureKind failure_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind();
  }
  // ADD_FAILURE records the error without leaving the function. A case that expects kOther
  // therefore still fails when nothing was thrown, although the value returned below matches.
  ADD_FAILURE() << "no failure";
  return FailureKind::kOther;
}

TEST(ValueTruth, FalseOnlyForEmptyAndZeroValues) {
  const struct {
    // Texts, lists and maps count by size, not by content: "0", " " and a list holding one null
    // are all true. 1e-300 is there because any nonzero float is true, however small.
    Value value;
    bool truthy;
  } cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-1), true},
      {Value(UINT64_MAX), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(1e-300), true},
      {Value(kNaN), true},
      {Value(""), false},
      {Value("0"), true},
      {Value(" "), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Map{}), false},
      {Value(Map{{"", Value()}}), true},
  };
  // The streamed text is built only when the check fails.
  for (const auto& c : cases) EXPECT_EQ(c.value.truthy(), c.truthy) << shown(c.value);
}

TEST(ValueMap, KeepsFirstInsertionOrderAndSetsInPlace) {
  Map m{{"b", 1}, {"a", 2}, {"b", 3}};  // a repeated key in the list keeps its first place
  // Comparing the JSON text checks the order of the keys together with their values.
  EXPECT_EQ(to_json(Value(m)), "{\"b\": 3, \"a\": 2}");
  m.set("c", 4);
  m.set("a", "again");
  // Equal addresses show that operator[] returned the stored entry, not a second one. Entries live
  // in a vector, so such a pointer must not be kept across an insertion like the one on the next
  // line, which may move them.
  EXPECT_EQ(&m["c"], m.find("c"));  // operator[] finds an existing key
  m["d"];                           // and appends null for a new one
  EXPECT_EQ(to_json(Value(m)), "{\"b\": 3, \"a\": \"again\", \"c\": 4, \"d\": null}");
  // The first erase reports true and the second false, as the key is gone by then.
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  m.set("a", 5);  // after removal a key goes to the end
  EXPECT_EQ(to_json(Value(m)), "{\"b\": 3, \"c\": 4, \"d\": null, \"a\": 5}");
  EXPECT_EQ(m.find("zz"), nullptr);

  Value tree(Map{{"job", Map{{"cargo", "wood"}}}});
  // at and as_map both return references into the tree. If either gave a copy, the check below
  // would still read "wood".
  tree.at("job").as_map().set("cargo", "steel");  // nested values change in place
  EXPECT_EQ(tree.at("job").at("cargo"), Value("steel"));
}

TEST(ValueAccess, WrongKindsAndMissingEntriesFailWithTheirKind) {
  // Both values are const, so the table uses the const overloads. On a Value, [] is the same
  // lookup as at and fails on a missing key, while [] on a Map inserts null.
  const Value map(Map{{"speed", 1.5}});
  const Value list(List{1});
  const struct {
    const char* name;
    // In calls such as map.at(0) the literal becomes a size_t by a standard conversion, which wins
    // over the text overload, so these really are index lookups.
    std::function<void()> call;
    FailureKind kind;
  } cases[] = {
      {"missing key", [&] { map.at("rpm"); }, FailureKind::kMissingKey},
      {"missing key via []", [&] { map["rpm"]; }, FailureKind::kMissingKey},
      {"index past the end", [&] { list.at(1); }, FailureKind::kIndex},
      {"key of a list", [&] { list.at("a"); }, FailureKind::kType},
      {"index of a map", [&] { map.at(0); }, FailureKind::kType},
      {"float as int", [&] { Value(1.0).as_int(); }, FailureKind::kType},
      {"bool as int", [&] { Value(true).as_int(); }, FailureKind::kType},
      {"unsigned above int64 as int", [&] { Value(UINT64_MAX).as_int(); }, FailureKind::kType},
      {"negative as uint", [&] { Value(-1).as_uint(); }, FailureKind::kType},
      {"text as number", [&] { Value("1").as_double(); }, FailureKind::kType},
      {"int as text", [&] { Value(1).as_string(); }, FailureKind::kType},
      {"null as bool", [&] { Value().as_bool(); }, FailureKind::kType},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.call), c.kind) << c.name;
  // The table has already shown that this call throws; here only the message matters, which must
  // name the missing key.
  try {
    map.at("rpm");
  } catch (const Failure& f) {
    EXPECT_NE(f.text().find("rpm"), std::string::npos) << f.text();
  }
  // One form per integer: an unsigned value in the signed range is a plain int.
  EXPECT_EQ(Value(uint64_t{5}).kind(), Value::Kind::kInt);
  // 2^63 is INT64_MAX + 1, the smallest integer stored as kUint.
  EXPECT_EQ(Value(uint64_t{1} << 63).kind(), Value::Kind::kUint);
  // A non-negative kInt is accepted by as_uint, through the path beside its kUint shortcut.
  EXPECT_EQ(Value(int64_t{5}).as_uint(), 5u);
  EXPECT_EQ(Value(7).as_double(), 7.0);
}

TEST(ValueText, LikePythonStr) {
  const struct {
    Value value;
    // A whole float keeps its ".0" and a zero its sign. UINT64_MAX must print as unsigned; read as
    // signed, the same bits would give -1.
    const char* text;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(kNaN), "nan"},
      {Value(kInf), "inf"},
      {Value(-kInf), "-inf"},
      {Value(1.0), "1.0"},
      {Value(1e-05), "1e-05"},
      {Value(-0.0), "-0.0"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value("plain é"), "plain é"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.text);
}

TEST(ValueEquality, NumbersCompareByExactValue) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(UINT64_MAX), Value(UINT64_MAX));
  // 2^53 + 1 has no binary64 form and would round to 2^53, so converting the integer to double
  // before comparing would wrongly call these equal.
  EXPECT_NE(Value(int64_t{9007199254740993}), Value(9007199254740992.0));
  // The same trap at the top of the range: UINT64_MAX is 2^64 - 1 and rounds up to 2^64 as a
  // double.
  EXPECT_NE(Value(UINT64_MAX), Value(18446744073709551616.0));
  EXPECT_EQ(Value(uint64_t{1} << 63), Value(9223372036854775808.0));
  EXPECT_NE(Value(kNaN), Value(kNaN));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(1), Value("1"));
  // Equality goes down through lists and maps, with int and float swapped at both levels.
  EXPECT_EQ(Value(List{1, Map{{"a", 2.0}}}), Value(List{1.0, Map{{"a", 2}}}));
  EXPECT_NE(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));  // order counts
}

// ---------------------------------------------------------------------------------------------
// Arithmetic.

TEST(ValueArithmetic, KindsRangesAndExactness) {
  using Op = Value (*)(const Value&, const Value&);
  // 2^63, the first integer past the signed range: the sum INT64_MAX + 1 and the absolute value of
  // INT64_MIN.
  const Value big(uint64_t{1} << 63);
  const struct {
    const char* name;
    Op op;
    Value a;
    Value b;
    // The expected kind counts as much as the number. INT64_MAX * 4 is 2^65 - 4, too large for 64
    // bits, so it becomes the float 2^65. INT64_MAX / UINT64_MAX lies about 2^-65 below one half,
    // far less than the spacing of doubles there, so it rounds to exactly 0.5.
    Value result;
  } cases[] = {
      {"int + int stays int", add, 2, 3, 5},
      {"int + float is float", add, 2, 0.5, 2.5},
      {"int + whole float is float", add, 2, 1.0, 3.0},
      {"bool counts as 1", add, true, true, 2},
      {"into the unsigned range", add, INT64_MAX, 1, big},
      {"back into the signed range", subtract, big, 1, INT64_MAX},
      {"above uint64 becomes float", add, UINT64_MAX, 1, 18446744073709551616.0},
      {"below int64 becomes float", subtract, INT64_MIN, 1, -9223372036854775808.0},
      {"negative from unsigned", subtract, 0, UINT64_MAX, -18446744073709551615.0},
      {"uint64 minus itself", subtract, UINT64_MAX, UINT64_MAX, 0},
      {"int * int", multiply, -4, 5, -20},
      {"product leaves the range", multiply, INT64_MAX, 4, 36893488147419103228.0},
      {"largest product", multiply, UINT64_MAX, UINT64_MAX, 3.402823669209385e+38},
      {"huge negative product", multiply, INT64_MIN, UINT64_MAX, -1.7014118346046923e+38},
      {"int * float", multiply, 3, 0.1, 0.30000000000000004},
      {"true division of ints is float", true_divide, 4, 2, 2.0},
      {"one third", true_divide, 1, 3, 0.3333333333333333},
      {"negative zero quotient", true_divide, 0, -5, -0.0},
      // Rounded once from the exact quotient; dividing the two doubles gives ...82.0.
      {"big ints divided exactly", true_divide, int64_t{3328137624388645948}, 508,
       6551452016513083.0},
      {"unsigned divided exactly", true_divide, uint64_t{14542538676548654325u}, 30,
       4.8475128921828845e+17},
      {"big over big", true_divide, INT64_MAX, UINT64_MAX, 0.5},
      {"2**53 + 1 over 1", true_divide, int64_t{9007199254740993}, 1, 9007199254740992.0},
      {"float division", true_divide, 1.0, 4, 0.25},
      {"float overflow", multiply, 1e308, 10, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = c.op(c.a, c.b);
    // Comparing with == would accept 2.0 where the integer 2 is required, and 0.0 for -0.0.
    EXPECT_EQ(shown(r), shown(c.result));
  }
  // 2^63 does not fit the signed range, so the result must move to kUint instead of overflowing.
  EXPECT_EQ(shown(absolute(Value(INT64_MIN))), shown(big));
  EXPECT_EQ(shown(absolute(Value(-2.5))), shown(Value(2.5)));
  EXPECT_EQ(shown(absolute(Value(-0.0))), shown(Value(0.0)));
}

TEST(ValueArithmetic, ComparesExactlyAcrossIntAndFloat) {
  const struct {
    Value a;
    Value b;
    // A 0 does not prove equality, since a NaN operand gives 0 too. -9223372036854777856.0 is
    // -2^63 - 2048, the next double below INT64_MIN, so INT64_MIN compares as greater although the
    // float is outside the int64 range.
    int result;
  } cases[] = {
      {1, 2, -1},
      {2, 1.5, 1},
      {1, 1.0, 0},
      {int64_t{9007199254740993}, 9007199254740992.0, 1},
      {9007199254740992.0, int64_t{9007199254740993}, -1},
      {UINT64_MAX, 18446744073709551616.0, -1},
      {INT64_MIN, -9223372036854775808.0, 0},
      {INT64_MIN, -9223372036854777856.0, 1},
      {-1, -0.5, -1},
      {0, -0.0, 0},
      {5, kInf, -1},
      {5, -kInf, 1},
      {1e300, UINT64_MAX, 1},
      {true, 0.5, 1},
      {kNaN, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_numbers(c.a, c.b), c.result) << shown(c.a) << " vs " << shown(c.b);
  }
}

TEST(ValueArithmetic, RefusesNonNumbersAndDivisionByZero) {
  const struct {
    const char* name;
    // Every form of zero is refused as a divisor: 0, 0.0, -0.0 and false, which counts as 0. Zero
    // over zero fails too and does not give NaN.
    std::function<void()> call;
    FailureKind kind;
  } cases[] = {
      {"text + int", [] { add(Value("1"), Value(1)); }, FailureKind::kType},
      {"null - int", [] { subtract(Value(), Value(1)); }, FailureKind::kType},
      {"list * int", [] { multiply(Value(List{}), Value(2)); }, FailureKind::kType},
      {"compare a map", [] { compare_numbers(Value(1), Value(Map{})); }, FailureKind::kType},
      {"absolute of text", [] { absolute(Value("-1")); }, FailureKind::kType},
      {"int / 0", [] { true_divide(Value(1), Value(0)); }, FailureKind::kOther},
      {"float / 0.0", [] { true_divide(Value(1.5), Value(0.0)); }, FailureKind::kOther},
      {"0 / -0.0", [] { true_divide(Value(0), Value(-0.0)); }, FailureKind::kOther},
      {"int / false", [] { true_divide(Value(1), Value(false)); }, FailureKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.call), c.kind) << c.name;
  try {
    true_divide(Value(1), Value(0));
  } catch (const Failure& f) {
    // kOther covers several failures, so the text is what identifies this one.
    EXPECT_EQ(f.text(), "division by zero");
  }
}

// ---------------------------------------------------------------------------------------------
// Rounding.

TEST(ValueRounding, HalfToEvenOnTheExactBinaryValue) {
  const struct {
    double x;
    // Adding 0.5 and taking the floor would fail here: 0.49999999999999994 + 0.5 rounds to 1.0,
    // and 2^52 + 1 + 0.5 rounds to 2^52 + 2. The result is an integer, so -0.5 gives a plain 0.
    int64_t result;
  } whole[] = {
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {-2.5, -2},
      {2.4999999999999996, 2},  // just below the half: no tie
      {2.5000000000000004, 3},
      {0.49999999999999994, 0},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1, already whole
      {-9223372036854775808.0, INT64_MIN},
      {1e18, 1000000000000000000},
  };
  for (const auto& c : whole) EXPECT_EQ(round_half_even(c.x), c.result) << c.x;
  // The limits are not symmetric: -2^63 fits and is in the table above, while 2^63 does not. The
  // last value is the next double below -2^63.
  for (double bad : {kNaN, kInf, -kInf, 9223372036854775808.0, -9223372036854777856.0}) {
    EXPECT_EQ(failure_kind([bad] { round_half_even(bad); }), FailureKind::kOther) << bad;
  }

  const struct {
    double x;
    // Negative digits round to the left of the point. At -2, 1250.0 is a tie between 1200 and 1300
    // and goes to 1200, since 12 is even; 1250.000001 is past the tie and gives 1300.
    int ndigits;
    double result;
  } decimals[] = {
      {0.125, 2, 0.12},                             // exact tie: to even
      {0.375, 2, 0.38},                             // exact tie: to even, upwards
      {2.675, 2, 2.67},                             // 2.67499999... in binary: no tie
      {0.1249, 2, 0.12},      {-0.00001, 4, -0.0},  // the sign survives
      {1.00005, 4, 1.0001},                         // 1.0000500000000001 in binary
      {2.5, 0, 2.0},          {3.5, 0, 4.0},
      {-2.5, 0, -2.0},        {123.456789, 4, 123.4568},
      {1e300, 4, 1e300},      {5e-324, 4, 0.0},
      {5e-324, 330, 5e-324},  {1234.5, -1, 1230.0},
      {1235.0, -1, 1240.0},   {1225.0, -1, 1220.0},
      {1250.0, -2, 1200.0},   {1250.000001, -2, 1300.0},
      {-1350.0, -2, -1400.0}, {50.0, -2, 0.0},
      {-49.0, -2, -0.0},      {99999.0, -3, 100000.0},
      {1e22, -22, 1e22},      {1.7e308, -400, 0.0},
  };
  for (const auto& c : decimals) {
    double r = round_to_decimals(c.x, c.ndigits);
    // The JSON text keeps the sign of zero; as doubles, -0.0 and 0.0 would compare equal.
    EXPECT_EQ(to_json(Value(r)), to_json(Value(c.result))) << c.x << " at " << c.ndigits;
  }
  EXPECT_TRUE(std::isnan(round_to_decimals(kNaN, 4)));
  EXPECT_EQ(round_to_decimals(-kInf, 4), -kInf);
  // The nearest multiple of 10^308 is 2e308, above the largest binary64 number, so no result can
  // be returned.
  EXPECT_EQ(failure_kind([] { round_to_decimals(1.7e308, -308); }), FailureKind::kOther);
}

// ---------------------------------------------------------------------------------------------
// Against Python's own number rules.

TEST(ValuePeer, ArithmeticAndRoundingMatchPython) {
  // The fixed seed repeats the same cases on each run of a build, so a mismatch can be reproduced.
  std::mt19937_64 rng(4103);
  auto pick = [&](size_t n) { return static_cast<int>(rng() % n); };
  // Despite its name this can also return true or false, from the edge list.
  auto integer = [&]() -> Value {
    switch (pick(5)) {
      case 0:
        return Value(pick(2001) - 1000);
      case 1:
        return Value(static_cast<int64_t>(rng()));
      case 2:
        // About half of these draws have the top bit set and are stored as kUint; the others
        // become kInt.
        return Value(static_cast<uint64_t>(rng()));
      case 3:  // around 2^53, where doubles stop being exact
        return Value((int64_t{1} << 53) + pick(9) - 4);
      default: {
        static const Value kEdges[] = {INT64_MIN, INT64_MAX, UINT64_MAX, Value(uint64_t{1} << 63),
                                       0,         true,      false};
        return kEdges[pick(std::size(kEdges))];
      }
    }
  };
  auto floating = [&]() -> double {
    switch (pick(5)) {
      case 0: {
        // Random bits reach all exponents, subnormals and infinities included. NaN patterns are
        // replaced by 0.5; NaN still comes in through the edge list below.
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::isnan(d) ? 0.5 : d;
      }
      case 1:  // exact halves and near-halves at several scales
        // For example a draw of 1125 with exponent 2 gives 125.5 / 100 = 1.255, a decimal half at
        // two digits that binary64 holds only approximately.
        return (pick(2001) - 1000 + 0.5) * std::pow(10.0, -pick(6));
      case 2:
        return static_cast<double>((int64_t{1} << 53) + pick(9) - 4);
      case 3:
        // The shift leaves 53 bits, which a double holds exactly. Subtracting 4.5e15 puts the
        // range on both sides of zero.
        return (static_cast<double>(rng() >> 11) - 4.5e15) / std::pow(10.0, pick(12));
      default: {
        static const double kEdges[] = {
            0.0,   -0.0,  kInf,  -kInf, kNaN, 9223372036854775808.0, 18446744073709551616.0,
            2.675, 0.125, 1e-300};
        return kEdges[pick(std::size(kEdges))];
      }
    }
  };
  auto number = [&]() { return pick(2) == 0 ? integer() : Value(floating()); };

  // The line asks Python; the function computes our answer later, inside the try that turns a
  // Failure into "ERR".
  struct Case {
    std::string line;
    std::function<Value()> ours;
  };
  std::vector<Case> cases;
  using Op = Value (*)(const Value&, const Value&);
  const std::pair<const char*, Op> binary[] = {
      {"add", add}, {"sub", subtract}, {"mul", multiply}, {"div", true_divide}};
  for (int i = 0; i < 6000; ++i) {
    Value a = number();
    // One b in eight is forced to zero, integer or float, so that division by zero comes up often.
    Value b = pick(8) == 0 ? Value(pick(2) == 0 ? 0 : 0.0) : number();
    const auto& [name, op] = binary[pick(std::size(binary))];
    // The closures outlive this round of the loop, so they hold copies of a and b. The form op =
    // op makes a named copy of the structured binding.
    cases.push_back({std::string(name) + " " + to_json(a) + " " + to_json(b),
                     [a, b, op = op] { return op(a, b); }});
    cases.push_back(
        {"cmp " + to_json(a) + " " + to_json(b), [a, b] { return Value(compare_numbers(a, b)); }});
    // Python takes True as equal to 1, while a Value keeps booleans apart from integers, so they
    // are left out of the equality cases.
    if (!a.is_bool() && !b.is_bool()) {
      cases.push_back({"eq " + to_json(a) + " " + to_json(b), [a, b] { return Value(a == b); }});
    }
    // The 0 fills the place of the second operand: each line has an operation and two operands.
    cases.push_back({"abs " + to_json(a) + " 0", [a] { return absolute(a); }});
    double x = floating();
    cases.push_back(
        {"round " + to_json(Value(x)) + " 0", [x] { return Value(round_half_even(x)); }});
    // From -4 to 7 digits, so both sides of the decimal point are rounded.
    int n = pick(12) - 4;
    cases.push_back({"roundn " + to_json(Value(x)) + " " + std::to_string(n),
                     [x, n] { return Value(round_to_decimals(x, n)); }});
  }

  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  testing::CommandResult r = testing::run_command(
      {testing::python(), testing::source_dir() + "/tests/peers/json/arith.py"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) expected.push_back(line);
  // Answers are matched to cases by index, so the test must stop here if the counts differ;
  // otherwise the loop could read past the end of expected.
  ASSERT_EQ(expected.size(), cases.size());

  int failures = 0;
  // Stops after ten mismatches, since one wrong rule could otherwise report thousands.
  for (size_t i = 0; i < cases.size() && failures < 10; ++i) {
    std::string ours;
    try {
      ours = to_json(cases[i].ours());
    } catch (const Failure& f) {
      ours = "ERR";
    }
    // Python names the error; here every one is a Failure.
    std::string theirs = expected[i].rfind("ERR", 0) == 0 ? "ERR" : expected[i];
    // Comparing texts lets a NaN result match a NaN, and still tells an int from a float and -0.0
    // from 0.0.
    if (ours != theirs) {
      ++failures;
      ADD_FAILURE() << cases[i].line << "\npython: " << expected[i] << "\nours:   " << ours;
    }
  }
}

}  // namespace
}  // namespace ferrowyn
