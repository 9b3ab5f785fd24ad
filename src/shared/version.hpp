#pragma once

#include <string>

namespace ferrowyn {

// The tracker version text; its release branch is the part after the last "-".
inline constexpr const char* kTrackerVersion = "0.6.41-beta";

std::string get_tracker_version();
// The part of version after its last "-", or the whole text when it has none.
std::string release_branch(const std::string& version);

}  // namespace ferrowyn
