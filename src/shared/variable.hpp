#pragma once

#include "shared/value.hpp"

// Defaults of the tracker state. The main loop starts from them and changes only its own copies.
namespace ferrowyn::variable {

inline constexpr int kJobStart = -1;     // no current job
inline constexpr int kJobTime = -1;      // the main loop itself starts at 0
inline constexpr int kTopSpeed = 0;
inline constexpr int kAuthToken = 0;     // no login tried yet

// A new counter record: speed, record, distance, ldistance, lrecord, trecord, cabin, chassis,
// engine, transmission, wheels, lcabin, lchassis, lengine, ltransmission, lwheels; all integer 0.
Value make_counter();
// A new speeding record: speed_limit, max_speed, start, from_x, from_y, from_z; all integer 0.
Value make_overspeed();

}  // namespace ferrowyn::variable
