/*
 * Small helpers over the current job's fields in a caller-owned TrackerState: one turns them into
 * an event record, one checks the snapshot for a job, one overwrites them on resume.
 */
#include "tracker/job_state.hpp"

#include <utility>

#include "telemetry/sdk.hpp"

namespace ferrowyn::tracker {

Value build_event(const std::string& name, const Value& input, TrackerState& state,
                  telemetry::Converter& converter) {
  // Arguments are evaluated before the call, so a non-numeric jobStart fails before improveEvent
  // runs.
  return telemetry::improveEvent(name, input, converter, state.jobStart.as_double(), state.jobTime);
}

bool job_loaded(telemetry::Converter& converter) {
  const Value& cargo = converter.get("job.cargo.id");
  // The type test must come first: a null or numeric id gives false without reaching as_string.
  return cargo.is_string() && !cargo.as_string().empty();
}

void apply_restored_job(TrackerState& state, jobs::RestoredJobState restored) {
  // restored is a by-value parameter, so these moves empty only the function's own object.
  state.jobStart = std::move(restored.jobStart);
  state.jobTime = std::move(restored.jobTime);
  state.curuuid = std::move(restored.curuuid);
  state.topSpeed = std::move(restored.topSpeed);
  state.counter = std::move(restored.counter);
}

}  // namespace ferrowyn::tracker
