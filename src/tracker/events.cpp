#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

void step_game_events(TrackerState&, telemetry::Converter&) {}
void clear_current_job(TrackerState&) {}

}  // namespace ferrowyn::tracker
