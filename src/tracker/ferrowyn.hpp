#pragma once

namespace ferrowyn::tracker {

// Thrown by a step or the pass to end the tracker with a status; caught only by run().
struct TrackerExit {
  int status = 0;
};

// The tracker: start-up, then tracking passes until one of the ends. Returns the exit status.
int run(int argc, char** argv);

}  // namespace ferrowyn::tracker
