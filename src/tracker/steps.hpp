#pragma once

#include "telemetry/converter.hpp"
#include "tracker/state.hpp"

// The steps of a tracking pass, in the order the pass runs them. Each takes the main-loop state
// and the pass's converter; a failure leaves the step and abandons the rest of the pass.
namespace ferrowyn::tracker {

// Step 2: login while no login was tried and the map holds a ticket, then the pending uploads.
// Returns true when a login answer was handled in this pass and the tracker goes on, so that the
// pass wipes the ticket area (unless in development mode). A "no company" answer ends the
// tracker by throwing TrackerExit{0} (see ferrowyn.hpp) after its log lines.
bool step_login(TrackerState& state, telemetry::Converter& converter);
// Step 4: Discord presence (skipped in offline mode).
void step_discord(TrackerState& state, telemetry::Converter& converter);
// Step 5: resume an interrupted job, at most once per run.
void step_resume(TrackerState& state, telemetry::Converter& converter);
// Step 6: job accounting on counted passes.
void step_accounting(TrackerState& state, telemetry::Converter& converter);
// Step 7: remember the truck position for the next pass.
void step_remember_position(TrackerState& state, telemetry::Converter& converter);
// Step 8: the game events and the job state machine.
void step_game_events(TrackerState& state, telemetry::Converter& converter);
// Step 10: live gateway feed, or route sampling when the feed did not run.
void step_live_feed(TrackerState& state, telemetry::Converter& converter);
// Step 11: keep this pass's cargo damage, AdBlue, fuel and odometer for the next pass.
void step_cache_values(TrackerState& state, telemetry::Converter& converter);

// Ends the current job: jobStart -1, curuuid null, cached damage, AdBlue and fuel 0, route
// emptied.
void clear_current_job(TrackerState& state);

}  // namespace ferrowyn::tracker
