#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

void step_discord(TrackerState&, telemetry::Converter&) {}

}  // namespace ferrowyn::tracker
