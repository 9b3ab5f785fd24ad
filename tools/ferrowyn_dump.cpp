// ferrowyn-dump: prints the snapshot of the telemetry map as one JSON text in the default form.
//
//   ferrowyn-dump [--name NAME] [--show-ticket]
//
// The name defaults to the FERROWYN_MAP_NAME setting. The Steam session ticket is a secret: unless
// --show-ticket is given, a ticket in the map is printed as "<hidden: N characters>". Like the
// tracker, it creates a map that does not exist yet (zero-filled). A failure of the read goes to
// the error stream, status 1; a bad command line is status 2.

#include <iostream>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "tools/map_writer.hpp"

int main(int argc, char** argv) {
  std::string name = ferrowyn::settings().map_name;
  bool show_ticket = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--show-ticket") {
      show_ticket = true;
    } else {
      std::cerr << "usage: ferrowyn-dump [--name NAME] [--show-ticket]\n";
      return 2;
    }
  }
  try {
    auto block = ferrowyn::platform::open_shared_block(name, ferrowyn::tools::kMapSize);
    ferrowyn::telemetry::Converter converter(*block);
    ferrowyn::telemetry::fetch(converter);
    ferrowyn::Value& ticket = converter.get("steam.ticket");
    if (!show_ticket && !ticket.as_string().empty()) {
      ticket = "<hidden: " + std::to_string(ticket.as_string().size()) + " characters>";
    }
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
