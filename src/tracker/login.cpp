#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

void step_login(TrackerState&, telemetry::Converter&) {}

}  // namespace ferrowyn::tracker
