#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

bool step_login(TrackerState&, telemetry::Converter&) { return false; }

}  // namespace ferrowyn::tracker
