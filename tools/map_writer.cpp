/*
 * Turns values into the bytes of the telemetry map and writes them at fixed offsets, driven by two
 * layout tables: one for the main area and one for a single trailer record. A keyed write looks
 * its field up in the tables, encodes the value into a temporary buffer, and copies that buffer
 * into the map after a bounds check. Event flags and zeroing bypass the encoder and touch the
 * bytes directly. The writer only views memory it is given; the shared-memory wrapper opens the
 * block and must keep it alive for as long as its writer is used.
 */
#include "tools/map_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "shared/failure.hpp"

namespace ferrowyn::tools {

namespace {

using T = FieldType;

// The main area: snapshot key, offset, type, count.
constexpr FieldLayout kMain[] = {
    {"game.sdkActive", 0, T::kBool, 1},
    {"game.paused", 4, T::kBool, 1},
    {"game.timestamp", 8, T::kU64, 1},
    {"game.simulationTimestamp", 16, T::kU64, 1},
    {"game.renderTimestamp", 24, T::kU64, 1},
    {"game.multiplayerTimeOffset", 32, T::kI64, 1},
    {"game.pluginVersion", 40, T::kU32, 1},
    {"game.version", 44, T::kVersion, 1},
    {"game.game", 52, T::kGame, 1},
    {"game.telemetryVersion", 56, T::kVersion, 1},
    {"game.time", 64, T::kU32, 1},
    {"truck.transmission.forwardGears", 68, T::kU32, 1},
    {"truck.transmission.reverseGears", 72, T::kU32, 1},
    {"truck.brakes.retarder.steps", 76, T::kU32, 1},
    {"truck.wheels.count", 80, T::kU32, 1},
    {"truck.transmission.selectors", 84, T::kU32, 1},
    {"job.expectedDeliveryTimestamp", 88, T::kU32, 1},
    {"game.maxTrailerCount", 92, T::kU32, 1},
    {"trailer.cargo.units", 96, T::kU32, 1},
    {"job.plannedDistance", 100, T::kU32, 1},
    {"truck.transmission.slot", 104, T::kU32, 1},
    {"truck.brakes.retarder.level", 108, T::kU32, 1},
    {"truck.lights.auxFront.value", 112, T::kU32, 1},
    {"truck.lights.auxRoof.value", 116, T::kU32, 1},
    {"truck.wheels.substance", 120, T::kU32, 16},
    {"truck.transmission.slots.handlePosition", 184, T::kU32, 32},
    {"truck.transmission.slots.selector", 312, T::kU32, 32},
    {"events.job.delivered.timeTaken", 440, T::kU32, 1},
    {"events.job.delivered.startedTimestamp", 444, T::kU32, 1},
    {"events.job.delivered.deliveredTimestamp", 448, T::kU32, 1},
    {"navigation.nextRestStop", 500, T::kI32, 1},
    {"truck.transmission.gear.selected", 504, T::kI32, 1},
    {"truck.transmission.gear.displayed", 508, T::kI32, 1},
    {"truck.transmission.slots.gear", 512, T::kI32, 32},
    {"events.job.delivered.earnedXP", 640, T::kI32, 1},
    {"game.scale", 700, T::kF32, 1},
    {"truck.fuel.capacity", 704, T::kF32, 1},
    {"truck.fuel.warning.factor", 708, T::kF32, 1},
    {"truck.adBlue.capacity", 712, T::kF32, 1},
    {"truck.adBlue.warning.factor", 716, T::kF32, 1},
    {"truck.brakes.airPressure.warning.factor", 720, T::kF32, 1},
    {"truck.brakes.airPressure.emergency.factor", 724, T::kF32, 1},
    {"truck.engine.oilPressure.warning.factor", 728, T::kF32, 1},
    {"truck.engine.waterTemperature.warning.factor", 732, T::kF32, 1},
    {"truck.engine.batteryVoltage.warning.factor", 736, T::kF32, 1},
    {"truck.engine.rpm.max", 740, T::kF32, 1},
    {"truck.differential.ratio", 744, T::kF32, 1},
    {"job.cargo.mass", 748, T::kF32, 1},
    {"truck.wheels.radius", 752, T::kF32, 16},
    {"truck.transmission.gearRatiosForward", 816, T::kF32, 24},
    {"truck.transmission.gearRatiosReverse", 912, T::kF32, 8},
    {"job.cargo.unitMass", 944, T::kF32, 1},
    {"truck.speed", 948, T::kF32, 1},
    {"truck.engine.rpm.value", 952, T::kF32, 1},
    {"controls.input.steering", 956, T::kF32, 1},
    {"controls.input.throttle", 960, T::kF32, 1},
    {"controls.input.brake", 964, T::kF32, 1},
    {"controls.input.clutch", 968, T::kF32, 1},
    {"controls.game.steering", 972, T::kF32, 1},
    {"controls.game.throttle", 976, T::kF32, 1},
    {"controls.game.brake", 980, T::kF32, 1},
    {"controls.game.clutch", 984, T::kF32, 1},
    {"truck.cruiseControl.speed", 988, T::kF32, 1},
    {"truck.brakes.airPressure.value", 992, T::kF32, 1},
    {"truck.brakes.temperature.value", 996, T::kF32, 1},
    {"truck.fuel.value", 1000, T::kF32, 1},
    {"truck.fuel.avgConsumption", 1004, T::kF32, 1},
    {"truck.fuel.range", 1008, T::kF32, 1},
    {"truck.adBlue.value", 1012, T::kF32, 1},
    {"truck.engine.oilPressure.value", 1016, T::kF32, 1},
    {"truck.engine.oilTemperature.value", 1020, T::kF32, 1},
    {"truck.engine.waterTemperature.value", 1024, T::kF32, 1},
    {"truck.engine.batteryVoltage.value", 1028, T::kF32, 1},
    {"truck.lights.dashboardBacklight", 1032, T::kF32, 1},
    {"truck.engine.damage", 1036, T::kF32, 1},
    {"truck.transmission.damage", 1040, T::kF32, 1},
    {"truck.cabin.damage", 1044, T::kF32, 1},
    {"truck.chassis.damage", 1048, T::kF32, 1},
    {"truck.wheels.damage", 1052, T::kF32, 1},
    {"truck.odometer", 1056, T::kF32, 1},
    {"navigation.distance", 1060, T::kF32, 1},
    {"navigation.time", 1064, T::kF32, 1},
    {"navigation.speedLimit", 1068, T::kF32, 1},
    {"truck.wheels.suspDeflection", 1072, T::kF32, 16},
    {"truck.wheels.velocity", 1136, T::kF32, 16},
    {"truck.wheels.steering", 1200, T::kF32, 16},
    {"truck.wheels.rotation", 1264, T::kF32, 16},
    {"truck.wheels.lift", 1328, T::kF32, 16},
    {"truck.wheels.liftOffset", 1392, T::kF32, 16},
    {"events.job.delivered.cargoDamage", 1456, T::kF32, 1},
    {"events.job.delivered.distance", 1460, T::kF32, 1},
    {"events.refuelPaid.amount", 1464, T::kF32, 1},
    {"job.cargo.damage", 1468, T::kF32, 1},
    {"truck.wheels.steerable", 1500, T::kBool, 16},
    {"truck.wheels.simulated", 1516, T::kBool, 16},
    {"truck.wheels.powered", 1532, T::kBool, 16},
    {"truck.wheels.liftable", 1548, T::kBool, 16},
    {"job.cargo.isLoaded", 1564, T::kBool, 1},
    {"job.isSpecial", 1565, T::kBool, 1},
    {"truck.brakes.parking.enabled", 1566, T::kBool, 1},
    {"truck.brakes.motor.enabled", 1567, T::kBool, 1},
    {"truck.brakes.airPressure.warning.enabled", 1568, T::kBool, 1},
    {"truck.brakes.airPressure.emergency.enabled", 1569, T::kBool, 1},
    {"truck.fuel.warning.enabled", 1570, T::kBool, 1},
    {"truck.adBlue.warning.enabled", 1571, T::kBool, 1},
    {"truck.engine.oilPressure.warning.enabled", 1572, T::kBool, 1},
    {"truck.engine.waterTemperature.warning.enabled", 1573, T::kBool, 1},
    {"truck.engine.batteryVoltage.warning.enabled", 1574, T::kBool, 1},
    {"truck.electric.enabled", 1575, T::kBool, 1},
    {"truck.engine.enabled", 1576, T::kBool, 1},
    {"truck.wipers.enabled", 1577, T::kBool, 1},
    {"truck.lights.blinker.left.enabled", 1578, T::kBool, 1},
    {"truck.lights.blinker.right.enabled", 1579, T::kBool, 1},
    {"truck.lights.blinker.left.active", 1580, T::kBool, 1},
    {"truck.lights.blinker.right.active", 1581, T::kBool, 1},
    {"truck.lights.parking.enabled", 1582, T::kBool, 1},
    {"truck.lights.beamLow.enabled", 1583, T::kBool, 1},
    {"truck.lights.beamHigh.enabled", 1584, T::kBool, 1},
    {"truck.lights.beacon.enabled", 1585, T::kBool, 1},
    {"truck.lights.brake.enabled", 1586, T::kBool, 1},
    {"truck.lights.reverse.enabled", 1587, T::kBool, 1},
    {"truck.lights.hazard.enabled", 1588, T::kBool, 1},
    {"truck.cruiseControl.enabled", 1589, T::kBool, 1},
    {"truck.wheels.onGround", 1590, T::kBool, 16},
    {"truck.transmission.selector", 1606, T::kBool, 2},
    {"truck.differential.lock.enabled", 1608, T::kBool, 1},
    {"truck.liftAxle.enabled", 1609, T::kBool, 1},
    {"truck.liftAxle.indicator.enabled", 1610, T::kBool, 1},
    {"trailer.liftAxle.enabled", 1611, T::kBool, 1},
    {"trailer.liftAxle.indicator.enabled", 1612, T::kBool, 1},
    {"events.job.delivered.autoParked", 1613, T::kBool, 1},
    {"events.job.started.autoLoaded", 1614, T::kBool, 1},
    {"truck.cabin.position.X", 1640, T::kF32, 1},
    {"truck.cabin.position.Y", 1644, T::kF32, 1},
    {"truck.cabin.position.Z", 1648, T::kF32, 1},
    {"truck.head.position.X", 1652, T::kF32, 1},
    {"truck.head.position.Y", 1656, T::kF32, 1},
    {"truck.head.position.Z", 1660, T::kF32, 1},
    {"truck.hook.position.X", 1664, T::kF32, 1},
    {"truck.hook.position.Y", 1668, T::kF32, 1},
    {"truck.hook.position.Z", 1672, T::kF32, 1},
    {"truck.wheels.position.X", 1676, T::kF32, 16},
    {"truck.wheels.position.Y", 1740, T::kF32, 16},
    {"truck.wheels.position.Z", 1804, T::kF32, 16},
    {"truck.acceleration.linearVelocity.X", 1868, T::kF32, 1},
    {"truck.acceleration.linearVelocity.Y", 1872, T::kF32, 1},
    {"truck.acceleration.linearVelocity.Z", 1876, T::kF32, 1},
    {"truck.acceleration.angularVelocity.X", 1880, T::kF32, 1},
    {"truck.acceleration.angularVelocity.Y", 1884, T::kF32, 1},
    {"truck.acceleration.angularVelocity.Z", 1888, T::kF32, 1},
    {"truck.acceleration.linearAcceleration.X", 1892, T::kF32, 1},
    {"truck.acceleration.linearAcceleration.Y", 1896, T::kF32, 1},
    {"truck.acceleration.linearAcceleration.Z", 1900, T::kF32, 1},
    {"truck.acceleration.angularAcceleration.X", 1904, T::kF32, 1},
    {"truck.acceleration.angularAcceleration.Y", 1908, T::kF32, 1},
    {"truck.acceleration.angularAcceleration.Z", 1912, T::kF32, 1},
    {"truck.cabin.acceleration.angularVelocity.X", 1916, T::kF32, 1},
    {"truck.cabin.acceleration.angularVelocity.Y", 1920, T::kF32, 1},
    {"truck.cabin.acceleration.angularVelocity.Z", 1924, T::kF32, 1},
    {"truck.cabin.acceleration.angularAcceleration.X", 1928, T::kF32, 1},
    {"truck.cabin.acceleration.angularAcceleration.Y", 1932, T::kF32, 1},
    {"truck.cabin.acceleration.angularAcceleration.Z", 1936, T::kF32, 1},
    {"truck.cabin.offset.position.X", 2000, T::kF32, 1},
    {"truck.cabin.offset.position.Y", 2004, T::kF32, 1},
    {"truck.cabin.offset.position.Z", 2008, T::kF32, 1},
    {"truck.cabin.offset.orientation.heading", 2012, T::kF32, 1},
    {"truck.cabin.offset.orientation.pitch", 2016, T::kF32, 1},
    {"truck.cabin.offset.orientation.roll", 2020, T::kF32, 1},
    {"truck.head.offset.position.X", 2024, T::kF32, 1},
    {"truck.head.offset.position.Y", 2028, T::kF32, 1},
    {"truck.head.offset.position.Z", 2032, T::kF32, 1},
    {"truck.head.offset.orientation.heading", 2036, T::kF32, 1},
    {"truck.head.offset.orientation.pitch", 2040, T::kF32, 1},
    {"truck.head.offset.orientation.roll", 2044, T::kF32, 1},
    {"truck.position.X", 2200, T::kF64, 1},
    {"truck.position.Y", 2208, T::kF64, 1},
    {"truck.position.Z", 2216, T::kF64, 1},
    {"truck.orientation.heading", 2224, T::kF64, 1},
    {"truck.orientation.pitch", 2232, T::kF64, 1},
    {"truck.orientation.roll", 2240, T::kF64, 1},
    {"truck.make.id", 2300, T::kText, 64},
    {"truck.make.name", 2364, T::kText, 64},
    {"truck.model.id", 2428, T::kText, 64},
    {"truck.model.name", 2492, T::kText, 64},
    {"job.cargo.id", 2556, T::kText, 64},
    {"job.cargo.name", 2620, T::kText, 64},
    {"job.destination.city.id", 2684, T::kText, 64},
    {"job.destination.city.name", 2748, T::kText, 64},
    {"job.destination.company.id", 2812, T::kText, 64},
    {"job.destination.company.name", 2876, T::kText, 64},
    {"job.source.city.id", 2940, T::kText, 64},
    {"job.source.city.name", 3004, T::kText, 64},
    {"job.source.company.id", 3068, T::kText, 64},
    {"job.source.company.name", 3132, T::kText, 64},
    {"truck.transmission.shifterType", 3196, T::kText, 16},
    {"truck.licensePlate.value", 3212, T::kText, 64},
    {"truck.licensePlate.country.id", 3276, T::kText, 64},
    {"truck.licensePlate.country.name", 3340, T::kText, 64},
    {"job.market", 3404, T::kText, 32},
    {"events.fine.offence", 3436, T::kText, 32},
    {"events.ferry.source.name", 3468, T::kText, 64},
    {"events.ferry.destination.name", 3532, T::kText, 64},
    {"events.ferry.source.id", 3596, T::kText, 64},
    {"events.ferry.destination.id", 3660, T::kText, 64},
    {"events.train.source.name", 3724, T::kText, 64},
    {"events.train.destination.name", 3788, T::kText, 64},
    {"events.train.source.id", 3852, T::kText, 64},
    {"events.train.destination.id", 3916, T::kText, 64},
    {"job.income", 4000, T::kU32, 1},
    {"events.job.cancelled.penalty", 4200, T::kU64, 1},
    {"events.job.delivered.revenue", 4208, T::kU64, 1},
    {"events.fine.amount", 4216, T::kU64, 1},
    {"events.tollgate.amount", 4224, T::kU64, 1},
    {"events.ferry.amount", 4232, T::kU64, 1},
    {"events.train.amount", 4240, T::kU64, 1},
    {"events.job.started.active", 4300, T::kBool, 1},
    {"events.job.finished.active", 4301, T::kBool, 1},
    {"events.job.cancelled.active", 4302, T::kBool, 1},
    {"events.job.delivered.active", 4303, T::kBool, 1},
    {"events.fine.active", 4304, T::kBool, 1},
    {"events.tollgate.active", 4305, T::kBool, 1},
    {"events.ferry.active", 4306, T::kBool, 1},
    {"events.train.active", 4307, T::kBool, 1},
    {"events.refuel.active", 4308, T::kBool, 1},
    {"events.refuelPaid.active", 4309, T::kBool, 1},
    {"steam.id", 4312, T::kU64, 1},
    {"steam.name", 4320, T::kText, 64},
    {"substances", 4400, T::kText, 64},
    {"steam.ticket", 6000, T::kText, 1536},
    {"steam.presence", 7536, T::kText, 512},
};

// One trailer record; offsets within the record.
constexpr FieldLayout kTrailer[] = {
    {"wheels.steerable", 0, T::kBool, 16},
    {"wheels.simulated", 16, T::kBool, 16},
    {"wheels.powered", 32, T::kBool, 16},
    {"wheels.liftable", 48, T::kBool, 16},
    {"wheels.onGround", 64, T::kBool, 16},
    {"attached", 80, T::kBool, 1},
    {"wheels.substance", 84, T::kU32, 16},
    {"wheels.count", 148, T::kU32, 1},
    {"cargo.damage", 152, T::kF32, 1},
    {"chassis.damage", 156, T::kF32, 1},
    {"wheels.damage", 160, T::kF32, 1},
    {"body.damage", 164, T::kF32, 1},
    {"wheels.suspDeflection", 168, T::kF32, 16},
    {"wheels.velocity", 232, T::kF32, 16},
    {"wheels.steering", 296, T::kF32, 16},
    {"wheels.rotation", 360, T::kF32, 16},
    {"wheels.lift", 424, T::kF32, 16},
    {"wheels.liftOffset", 488, T::kF32, 16},
    {"wheels.radius", 552, T::kF32, 16},
    {"acceleration.linearVelocity.X", 616, T::kF32, 1},
    {"acceleration.linearVelocity.Y", 620, T::kF32, 1},
    {"acceleration.linearVelocity.Z", 624, T::kF32, 1},
    {"acceleration.angularVelocity.X", 628, T::kF32, 1},
    {"acceleration.angularVelocity.Y", 632, T::kF32, 1},
    {"acceleration.angularVelocity.Z", 636, T::kF32, 1},
    {"acceleration.linearAcceleration.X", 640, T::kF32, 1},
    {"acceleration.linearAcceleration.Y", 644, T::kF32, 1},
    {"acceleration.linearAcceleration.Z", 648, T::kF32, 1},
    {"acceleration.angularAcceleration.X", 652, T::kF32, 1},
    {"acceleration.angularAcceleration.Y", 656, T::kF32, 1},
    {"acceleration.angularAcceleration.Z", 660, T::kF32, 1},
    {"hook.position.X", 664, T::kF32, 1},
    {"hook.position.Y", 668, T::kF32, 1},
    {"hook.position.Z", 672, T::kF32, 1},
    {"wheels.position.X", 676, T::kF32, 16},
    {"wheels.position.Y", 740, T::kF32, 16},
    {"wheels.position.Z", 804, T::kF32, 16},
    {"position.X", 872, T::kF64, 1},
    {"position.Y", 880, T::kF64, 1},
    {"position.Z", 888, T::kF64, 1},
    {"orientation.heading", 896, T::kF64, 1},
    {"orientation.pitch", 904, T::kF64, 1},
    {"orientation.roll", 912, T::kF64, 1},
    {"model.id", 920, T::kText, 64},
    {"accessoryId", 984, T::kText, 64},
    {"bodyType", 1048, T::kText, 64},
    {"make.id", 1112, T::kText, 64},
    {"make.name", 1176, T::kText, 64},
    {"model.name", 1240, T::kText, 64},
    {"chainType", 1304, T::kText, 64},
    {"licensePlate.value", 1368, T::kText, 64},
    {"licensePlate.country.name", 1432, T::kText, 64},
    {"licensePlate.country.id", 1496, T::kText, 64},
};

// The position in this list is the flag's distance from kEventFlags, so the order must match the
// "events.*.active" rows of kMain, offsets 4300 to 4309. For example, "train" is at index 7 and
// its row is at 4307. Reordering the names would raise the wrong event.
constexpr std::string_view kEvents[] = {
    "job.started", "job.finished", "job.cancelled", "job.delivered", "fine",
    "tollgate",    "ferry",        "train",         "refuel",        "refuelPaid",
};

// Builds the failure without throwing it; each caller writes the throw itself, which lets the
// compiler see that the path ends there.
Failure misuse(const std::string& text) { return Failure(FailureKind::kOther, text); }

template <typename I>
I integer_in_range(const Value& v, std::string_view what) {
  // Bools are turned away explicitly, so true cannot slip into a u32 or i32 field as 1. The bool
  // field type handles real bools before it calls this.
  if (v.is_bool() || !v.is_int()) {
    throw misuse(std::string(what) + " takes an integer, got " + std::string(v.kind_name()));
  }
  // The signed and unsigned cases are separated at compile time so that each range test compares
  // values of like signedness.
  if constexpr (std::is_signed_v<I>) {
    int64_t n = v.as_int();
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
      throw misuse(std::string(what) + " cannot hold " + v.to_text());
    }
    return static_cast<I>(n);
  } else {
    // The sign has to be tested before the value is treated as unsigned. As a uint64_t, -1 would
    // be 18446744073709551615, which the u64 limit below would accept.
    if (v.kind() == Value::Kind::kInt && v.as_int() < 0) {
      throw misuse(std::string(what) + " cannot hold " + v.to_text());
    }
    uint64_t n = v.as_uint();
    // This is the upper bound for the narrower types: a uint8_t takes 255 and refuses 256, instead
    // of storing 0.
    if (n > std::numeric_limits<I>::max()) {
      throw misuse(std::string(what) + " cannot hold " + v.to_text());
    }
    return static_cast<I>(n);
  }
}

// Adds exactly sizeof n bytes to the end of out, with no padding, so the type of the argument
// decides the width in the map. A uint32_t of 258 becomes 02 01 00 00.
template <typename N>
void append_le(std::vector<unsigned char>& out, N n) {
  unsigned char b[sizeof n];
  std::memcpy(b, &n, sizeof n);  // the host is little-endian, like the map
  out.insert(out.end(), b, b + sizeof n);
}

// Reads one half of a version. The whole text must be decimal digits: from_chars skips no spaces
// and takes no plus sign, and for an unsigned type no minus sign either.
uint32_t parse_u32(std::string_view text) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end with the end of the text catches trailing characters, as in "14b", where
  // from_chars succeeds after "14". A number above 4294967295 is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw misuse("a version is \"major.minor\", got \"" + std::string(text) + "\"");
  }
  return n;
}

// The bytes of one item.
void encode_item(std::vector<unsigned char>& out, FieldType type, const Value& v) {
  // Each case appends as many bytes as item_size gives for the type, and set_item depends on that
  // agreement to find an item's place. An exception can leave out partly filled, which does no
  // harm because encode then never returns it.
  switch (type) {
    case T::kBool:
      if (v.is_bool()) {
        out.push_back(v.as_bool() ? 1 : 0);
      } else {
        // Integers from 0 to 255 are stored as they are and not reduced to 0 or 1, so a bool byte
        // can be given a value such as 2.
        out.push_back(integer_in_range<uint8_t>(v, "a bool byte"));
      }
      return;
    case T::kU32:
      return append_le(out, integer_in_range<uint32_t>(v, "u32"));
    case T::kI32:
      return append_le(out, integer_in_range<int32_t>(v, "i32"));
    case T::kU64:
      return append_le(out, integer_in_range<uint64_t>(v, "u64"));
    case T::kI64:
      return append_le(out, integer_in_range<int64_t>(v, "i64"));
    case T::kF32:
      if (!v.is_number()) throw misuse("f32 takes a number, got " + std::string(v.kind_name()));
      // The value is narrowed to single precision, so one that has no exact float form, such as
      // 0.1, reads back slightly different from the double that was passed in.
      return append_le(out, static_cast<float>(v.as_double()));
    case T::kF64:
      if (!v.is_number()) throw misuse("f64 takes a number, got " + std::string(v.kind_name()));
      return append_le(out, v.as_double());
    case T::kGame:
      return append_le(out, integer_in_range<uint32_t>(v, "a game id"));
    case T::kVersion: {
      // A list of two integers is an alternative to the text form, major first. Either way the
      // result is two u32 values, eight bytes in all.
      if (v.is_list() && v.as_list().size() == 2) {
        append_le(out, integer_in_range<uint32_t>(v.as_list()[0], "a version number"));
        append_le(out, integer_in_range<uint32_t>(v.as_list()[1], "a version number"));
        return;
      }
      if (!v.is_string()) throw misuse("a version is \"major.minor\"");
      std::string_view text = v.as_string();
      // The text is split at its first dot, so "1.14" gives 1 and 14, stored as 01 00 00 00 0E 00
      // 00 00. With "1.2.3" the second half is "2.3", which parse_u32 refuses.
      size_t dot = text.find('.');
      if (dot == std::string_view::npos) throw misuse("a version is \"major.minor\"");
      append_le(out, parse_u32(text.substr(0, dot)));
      append_le(out, parse_u32(text.substr(dot + 1)));
      return;
    }
    // encode deals with text before it gets to single items, so arriving here means a caller tried
    // to write part of a text; the case falls out of the switch to the throw below.
    case T::kText:
      break;
  }
  throw misuse("a text field is written whole");
}

// Produces the bytes for a field of count items without touching the map. For text, count is the
// field's length in bytes and the result always has that length; for other types the result may be
// shorter than the field.
std::vector<unsigned char> encode(FieldType type, size_t count, const Value& v) {
  std::vector<unsigned char> out;
  if (type == T::kText) {
    if (!v.is_string())
      throw misuse("a text field takes a text, got " + std::string(v.kind_name()));
    const std::string& text = v.as_string();
    // A text may fill the field completely, in which case no zero byte follows it inside the
    // field: 64 bytes fit a 64-byte field and 65 are refused.
    if (text.size() > count) {
      throw misuse("a text of " + std::to_string(text.size()) + " bytes does not fit a field of " +
                   std::to_string(count));
    }
    out.assign(text.begin(), text.end());
    // Zeros up to the full length erase what an earlier, longer text left behind. Without them,
    // writing "DAF" over "Scania" would leave "DAFnia" in the map.
    out.resize(count, 0);
    return out;
  }
  // A field of several items takes a list even when just one item is to be written; a bare value
  // is refused here. Single items go through set_item, which passes a count of 1.
  if (count > 1) {
    if (!v.is_list()) {
      throw misuse("a field of " + std::to_string(count) + " items takes a list");
    }
    // A shorter list is accepted and gives only its own bytes, so the later items keep what the
    // map holds. Three values for a 16-item u32 field give 12 bytes and leave the other 13 items
    // alone; an empty list writes nothing.
    if (v.as_list().size() > count) {
      throw misuse("a field of " + std::to_string(count) + " items cannot take " +
                   std::to_string(v.as_list().size()));
    }
    for (const Value& item : v.as_list()) encode_item(out, type, item);
    return out;
  }
  encode_item(out, type, v);
  return out;
}

}  // namespace

// The spans refer to constant tables with static lifetime, so callers may keep them. Offsets here
// count from the start of the map.
std::span<const FieldLayout> main_fields() { return kMain; }
// Offsets in this table count from the start of one trailer record, so they are not map positions
// until find_field has added the place of the record.
std::span<const FieldLayout> trailer_fields() { return kTrailer; }
std::span<const std::string_view> event_names() { return kEvents; }

// This is the step between neighbouring items of a field, and it must equal the number of bytes
// encode_item appends for the type. A version counts as one item of 8 bytes because it holds two
// u32 values; text is counted in bytes.
size_t item_size(FieldType type) {
  switch (type) {
    case T::kBool:
    case T::kText:
      return 1;
    case T::kU32:
    case T::kI32:
    case T::kF32:
    case T::kGame:
      return 4;
    case T::kU64:
    case T::kI64:
    case T::kF64:
    case T::kVersion:
      return 8;
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler with that warning enabled can point out a new type that is not handled.
  return 1;
}

namespace {
// One table serves both directions, so a name printed by type_name is accepted by type_from_name.
// A new field type needs a row here, or it prints as "?" and cannot be named on the command line.
constexpr std::pair<FieldType, std::string_view> kTypeNames[] = {
    {T::kBool, "bool"},       {T::kU32, "u32"},   {T::kI32, "i32"}, {T::kU64, "u64"},
    {T::kI64, "i64"},         {T::kF32, "f32"},   {T::kF64, "f64"}, {T::kText, "str"},
    {T::kVersion, "version"}, {T::kGame, "game"},
};
}  // namespace

std::string_view type_name(FieldType type) {
  for (const auto& [t, name] : kTypeNames) {
    if (t == type) return name;
  }
  return "?";
}

// The match is exact and case-sensitive. An unknown name is an ordinary result and not an error:
// ferrowyn-map relies on it to keep a value such as "a:b" whole when "a" is not a type.
std::optional<FieldType> type_from_name(std::string_view name) {
  for (const auto& [t, n] : kTypeNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// Resolves a snapshot key to its field and its absolute place in the map, or gives nullopt. Main
// keys are tried first; a trailer key has the form "trailers.N.PATH", where PATH is a key of
// kTrailer and may contain dots itself.
std::optional<Located> find_field(std::string_view key) {
  for (const FieldLayout& f : kMain) {
    if (f.key == key) return Located{f, f.offset};
  }
  constexpr std::string_view kTrailers = "trailers.";
  // substr shortens its length to fit, so a key shorter than the prefix compares unequal and does
  // not throw. The main key "trailer.cargo.units" lacks the "s" and has already been matched
  // above.
  if (key.substr(0, kTrailers.size()) != kTrailers) return std::nullopt;
  key.remove_prefix(kTrailers.size());
  size_t dot = key.find('.');
  // The first dot after the prefix ends the record number, so "trailers.2" alone names a record
  // and no field, and is not found.
  if (dot == std::string_view::npos) return std::nullopt;
  size_t record = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + dot, record);
  // An empty number, a sign, or stray characters as in "2x" all make the key unknown. The upper
  // limit on record keeps the computed offset within the trailer records.
  if (ec != std::errc() || end != key.data() + dot || record >= kTrailerRecords) {
    return std::nullopt;
  }
  std::string_view path = key.substr(dot + 1);
  for (const FieldLayout& f : kTrailer) {
    if (f.key == path) {
      // The sum goes into Located's own offset, while the field keeps its offset within the
      // record. For "trailers.2.cargo.damage" that is kTrailerArea + 2 * kTrailerRecordSize + 152,
      // so writers must use the outer offset.
      return Located{f, kTrailerArea + record * kTrailerRecordSize + f.offset};
    }
  }
  return std::nullopt;
}

// Stores a view and not a copy, so the memory must outlive the writer. The size check comes first
// because flag indexes the bytes without a bounds test of its own.
MapWriter::MapWriter(std::span<unsigned char> bytes) : bytes_(bytes) {
  if (bytes_.size() < kMapSize) {
    throw misuse("a telemetry map needs " + std::to_string(kMapSize) + " bytes");
  }
}

namespace {
// Used by the keyed writes, for which an unknown key is an error, unlike in find_field, where the
// caller decides.
Located require_field(std::string_view key) {
  std::optional<Located> found = find_field(key);
  if (!found) throw misuse("no telemetry field \"" + std::string(key) + "\"");
  return *found;
}
}  // namespace

// Writes a field from its first item. The table supplies type and count, so the value must suit
// them: a list for a field of several items, a text for a text field, a single value otherwise.
void MapWriter::set(std::string_view key, const Value& value) {
  Located at = require_field(key);
  put(at.offset, at.field.type, at.field.count, value);
}

void MapWriter::set_item(std::string_view key, size_t index, const Value& value) {
  Located at = require_field(key);
  // Text is refused because its count is a length in bytes, not a number of items. Testing index
  // before it is multiplied keeps the write inside the field; otherwise an index of 16 on a
  // 16-item field would overwrite the next one.
  if (at.field.type == T::kText || index >= at.field.count) {
    throw misuse("\"" + std::string(key) + "\" has no item " + std::to_string(index));
  }
  // For "truck.wheels.radius" and index 3 this is 752 + 3 * 4 = 764. The count of 1 makes encode
  // take a bare value in place of a list.
  put(at.offset + index * item_size(at.field.type), at.field.type, 1, value);
}

// Encoding finishes before the first byte is written, so a value that is refused, even at the last
// item of a list, leaves the map unchanged. The offset need not be the start of a field, nor
// aligned, since the bytes are copied with memcpy.
void MapWriter::put(size_t offset, FieldType type, size_t count, const Value& value) {
  std::vector<unsigned char> out = encode(type, count, value);
  put_bytes(offset, out);
}

void MapWriter::put_bytes(size_t offset, std::span<const unsigned char> bytes) {
  // The first test ensures that the subtraction in the second cannot wrap, and comparing with the
  // space left avoids offset + size, which could overflow for a huge offset. An empty write
  // exactly at the end is allowed.
  if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
    throw misuse("a write of " + std::to_string(bytes.size()) + " bytes at " +
                 std::to_string(offset) + " leaves the map");
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for a length
  // of 0.
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

// Sets just the one flag byte; details such as an amount or a city name have to be written
// separately, before the flag if a reader acts on it. A value of 0 lowers the flag.
void MapWriter::flag(std::string_view event, unsigned char value) {
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    if (kEvents[i] == event) {
      // The index in kEvents becomes the byte offset: "job.delivered" is at index 3 and so sets
      // the fourth flag byte.
      bytes_[kEventFlags + i] = value;
      return;
    }
  }
  throw misuse("no event \"" + std::string(event) + "\"");
}

// Goes through put as a text field, so the whole ticket area is rewritten: a shorter ticket is
// followed by zeros, an empty one clears the area, and one longer than kTicketSize throws.
void MapWriter::ticket(std::string_view text) {
  put(kTicketOffset, T::kText, kTicketSize, Value(text));
}

// Follows the same rules as ticket, with the presence area's own offset and size.
void MapWriter::presence(std::string_view text) {
  put(kPresenceOffset, T::kText, kPresenceSize, Value(text));
}

// Clears the entire span, including bytes that no field covers and any beyond kMapSize if the
// block is larger.
void MapWriter::zero() { std::memset(bytes_.data(), 0, bytes_.size()); }

// writer_ is built from block_, and members are initialized in the order the class declares them,
// so block_ must stay declared before writer_. The writer's span points into the block's memory,
// and its constructor throws if the block is smaller than kMapSize.
SharedMap::SharedMap(const std::string& name)
    : name_(name),
      block_(platform::open_shared_block(name, kMapSize)),
      writer_(std::span<unsigned char>(block_->data(), block_->size())) {}

// Works from the stored name and leaves block_ alone, so the writer still refers to the same block
// afterwards.
void SharedMap::unlink() { platform::unlink_shared_block(name_); }

}  // namespace ferrowyn::tools
