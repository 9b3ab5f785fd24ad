#pragma once

#include <string>

#include "shared/value.hpp"

namespace ferrowyn::server {

// Asks the service for the latest version of local_version's release branch. Returns null when
// current, true when the updater is to run with "all" when the game closes, false when the reply
// lists no plug-in. When the plug-in is current it starts the updater with "exe" and ends the
// process with status 0 (a failure to start the updater reaches the caller).
// A check that fails (no answer, a reply of another form, a missing or unreadable plug-in file)
// logs one "[Updater] Update check failed: " line with the failure's text and returns null, so
// the tracker starts as if its version were current.
Value update_handler(const std::string& local_version);

}  // namespace ferrowyn::server
