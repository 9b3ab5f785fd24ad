#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

void step_resume(TrackerState&, telemetry::Converter&) {}
void step_accounting(TrackerState&, telemetry::Converter&) {}
void step_remember_position(TrackerState&, telemetry::Converter&) {}

}  // namespace ferrowyn::tracker
