#pragma once

// Helpers of the tracking steps that work on the current job of the main-loop state. Internal
// to the tracker.

#include <string>

#include "jobs/restore.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "tracker/state.hpp"

namespace ferrowyn::tracker {

// The record of a game event named `name` on the current job: improveEvent with the job's start
// time and job time. Fails as improveEvent fails (a jobStart that is not a number among them).
Value build_event(const std::string& name, const Value& input, TrackerState& state,
                  telemetry::Converter& converter);

// True when the game has a job loaded: the snapshot's job.cargo.id is a non-empty text.
bool job_loaded(telemetry::Converter& converter);

// Takes over what the resume gave (start time, job time, id, top speed, counter); its autoLoaded
// and odometerStart are not used.
void apply_restored_job(TrackerState& state, jobs::RestoredJobState restored);

}  // namespace ferrowyn::tracker
