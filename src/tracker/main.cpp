#include "shared/core.hpp"

int main() {
  ferrowyn::core::log("[Core] Initializing Tracker...");
  return 0;
}
