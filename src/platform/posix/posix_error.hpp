#pragma once

// Internal to the POSIX platform layer.

#include <string_view>

#include "shared/failure.hpp"

namespace ferrowyn::platform {

// The one place that turns an errno value into a Failure: "[Errno N] message (operation): 'path'"
// (operation and path left out when empty). ENOENT and ENOTDIR are kFileNotFound, EACCES and EPERM
// kPermissionDenied, ECONNRESET kConnectionReset, ECONNABORTED kConnectionAborted, the rest kOther.
Failure posix_error(std::string_view operation, std::string_view path, int err);

}  // namespace ferrowyn::platform
