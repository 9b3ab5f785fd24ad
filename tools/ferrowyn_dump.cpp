// ferrowyn-dump: prints the snapshot of the telemetry map as one JSON text in the default form.
//
//   ferrowyn-dump [--name NAME]
//
// The name defaults to the FERROWYN_MAP_NAME setting. Like the tracker, it creates a map that
// does not exist yet (zero-filled). A failure of the read goes to the error stream, status 1.

#include <iostream>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"

int main(int argc, char** argv) {
  std::string name = ferrowyn::settings().map_name;
  if (argc == 3 && std::string_view(argv[1]) == "--name") {
    name = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: ferrowyn-dump [--name NAME]\n";
    return 2;
  }
  try {
    auto block = ferrowyn::platform::open_shared_block(name, 23700);
    ferrowyn::telemetry::Converter converter(*block);
    ferrowyn::telemetry::fetch(converter);
    std::cout << ferrowyn::to_json(converter.array.at("data")) << '\n';
    return 0;
  } catch (const ferrowyn::Failure& f) {
    std::cerr << f.diagnostic();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ferrowyn-dump: " << e.what() << '\n';
    return 1;
  }
}
