#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

void step_live_feed(TrackerState&, telemetry::Converter&) {}
void step_cache_values(TrackerState&, telemetry::Converter&) {}

}  // namespace ferrowyn::tracker
