#include "tracker/ferrowyn.hpp"

int main(int argc, char** argv) { return ferrowyn::tracker::run(argc, argv); }
