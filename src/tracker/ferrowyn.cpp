#include "tracker/ferrowyn.hpp"

#include "shared/core.hpp"

namespace ferrowyn::tracker {

int run(int, char**) {
  core::log("[Core] Initializing Tracker...");
  return 0;
}

}  // namespace ferrowyn::tracker
