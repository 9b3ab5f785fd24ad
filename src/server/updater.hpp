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

// Starts the updater program "updater.exe" of the data folder with the tracker version and the
// update mode ("exe" or "all"), without waiting for it. A failure to start it reaches the caller.
void start_updater(const std::string& version, const std::string& mode);

}  // namespace ferrowyn::server
