#pragma once

#include <string>

#include "shared/value.hpp"

namespace ferrowyn::server {

// Asks the service for the latest version of local_version's release branch. Returns null when
// current, true when the updater is to run with "all" when the game closes, false when the reply
// lists no plug-in. When the plug-in is current it starts the updater with "exe" and ends the
// process with status 0.
Value update_handler(const std::string& local_version);

}  // namespace ferrowyn::server
