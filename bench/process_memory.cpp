// Every benchmark runs with the tracker's own heap settings, so it measures what a pass costs in
// the tracker process.
#include "platform/platform.hpp"

namespace {

const bool kConfigured = [] {
  ferrowyn::platform::configure_process_memory();
  return true;
}();

}  // namespace
