#include "server/updater.hpp"

#include "shared/failure.hpp"

namespace ferrowyn::server {

Value update_handler(const std::string&) { throw Failure(FailureKind::kOther, "not built yet"); }

}  // namespace ferrowyn::server
