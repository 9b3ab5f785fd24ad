/*
 * Builds the two default records as maps in which each listed name holds integer 0, added in the
 * order listed; a call returns a new Value, not a shared one.
 */
#include "shared/variable.hpp"

namespace ferrowyn::variable {

Value make_counter() {
  static constexpr const char* kKeys[] = {
      "speed",   "record",       "distance", "ldistance", "lrecord", "trecord",
      "cabin",   "chassis",      "engine",   "transmission", "wheels", "lcabin",
      "lchassis", "lengine",     "ltransmission", "lwheels"};
  Map m;
  // Room for the 16 names in kKeys.
  m.reserve(16);
  for (const char* k : kKeys) m.append_new(k, Value(0));
  return Value(std::move(m));
}

Value make_overspeed() {
  Map m;
  for (const char* k : {"speed_limit", "max_speed", "start", "from_x", "from_y", "from_z"}) {
    m.append_new(k, Value(0));
  }
  return Value(std::move(m));
}

}  // namespace ferrowyn::variable
