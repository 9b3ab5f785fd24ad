#pragma once

// Internal to the POSIX platform layer.

#include <string_view>

#include "shared/failure.hpp"

namespace ferrowyn::platform {

// The one place that turns an errno value into a Failure: "[Errno N] message (operation): 'path'"
// (operation and path left out when empty). ENOENT is kFileNotFound, EACCES and EPERM
// kPermissionDenied, ECONNRESET kConnectionReset, ECONNABORTED kConnectionAborted, the rest
// (ENOTDIR included) kOther. The failure is raised where posix_error is called, not inside it.
Failure posix_error(std::string_view operation, std::string_view path, int err,
                    SourcePlace where = SourcePlace::current());

}  // namespace ferrowyn::platform
