#include "platform/platform.hpp"
#include "tracker/ferrowyn.hpp"

// Ends the process with run()'s status without tearing anything down: the instance lock, the map
// and any connection are released with the process.
int main(int argc, char** argv) {
  ferrowyn::platform::configure_process_memory();
  ferrowyn::platform::exit_process(ferrowyn::tracker::run(argc, argv));
}
