#pragma once

namespace ferrowyn::tracker {

// The tracker: start-up, then tracking passes until one of the ends. Returns the exit status.
int run(int argc, char** argv);

}  // namespace ferrowyn::tracker
