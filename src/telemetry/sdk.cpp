#include "telemetry/sdk.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::telemetry {

namespace {

// ---- Map layout -------------------------------------------------------------------------------

constexpr Reader kBool = Reader::kBoolUint8;
constexpr Reader kU32 = Reader::kUint32le;
constexpr Reader kI32 = Reader::kInt32le;
constexpr Reader kU64 = Reader::kUint64le;
constexpr Reader kI64 = Reader::kInt64le;
constexpr Reader kUll64 = Reader::kUll64le;
constexpr Reader kF32 = Reader::kFloat32le;
constexpr Reader kF64 = Reader::kFloat64le;
constexpr Reader kChar = Reader::kChar;
constexpr Reader kVersion = Reader::kVersionUint32LE;
constexpr Reader kGame = Reader::kGameUint32LE;

// One field of the main area. `seek` marks the fields read after an absolute seek to their
// offset (those that follow bytes the tracker passes over, and game.pluginVersion); the others
// follow the previous field back to back.
struct MainField {
  int offset;
  bool seek;
  Reader reader;
  int count;
  std::string_view key;
};

// The main area up to the substance text, in read order.
constexpr MainField kMainArea[] = {
    {0, false, kBool, 1, "game.sdkActive"},
    {4, true, kBool, 1, "game.paused"},
    {8, true, kU64, 1, "game.timestamp"},
    {16, false, kU64, 1, "game.simulationTimestamp"},
    {24, false, kU64, 1, "game.renderTimestamp"},
    {32, false, kI64, 1, "game.multiplayerTimeOffset"},
    {40, true, kU32, 1, "game.pluginVersion"},
    {44, false, kVersion, 1, "game.version"},
    {52, false, kGame, 1, "game.game"},
    {56, false, kVersion, 1, "game.telemetryVersion"},
    {64, false, kU32, 1, "game.time"},
    {68, false, kU32, 1, "truck.transmission.forwardGears"},
    {72, false, kU32, 1, "truck.transmission.reverseGears"},
    {76, false, kU32, 1, "truck.brakes.retarder.steps"},
    {80, false, kU32, 1, "truck.wheels.count"},
    {84, false, kU32, 1, "truck.transmission.selectors"},
    {88, false, kU32, 1, "job.expectedDeliveryTimestamp"},
    {92, false, kU32, 1, "game.maxTrailerCount"},
    {96, false, kU32, 1, "trailer.cargo.units"},
    {100, false, kU32, 1, "job.plannedDistance"},
    {104, false, kU32, 1, "truck.transmission.slot"},
    {108, false, kU32, 1, "truck.brakes.retarder.level"},
    {112, false, kU32, 1, "truck.lights.auxFront.value"},
    {116, false, kU32, 1, "truck.lights.auxRoof.value"},
    {120, false, kU32, wheelSize, "truck.wheels.substance"},
    {184, false, kU32, 32, "truck.transmission.slots.handlePosition"},
    {312, false, kU32, 32, "truck.transmission.slots.selector"},
    {440, false, kU32, 1, "events.job.delivered.timeTaken"},
    {444, false, kU32, 1, "events.job.delivered.startedTimestamp"},
    {448, false, kU32, 1, "events.job.delivered.deliveredTimestamp"},
    {500, true, kI32, 1, "navigation.nextRestStop"},
    {504, false, kI32, 1, "truck.transmission.gear.selected"},
    {508, false, kI32, 1, "truck.transmission.gear.displayed"},
    {512, false, kI32, 32, "truck.transmission.slots.gear"},
    {640, false, kI32, 1, "events.job.delivered.earnedXP"},
    {700, true, kF32, 1, "game.scale"},
    {704, false, kF32, 1, "truck.fuel.capacity"},
    {708, false, kF32, 1, "truck.fuel.warning.factor"},
    {712, false, kF32, 1, "truck.adBlue.capacity"},
    {716, false, kF32, 1, "truck.adBlue.warning.factor"},
    {720, false, kF32, 1, "truck.brakes.airPressure.warning.factor"},
    {724, false, kF32, 1, "truck.brakes.airPressure.emergency.factor"},
    {728, false, kF32, 1, "truck.engine.oilPressure.warning.factor"},
    {732, false, kF32, 1, "truck.engine.waterTemperature.warning.factor"},
    {736, false, kF32, 1, "truck.engine.batteryVoltage.warning.factor"},
    {740, false, kF32, 1, "truck.engine.rpm.max"},
    {744, false, kF32, 1, "truck.differential.ratio"},
    {748, false, kF32, 1, "job.cargo.mass"},
    {752, false, kF32, wheelSize, "truck.wheels.radius"},
    {816, false, kF32, 24, "truck.transmission.gearRatiosForward"},
    {912, false, kF32, 8, "truck.transmission.gearRatiosReverse"},
    {944, false, kF32, 1, "job.cargo.unitMass"},
    {948, false, kF32, 1, "truck.speed"},
    {952, false, kF32, 1, "truck.engine.rpm.value"},
    {956, false, kF32, 1, "controls.input.steering"},
    {960, false, kF32, 1, "controls.input.throttle"},
    {964, false, kF32, 1, "controls.input.brake"},
    {968, false, kF32, 1, "controls.input.clutch"},
    {972, false, kF32, 1, "controls.game.steering"},
    {976, false, kF32, 1, "controls.game.throttle"},
    {980, false, kF32, 1, "controls.game.brake"},
    {984, false, kF32, 1, "controls.game.clutch"},
    {988, false, kF32, 1, "truck.cruiseControl.speed"},
    {992, false, kF32, 1, "truck.brakes.airPressure.value"},
    {996, false, kF32, 1, "truck.brakes.temperature.value"},
    {1000, false, kF32, 1, "truck.fuel.value"},
    {1004, false, kF32, 1, "truck.fuel.avgConsumption"},
    {1008, false, kF32, 1, "truck.fuel.range"},
    {1012, false, kF32, 1, "truck.adBlue.value"},
    {1016, false, kF32, 1, "truck.engine.oilPressure.value"},
    {1020, false, kF32, 1, "truck.engine.oilTemperature.value"},
    {1024, false, kF32, 1, "truck.engine.waterTemperature.value"},
    {1028, false, kF32, 1, "truck.engine.batteryVoltage.value"},
    {1032, false, kF32, 1, "truck.lights.dashboardBacklight"},
    {1036, false, kF32, 1, "truck.engine.damage"},
    {1040, false, kF32, 1, "truck.transmission.damage"},
    {1044, false, kF32, 1, "truck.cabin.damage"},
    {1048, false, kF32, 1, "truck.chassis.damage"},
    {1052, false, kF32, 1, "truck.wheels.damage"},
    {1056, false, kF32, 1, "truck.odometer"},
    {1060, false, kF32, 1, "navigation.distance"},
    {1064, false, kF32, 1, "navigation.time"},
    {1068, false, kF32, 1, "navigation.speedLimit"},
    {1072, false, kF32, wheelSize, "truck.wheels.suspDeflection"},
    {1136, false, kF32, wheelSize, "truck.wheels.velocity"},
    {1200, false, kF32, wheelSize, "truck.wheels.steering"},
    {1264, false, kF32, wheelSize, "truck.wheels.rotation"},
    {1328, false, kF32, wheelSize, "truck.wheels.lift"},
    {1392, false, kF32, wheelSize, "truck.wheels.liftOffset"},
    {1456, false, kF32, 1, "events.job.delivered.cargoDamage"},
    {1460, false, kF32, 1, "events.job.delivered.distance"},
    {1464, false, kF32, 1, "events.refuelPaid.amount"},
    {1468, false, kF32, 1, "job.cargo.damage"},
    {1500, true, kBool, wheelSize, "truck.wheels.steerable"},
    {1516, false, kBool, wheelSize, "truck.wheels.simulated"},
    {1532, false, kBool, wheelSize, "truck.wheels.powered"},
    {1548, false, kBool, wheelSize, "truck.wheels.liftable"},
    {1564, false, kBool, 1, "job.cargo.isLoaded"},
    {1565, false, kBool, 1, "job.isSpecial"},
    {1566, false, kBool, 1, "truck.brakes.parking.enabled"},
    {1567, false, kBool, 1, "truck.brakes.motor.enabled"},
    {1568, false, kBool, 1, "truck.brakes.airPressure.warning.enabled"},
    {1569, false, kBool, 1, "truck.brakes.airPressure.emergency.enabled"},
    {1570, false, kBool, 1, "truck.fuel.warning.enabled"},
    {1571, false, kBool, 1, "truck.adBlue.warning.enabled"},
    {1572, false, kBool, 1, "truck.engine.oilPressure.warning.enabled"},
    {1573, false, kBool, 1, "truck.engine.waterTemperature.warning.enabled"},
    {1574, false, kBool, 1, "truck.engine.batteryVoltage.warning.enabled"},
    {1575, false, kBool, 1, "truck.electric.enabled"},
    {1576, false, kBool, 1, "truck.engine.enabled"},
    {1577, false, kBool, 1, "truck.wipers.enabled"},
    {1578, false, kBool, 1, "truck.lights.blinker.left.enabled"},
    {1579, false, kBool, 1, "truck.lights.blinker.right.enabled"},
    {1580, false, kBool, 1, "truck.lights.blinker.left.active"},
    {1581, false, kBool, 1, "truck.lights.blinker.right.active"},
    {1582, false, kBool, 1, "truck.lights.parking.enabled"},
    {1583, false, kBool, 1, "truck.lights.beamLow.enabled"},
    {1584, false, kBool, 1, "truck.lights.beamHigh.enabled"},
    {1585, false, kBool, 1, "truck.lights.beacon.enabled"},
    {1586, false, kBool, 1, "truck.lights.brake.enabled"},
    {1587, false, kBool, 1, "truck.lights.reverse.enabled"},
    {1588, false, kBool, 1, "truck.lights.hazard.enabled"},
    {1589, false, kBool, 1, "truck.cruiseControl.enabled"},
    {1590, false, kBool, wheelSize, "truck.wheels.onGround"},
    {1606, false, kBool, 2, "truck.transmission.selector"},
    {1608, false, kBool, 1, "truck.differential.lock.enabled"},
    {1609, false, kBool, 1, "truck.liftAxle.enabled"},
    {1610, false, kBool, 1, "truck.liftAxle.indicator.enabled"},
    {1611, false, kBool, 1, "trailer.liftAxle.enabled"},
    {1612, false, kBool, 1, "trailer.liftAxle.indicator.enabled"},
    {1613, false, kBool, 1, "events.job.delivered.autoParked"},
    {1614, false, kBool, 1, "events.job.started.autoLoaded"},
    {1640, true, kF32, 1, "truck.cabin.position.X"},
    {1644, false, kF32, 1, "truck.cabin.position.Y"},
    {1648, false, kF32, 1, "truck.cabin.position.Z"},
    {1652, false, kF32, 1, "truck.head.position.X"},
    {1656, false, kF32, 1, "truck.head.position.Y"},
    {1660, false, kF32, 1, "truck.head.position.Z"},
    {1664, false, kF32, 1, "truck.hook.position.X"},
    {1668, false, kF32, 1, "truck.hook.position.Y"},
    {1672, false, kF32, 1, "truck.hook.position.Z"},
    {1676, false, kF32, wheelSize, "truck.wheels.position.X"},
    {1740, false, kF32, wheelSize, "truck.wheels.position.Y"},
    {1804, false, kF32, wheelSize, "truck.wheels.position.Z"},
    {1868, false, kF32, 1, "truck.acceleration.linearVelocity.X"},
    {1872, false, kF32, 1, "truck.acceleration.linearVelocity.Y"},
    {1876, false, kF32, 1, "truck.acceleration.linearVelocity.Z"},
    {1880, false, kF32, 1, "truck.acceleration.angularVelocity.X"},
    {1884, false, kF32, 1, "truck.acceleration.angularVelocity.Y"},
    {1888, false, kF32, 1, "truck.acceleration.angularVelocity.Z"},
    {1892, false, kF32, 1, "truck.acceleration.linearAcceleration.X"},
    {1896, false, kF32, 1, "truck.acceleration.linearAcceleration.Y"},
    {1900, false, kF32, 1, "truck.acceleration.linearAcceleration.Z"},
    {1904, false, kF32, 1, "truck.acceleration.angularAcceleration.X"},
    {1908, false, kF32, 1, "truck.acceleration.angularAcceleration.Y"},
    {1912, false, kF32, 1, "truck.acceleration.angularAcceleration.Z"},
    {1916, false, kF32, 1, "truck.cabin.acceleration.angularVelocity.X"},
    {1920, false, kF32, 1, "truck.cabin.acceleration.angularVelocity.Y"},
    {1924, false, kF32, 1, "truck.cabin.acceleration.angularVelocity.Z"},
    {1928, false, kF32, 1, "truck.cabin.acceleration.angularAcceleration.X"},
    {1932, false, kF32, 1, "truck.cabin.acceleration.angularAcceleration.Y"},
    {1936, false, kF32, 1, "truck.cabin.acceleration.angularAcceleration.Z"},
    {2000, true, kF32, 1, "truck.cabin.offset.position.X"},
    {2004, false, kF32, 1, "truck.cabin.offset.position.Y"},
    {2008, false, kF32, 1, "truck.cabin.offset.position.Z"},
    {2012, false, kF32, 1, "truck.cabin.offset.orientation.heading"},
    {2016, false, kF32, 1, "truck.cabin.offset.orientation.pitch"},
    {2020, false, kF32, 1, "truck.cabin.offset.orientation.roll"},
    {2024, false, kF32, 1, "truck.head.offset.position.X"},
    {2028, false, kF32, 1, "truck.head.offset.position.Y"},
    {2032, false, kF32, 1, "truck.head.offset.position.Z"},
    {2036, false, kF32, 1, "truck.head.offset.orientation.heading"},
    {2040, false, kF32, 1, "truck.head.offset.orientation.pitch"},
    {2044, false, kF32, 1, "truck.head.offset.orientation.roll"},
    {2200, true, kF64, 1, "truck.position.X"},
    {2208, false, kF64, 1, "truck.position.Y"},
    {2216, false, kF64, 1, "truck.position.Z"},
    {2224, false, kF64, 1, "truck.orientation.heading"},
    {2232, false, kF64, 1, "truck.orientation.pitch"},
    {2240, false, kF64, 1, "truck.orientation.roll"},
    {2300, true, kChar, stringSize, "truck.make.id"},
    {2364, false, kChar, stringSize, "truck.make.name"},
    {2428, false, kChar, stringSize, "truck.model.id"},
    {2492, false, kChar, stringSize, "truck.model.name"},
    {2556, false, kChar, stringSize, "job.cargo.id"},
    {2620, false, kChar, stringSize, "job.cargo.name"},
    {2684, false, kChar, stringSize, "job.destination.city.id"},
    {2748, false, kChar, stringSize, "job.destination.city.name"},
    {2812, false, kChar, stringSize, "job.destination.company.id"},
    {2876, false, kChar, stringSize, "job.destination.company.name"},
    {2940, false, kChar, stringSize, "job.source.city.id"},
    {3004, false, kChar, stringSize, "job.source.city.name"},
    {3068, false, kChar, stringSize, "job.source.company.id"},
    {3132, false, kChar, stringSize, "job.source.company.name"},
    {3196, false, kChar, wheelSize, "truck.transmission.shifterType"},
    {3212, false, kChar, stringSize, "truck.licensePlate.value"},
    {3276, false, kChar, stringSize, "truck.licensePlate.country.id"},
    {3340, false, kChar, stringSize, "truck.licensePlate.country.name"},
    {3404, false, kChar, 32, "job.market"},
    {3436, false, kChar, 32, "events.fine.offence"},
    {3468, false, kChar, stringSize, "events.ferry.source.name"},
    {3532, false, kChar, stringSize, "events.ferry.destination.name"},
    {3596, false, kChar, stringSize, "events.ferry.source.id"},
    {3660, false, kChar, stringSize, "events.ferry.destination.id"},
    {3724, false, kChar, stringSize, "events.train.source.name"},
    {3788, false, kChar, stringSize, "events.train.destination.name"},
    {3852, false, kChar, stringSize, "events.train.source.id"},
    {3916, false, kChar, stringSize, "events.train.destination.id"},
    {4000, true, kU32, 1, "job.income"},
    {4200, true, kU64, 1, "events.job.cancelled.penalty"},
    {4208, false, kU64, 1, "events.job.delivered.revenue"},
    {4216, false, kU64, 1, "events.fine.amount"},
    {4224, false, kU64, 1, "events.tollgate.amount"},
    {4232, false, kU64, 1, "events.ferry.amount"},
    {4240, false, kU64, 1, "events.train.amount"},
    {4300, true, kBool, 1, "events.job.started.active"},
    {4301, false, kBool, 1, "events.job.finished.active"},
    {4302, false, kBool, 1, "events.job.cancelled.active"},
    {4303, false, kBool, 1, "events.job.delivered.active"},
    {4304, false, kBool, 1, "events.fine.active"},
    {4305, false, kBool, 1, "events.tollgate.active"},
    {4306, false, kBool, 1, "events.ferry.active"},
    {4307, false, kBool, 1, "events.train.active"},
    {4308, false, kBool, 1, "events.refuel.active"},
    {4309, false, kBool, 1, "events.refuelPaid.active"},
    {4312, true, kUll64, 1, "steam.id"},
    {4320, false, kChar, stringSize, "steam.name"},
    {4400, true, kChar, stringSize, "substances"},
};

// The Steam session texts, read after the trailer list has been put in place.
constexpr MainField kSteamSession[] = {
    {6000, true, kChar, 1536, "steam.ticket"},
    {7536, false, kChar, 512, "steam.presence"},
};

constexpr int kTrailerArea = 8100;
constexpr int kTrailerCount = 10;

// One field of a trailer record, in read order; `skip` bytes are passed over after it.
struct TrailerField {
  int offset;  // within the record
  Reader reader;
  int count;
  std::string_view path;
  int skip;
};

constexpr TrailerField kTrailerRecord[] = {
    {0, kBool, wheelSize, "wheels.steerable", 0},
    {16, kBool, wheelSize, "wheels.simulated", 0},
    {32, kBool, wheelSize, "wheels.powered", 0},
    {48, kBool, wheelSize, "wheels.liftable", 0},
    {64, kBool, wheelSize, "wheels.onGround", 0},
    {80, kBool, 1, "attached", 3},
    {84, kU32, wheelSize, "wheels.substance", 0},
    {148, kU32, 1, "wheels.count", 0},
    {152, kF32, 1, "cargo.damage", 0},
    {156, kF32, 1, "chassis.damage", 0},
    {160, kF32, 1, "wheels.damage", 0},
    {164, kF32, 1, "body.damage", 0},
    {168, kF32, wheelSize, "wheels.suspDeflection", 0},
    {232, kF32, wheelSize, "wheels.velocity", 0},
    {296, kF32, wheelSize, "wheels.steering", 0},
    {360, kF32, wheelSize, "wheels.rotation", 0},
    {424, kF32, wheelSize, "wheels.lift", 0},
    {488, kF32, wheelSize, "wheels.liftOffset", 0},
    {552, kF32, wheelSize, "wheels.radius", 0},
    {616, kF32, 1, "acceleration.linearVelocity.X", 0},
    {620, kF32, 1, "acceleration.linearVelocity.Y", 0},
    {624, kF32, 1, "acceleration.linearVelocity.Z", 0},
    {628, kF32, 1, "acceleration.angularVelocity.X", 0},
    {632, kF32, 1, "acceleration.angularVelocity.Y", 0},
    {636, kF32, 1, "acceleration.angularVelocity.Z", 0},
    {640, kF32, 1, "acceleration.linearAcceleration.X", 0},
    {644, kF32, 1, "acceleration.linearAcceleration.Y", 0},
    {648, kF32, 1, "acceleration.linearAcceleration.Z", 0},
    {652, kF32, 1, "acceleration.angularAcceleration.X", 0},
    {656, kF32, 1, "acceleration.angularAcceleration.Y", 0},
    {660, kF32, 1, "acceleration.angularAcceleration.Z", 0},
    {664, kF32, 1, "hook.position.X", 0},
    {668, kF32, 1, "hook.position.Y", 0},
    {672, kF32, 1, "hook.position.Z", 0},
    {676, kF32, wheelSize, "wheels.position.X", 0},
    {740, kF32, wheelSize, "wheels.position.Y", 0},
    {804, kF32, wheelSize, "wheels.position.Z", 4},
    {872, kF64, 1, "position.X", 0},
    {880, kF64, 1, "position.Y", 0},
    {888, kF64, 1, "position.Z", 0},
    {896, kF64, 1, "orientation.heading", 0},
    {904, kF64, 1, "orientation.pitch", 0},
    {912, kF64, 1, "orientation.roll", 0},
    {920, kChar, stringSize, "model.id", 0},
    {984, kChar, stringSize, "accessoryId", 0},
    {1048, kChar, stringSize, "bodyType", 0},
    {1112, kChar, stringSize, "make.id", 0},
    {1176, kChar, stringSize, "make.name", 0},
    {1240, kChar, stringSize, "model.name", 0},
    {1304, kChar, stringSize, "chainType", 0},
    {1368, kChar, stringSize, "licensePlate.value", 0},
    {1432, kChar, stringSize, "licensePlate.country.name", 0},
    {1496, kChar, stringSize, "licensePlate.country.id", 0},
};

// A trailer record's key order: the structure that exists before its fields are read, then the
// four keys it lacks, in read order.
constexpr std::string_view kTrailerShape[] = {
    "wheels.position.X",
    "wheels.position.Y",
    "wheels.position.Z",
    "wheels.steerable",
    "wheels.simulated",
    "wheels.powered",
    "wheels.liftable",
    "wheels.onGround",
    "wheels.substance",
    "wheels.count",
    "wheels.damage",
    "wheels.suspDeflection",
    "wheels.velocity",
    "wheels.steering",
    "wheels.rotation",
    "wheels.lift",
    "wheels.liftOffset",
    "wheels.radius",
    "cargo.damage",
    "chassis.damage",
    "body.damage",
    "acceleration.linearVelocity.X",
    "acceleration.linearVelocity.Y",
    "acceleration.linearVelocity.Z",
    "acceleration.angularVelocity.X",
    "acceleration.angularVelocity.Y",
    "acceleration.angularVelocity.Z",
    "acceleration.linearAcceleration.X",
    "acceleration.linearAcceleration.Y",
    "acceleration.linearAcceleration.Z",
    "acceleration.angularAcceleration.X",
    "acceleration.angularAcceleration.Y",
    "acceleration.angularAcceleration.Z",
    "hook.position.X",
    "hook.position.Y",
    "hook.position.Z",
    "position.X",
    "position.Y",
    "position.Z",
    "orientation.heading",
    "orientation.pitch",
    "orientation.roll",
    "model.id",
    "model.name",
    "make.id",
    "make.name",
    "licensePlate.country.name",
    "licensePlate.country.id",
    "licensePlate.value",
    "attached",
    "accessoryId",
    "bodyType",
    "chainType",
};

constexpr size_t kTrailerFields = std::size(kTrailerShape);

// ---- Building the snapshot without searching -------------------------------------------------
//
// The snapshot's maps get their keys in one fixed order, so its shape can be worked out once from
// the keys in the order they are stored. Each pass then builds that shape with every value still
// empty, all maps sized to their final key count, and reads each field straight into its place,
// with no key split or map searched.

struct ShapeNode {
  std::string name;
  std::vector<ShapeNode> children;
  int key = -1;  // index of the key whose value this is; -1 for a map
};

// The tree that storing the keys one after another into an empty map makes. Every key must be
// new and no key may lie inside another's value; the layout tables are made so.
ShapeNode shape_of(const std::vector<std::string_view>& keys) {
  ShapeNode root;
  for (size_t k = 0; k < keys.size(); ++k) {
    ShapeNode* node = &root;
    std::string_view key = keys[k];
    while (true) {
      const size_t dot = key.find('.');
      const std::string_view name = key.substr(0, dot);
      auto it = node->children.begin();
      while (it != node->children.end() && it->name != name) ++it;
      if (it == node->children.end()) {
        node->children.push_back(ShapeNode{std::string(name), {}, -1});
        it = node->children.end() - 1;
      } else if (it->key >= 0 || dot == std::string_view::npos) {
        throw std::logic_error("the layout stores \"" + std::string(keys[k]) + "\" twice");
      }
      node = &*it;
      if (dot == std::string_view::npos) break;
      key.remove_prefix(dot + 1);
    }
    node->key = static_cast<int>(k);
  }
  return root;
}

// Adds node's keys to map, values empty, and notes where each key's value is. Every map gets room
// for all its keys first, so the values in it stay where they are.
void build(const ShapeNode& node, Map& map, std::span<Value*> values) {
  map.reserve(node.children.size());
  for (const ShapeNode& child : node.children) {
    if (child.key >= 0) {
      values[static_cast<size_t>(child.key)] = &map.append_new(child.name, Value());
    } else {
      build(child, map.append_new(child.name, Value(Map())).as_map(), values);
    }
  }
}

constexpr size_t kMainKeys = std::size(kMainArea) + 1 + std::size(kSteamSession);

struct Layout {
  std::array<std::string_view, kMainKeys> main_keys{};  // kMainArea, "trailers", kSteamSession
  ShapeNode main;
  ShapeNode trailer;  // keys in kTrailerShape order
  // For each field of kTrailerRecord, the index of its key in kTrailerShape.
  std::array<size_t, kTrailerFields> shape_slot{};
};

const Layout& layout() {
  static const Layout kLayout = [] {
    Layout l;
    size_t k = 0;
    for (const MainField& f : kMainArea) l.main_keys[k++] = f.key;
    l.main_keys[k++] = "trailers";
    for (const MainField& f : kSteamSession) l.main_keys[k++] = f.key;  // texts
    l.main = shape_of({l.main_keys.begin(), l.main_keys.end()});
    l.trailer = shape_of({std::begin(kTrailerShape), std::end(kTrailerShape)});
    for (size_t r = 0; r < kTrailerFields; ++r) {
      size_t s = 0;
      while (s < kTrailerFields && kTrailerShape[s] != kTrailerRecord[r].path) ++s;
      if (s == kTrailerFields) throw std::logic_error("a trailer field has no place");
      l.shape_slot[r] = s;
    }
    return l;
  }();
  return kLayout;
}

static_assert(std::size(kTrailerRecord) == kTrailerFields);

// One trailer record read into a new map.
Value read_trailer(Converter& converter, const Layout& l) {
  Map record;
  std::array<Value*, kTrailerFields> values{};  // where each value is, in kTrailerShape order
  build(l.trailer, record, values);
  for (size_t r = 0; r < kTrailerFields; ++r) {
    const TrailerField& f = kTrailerRecord[r];
    *values[l.shape_slot[r]] = converter.read(f.reader, f.count);
    if (f.skip != 0) converter.mm.seek_relative(f.skip);
  }
  return Value(std::move(record));
}

// Fills the snapshot's empty trailer list. On a failure the list holds the records read before
// the failing one.
void read_trailers(Converter& converter, const Layout& l) {
  converter.seek(kTrailerArea);
  List& trailers = converter.get("trailers").as_list();
  trailers.reserve(kTrailerCount);
  for (int i = 0; i < kTrailerCount; ++i) trailers.push_back(read_trailer(converter, l));
}

// The main area read and stored key by key, into a converter that already holds a snapshot.
void read_main_by_key(Converter& converter) {
  for (const MainField& f : kMainArea) {
    if (f.seek) converter.seek(f.offset);
    converter.putInArray(f.key, converter.read(f.reader, f.count));
  }
  converter.putInArray("trailers", Value(List()));
  for (const MainField& f : kSteamSession) {
    if (f.seek) converter.seek(f.offset);
    converter.putInArray(f.key, converter.read(f.reader, f.count));
  }
}

// Fills the empty snapshot of a fresh converter: a new tree of the snapshot's shape, each field
// read straight into its place.
void fill(Converter& converter) {
  const Layout& l = layout();
  Map main;
  std::array<Value*, kMainKeys> values{};  // where each main key's value is
  build(l.main, main, values);
  size_t k = 0;  // values read so far
  auto read = [&](const MainField& f) {
    if (f.seek) converter.seek(f.offset);
    *values[k] = converter.read(f.reader, f.count);
    ++k;
  };
  try {
    for (const MainField& f : kMainArea) read(f);
    *values[k++] = Value(List());  // filled below, once the snapshot is in place
    for (const MainField& f : kSteamSession) read(f);
  } catch (...) {
    // What reading key by key would have stored up to the failing field.
    for (size_t i = 0; i < k; ++i) converter.putInArray(l.main_keys[i], std::move(*values[i]));
    throw;
  }
  converter.array.at("data").as_map() = std::move(main);
  read_trailers(converter, l);
}

}  // namespace

Converter& fetch(Converter& converter) {
  if (!converter.array.at("data").as_map().empty()) {
    // Not the fresh converter a pass makes: store key by key on top of what it holds.
    read_main_by_key(converter);
    read_trailers(converter, layout());
    return converter;
  }
  fill(converter);
  return converter;
}

// ---- Event records ----------------------------------------------------------------------------

Value improveEvent(const std::string& fullname, const Value& event, Converter& converter,
                   double jobStart, const Value& jobTime) {
  std::string type = fullname;
  Map meta;
  Value group;  // the event group itself, for the two events that keep it whole
  bool whole = false;
  auto truck_position = [&](char axis) {
    return converter.get(std::string("truck.position.") + axis);
  };
  if (fullname == "job.delivered" || fullname == "job.started") {
    group = event;
    whole = true;
  } else if (fullname == "job.cancelled") {
    meta.append_new("penalty", event.at("penalty"));
  } else if (fullname == "fine") {
    const Value& offence = event.at("offence");
    meta.append_new("offence", offence);
    meta.append_new("amount", event.at("amount"));
    if (offence.is_string() &&
        (offence.as_string() == "speeding" || offence.as_string() == "speeding_camera")) {
      meta.append_new("speed_limit", converter.get("navigation.speedLimit"));
      meta.append_new("speed", converter.get("truck.speed"));
    }
  } else if (fullname == "tollgate") {
    meta.append_new("cost", event.at("amount"));
  } else if (fullname == "ferry" || fullname == "train") {
    meta.append_new("cost", event.at("amount"));
    meta.append_new("source_id", event.at("source").at("id"));
    meta.append_new("source_name", event.at("source").at("name"));
    meta.append_new("target_id", event.at("destination").at("id"));
    meta.append_new("target_name", event.at("destination").at("name"));
  } else if (fullname == "refuelPaid") {
    type = "refuel";
    meta.append_new("amount", event.at("amount"));
  } else if (fullname == "collision") {
    meta.append_new("wear_engine", event.at(size_t{2}));
    meta.append_new("wear_chassis", event.at(size_t{1}));
    meta.append_new("wear_transmission", event.at(size_t{3}));
    meta.append_new("wear_cabin", event.at(size_t{0}));
    meta.append_new("wear_wheels", event.at(size_t{4}));
  } else if (fullname == "teleport") {
    meta.append_new("from_x", event.at("x"));
    meta.append_new("from_y", event.at("y"));
    meta.append_new("from_z", event.at("z"));
    meta.append_new("to_x", truck_position('X'));
    meta.append_new("to_y", truck_position('Y'));
    meta.append_new("to_z", truck_position('Z'));
  } else if (fullname == "speeding") {
    meta.append_new("speed_limit", event.at("speed_limit"));
    meta.append_new("max_speed", event.at("max_speed"));
    meta.append_new("start", event.at("start"));
    meta.append_new("end", jobTime);
    meta.append_new("from_x", event.at("from_x"));
    meta.append_new("from_y", event.at("from_y"));
    meta.append_new("from_z", event.at("from_z"));
    meta.append_new("to_x", truck_position('X'));
    meta.append_new("to_y", truck_position('Y'));
    meta.append_new("to_z", truck_position('Z'));
  }

  Map location;
  location.append_new("x", truck_position('X'));
  location.append_new("y", truck_position('Y'));
  location.append_new("z", truck_position('Z'));
  std::string real_time = platform::format_local(platform::clock().now(), "%Y-%m-%dT%H:%M:%SZ");
  int64_t time = round_half_even(platform::clock().now() - jobStart);

  Map record;
  record.append_new("location", Value(std::move(location)));
  record.append_new("real_time", Value(std::move(real_time)));
  record.append_new("time", Value(static_cast<long long>(time)));
  record.append_new("type", Value(std::move(type)));
  record.append_new("meta", whole ? std::move(group) : Value(std::move(meta)));
  return Value(std::move(record));
}

// ---- Multiplayer status -----------------------------------------------------------------------

namespace {

// The pieces of text cut at every occurrence of sep (Python's str.split(sep)).
std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Value status(const char* mode, Map meta) {
  Map result;
  result.append_new("mode", Value(mode));
  result.append_new("meta", Value(std::move(meta)));
  return Value(std::move(result));
}

}  // namespace

Value get_multiplayer_status(Converter& converter) {
  if (converter.get("game.multiplayerTimeOffset") == Value(0)) return status("singleplayer", {});
  const std::string& presence = converter.get("steam.presence").as_string();
  if (presence.find("Player ID:") == std::string::npos) return status("multiplayer", {});

  std::vector<std::string_view> pieces = split_at(presence, " Player ID: ");
  if (pieces.size() < 2) {
    throw Failure(FailureKind::kIndex,
                  "list index out of range: the presence text has no \" Player ID: \"");
  }
  std::string_view first = pieces[0];
  if (!first.empty()) first.remove_suffix(1);
  std::vector<std::string_view> after = split_at(first, "Playing on ");
  std::string server;
  if (after.size() < 2) {
    core::log("[Game] [Error] Failed to get server name Details: " + presence);
    server = "Unknown";
  } else {
    std::string_view name = after[1];
    server = std::string(name.substr(0, name.find(" server")));
  }
  Map meta;
  meta.append_new("player_id", Value(pieces[1]));
  meta.append_new("server", Value(std::move(server)));
  return status("truckersmp", std::move(meta));
}

// ---- Game log readers -------------------------------------------------------------------------

namespace {

constexpr std::string_view kGameLog = "game.log.txt";
constexpr std::string_view kPlaceholder = "{}";

std::string find_game_docs() {
  std::optional<std::string> documents = platform::documents_folder();
  if (!documents) return "%UserProfile%/Documents/{}";
  return platform::join_path(*documents, kPlaceholder);
}

std::string& game_docs() {
  static std::string docs = find_game_docs();
  return docs;
}

const std::string& game_name(const Value& game) {
  if (game.is_string()) return game.as_string();
  if (game.is_map()) return game.at("name").as_string();
  throw Failure(FailureKind::kType,
                "a game record or a game name was expected, got " + std::string(game.kind_name()));
}

std::string game_log_path(const std::string& name) {
  const std::string_view folder =
      name == "eut2" ? "Euro Truck Simulator 2" : "American Truck Simulator";
  // The placeholder is the one put at the end of the template, so braces in the Documents
  // folder's own name stay as they are.
  std::string path = GAME_DOCS();
  size_t at = path.rfind(kPlaceholder);
  if (at != std::string::npos) path.replace(at, kPlaceholder.size(), folder);
  return platform::join_path(platform::expand_env(path), kGameLog);
}

// The game log opened for reading, or nothing when there is no such file or folder.
std::unique_ptr<platform::InputFile> open_game_log(const std::string& name) {
  std::string path = game_log_path(name);
  if (!platform::path_exists(path)) {
    core::log("[Game] [Warning] Game config not found");
    return nullptr;
  }
  return platform::open_input_file(path);
}

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

constexpr size_t npos = std::string_view::npos;

size_t find_in(std::string_view text, std::string_view what, size_t from) {
  if (from > text.size()) return npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
  if (at == nullptr) return npos;
  return static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Where the bytes begin that may still start `what` once more bytes follow.
size_t tail_start(std::string_view window, std::string_view what) {
  return window.size() < what.size() ? 0 : window.size() - (what.size() - 1);
}

// Returned by a scan that has found everything it looks for.
constexpr size_t kScanDone = npos;

// Reads the whole game log through a buffer of `capacity` bytes, handing the bytes not yet
// consumed to scan(window, seen, at_end) after every read. The first `seen` bytes of the window
// are the ones the last call kept, the rest came with this read: a scan looks at only these, so a
// line longer than many reads costs time in proportion to its length. scan returns how many
// bytes from the front of the window it no longer needs, or kScanDone. The log's bytes are its
// characters (Latin-1, so every byte decodes); CR LF and a lone CR are line ends for the scans,
// as LF. The buffer grows only when scan needs more than a full buffer at once (a line longer
// than it).
template <typename Scan>
void scan_game_log(platform::InputFile& log, size_t capacity, Scan& scan) {
  size_t size = capacity > 0 ? capacity : 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  size_t begin = 0;
  size_t end = 0;
  bool at_end = false;
  while (!at_end) {
    if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == size) {
      auto bigger = std::make_unique_for_overwrite<char[]>(size * 2);
      std::memcpy(bigger.get(), buffer.get(), end);
      buffer = std::move(bigger);
      size *= 2;
    }
    const size_t seen = end;
    const size_t n = log.read(buffer.get() + end, size - end);
    end += n;
    at_end = n == 0;
    const size_t used = scan(std::string_view(buffer.get(), end), seen, at_end);
    if (used == kScanDone) return;
    begin = used;
  }
}

constexpr std::string_view kModMarker = "[mods] Active ";
constexpr std::string_view kLocalMod = "local mod";
constexpr std::string_view kWorkshopMod = "workshop mod";

// The mod entry of a mod line's rest: the package up to the first " (", the name from after
// the first "name: " up to the first ", version:".
Value mod_entry(std::string_view line) {
  std::string_view package = line.substr(0, line.find(" ("));
  std::string_view name;
  if (size_t n = line.find("name: "); n != npos) {
    name = line.substr(n + 6);
    name = name.substr(0, name.find(", version:"));
  }
  Map entry;
  entry.append_new("name", Value(latin1_to_utf8(name)));
  entry.append_new("package", Value(latin1_to_utf8(package)));
  return Value(std::move(entry));
}

// Every "[mods] Active local mod" and "[mods] Active workshop mod" in one pass, each list in
// file order. A marker's rest of line starts one character after it (a CR LF is one) and runs
// to the next line end; the search goes on right after the marker, so a marker inside another
// one's rest counts too. A call keeps more than a marker's length only for a rest of line
// without its line end yet, which runs to the end of the window; so a line end is looked for
// only from `seen` on (or the line's start, when later), as every line that starts before `seen`
// runs through it.
struct ModScan {
  List local;
  List workshop;

  size_t operator()(std::string_view w, size_t seen, bool at_end) {
    size_t pos = 0;
    while (true) {
      const size_t at = find_in(w, kModMarker, pos);
      if (at == npos) return at_end ? w.size() : std::max(pos, tail_start(w, kModMarker));
      const std::string_view kind = w.substr(at + kModMarker.size());
      List* list = nullptr;
      size_t marker_end = at + kModMarker.size();
      if (kind.starts_with(kLocalMod)) {
        list = &local;
        marker_end += kLocalMod.size();
      } else if (kind.starts_with(kWorkshopMod)) {
        list = &workshop;
        marker_end += kWorkshopMod.size();
      } else if (!at_end && (kLocalMod.starts_with(kind) || kWorkshopMod.starts_with(kind))) {
        return at;  // the marker may go on in the next read
      } else {
        pos = at + 1;
        continue;
      }
      // The one character after the marker, then the rest of the line. Both need a line end
      // in the window, or the end of the log.
      size_t rest = marker_end + 1;
      if (rest < w.size() && w[marker_end] == '\r' && w[rest] == '\n') ++rest;
      rest = std::min(rest, w.size());
      size_t line_end = w.find_first_of("\r\n", std::max(rest, seen));
      if (line_end == npos) {
        if (!at_end) return at;
        line_end = w.size();
      }
      list->push_back(mod_entry(w.substr(rest, line_end - rest)));
      pos = marker_end;
    }
  }
};

constexpr std::string_view kPolice = "uset g_police \"1\"";
constexpr std::string_view kLanguage = "Selected language: ";

// Whether `uset g_police "1"` stands anywhere, and the rest of the line after the first
// "Selected language: "; done once it has both. Every call has looked through its whole window
// for both, so the police line is looked for only where it could end after `seen`, and the
// language line's end only from `seen` on: a language line that starts before it runs through it.
struct ConfigScan {
  bool police = false;
  std::optional<std::string> language;

  size_t operator()(std::string_view w, size_t seen, bool at_end) {
    size_t keep = w.size();
    if (!police) {
      police = find_in(w, kPolice, tail_start(w.substr(0, seen), kPolice)) != npos;
      if (!police) keep = tail_start(w, kPolice);
    }
    if (!language) {
      const size_t at = find_in(w, kLanguage, 0);
      if (at == npos) {
        keep = std::min(keep, tail_start(w, kLanguage));
      } else {
        const size_t rest = at + kLanguage.size();
        size_t line_end = w.find_first_of("\r\n", std::max(rest, seen));
        if (line_end == npos && !at_end) {
          keep = std::min(keep, at);
        } else {
          if (line_end == npos) line_end = w.size();
          language = latin1_to_utf8(w.substr(rest, line_end - rest));
        }
      }
    }
    if (police && language) return kScanDone;
    return at_end ? w.size() : keep;
  }
};

}  // namespace

const std::string& GAME_DOCS() { return game_docs(); }

void reload_game_docs() { game_docs() = find_game_docs(); }

Value mods_in(platform::InputFile& log, size_t capacity) {
  ModScan scan;
  scan_game_log(log, capacity, scan);
  for (Value& mod : scan.workshop) scan.local.push_back(std::move(mod));
  return Value(std::move(scan.local));
}

Value game_config_in(platform::InputFile& log, size_t capacity) {
  ConfigScan scan;
  scan_game_log(log, capacity, scan);
  Map config;
  config.append_new("has_police_enabled", Value(scan.police));
  config.append_new("language", scan.language ? Value(std::move(*scan.language)) : Value());
  return Value(std::move(config));
}

Value get_mods(const Value& game) {
  std::unique_ptr<platform::InputFile> log = open_game_log(game_name(game));
  if (!log) return Value(List{});
  return mods_in(*log);
}

Value get_game_config(Value& game) {
  const std::string name = game_name(game);
  std::unique_ptr<platform::InputFile> log = open_game_log(name);
  Value config;
  if (log) {
    config = game_config_in(*log);
  } else {
    Map none;
    none.append_new("has_police_enabled", Value(false));
    none.append_new("language", Value());
    config = Value(std::move(none));
  }
  if (game.is_map()) {
    game.as_map().set("config", std::move(config));
    return game;
  }
  Map record;
  record.append_new("name", Value(name));
  record.append_new("config", std::move(config));
  return Value(std::move(record));
}

}  // namespace ferrowyn::telemetry
