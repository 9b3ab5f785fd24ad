// ferrowyn-map: writes a telemetry map in place of the game's plug-in.
//
//   ferrowyn-map [--name NAME] COMMAND...
//     set KEY=[TYPE:]VALUE      a field by its snapshot key ("trailers.N.PATH" for a trailer);
//                               KEY[I] for one item; several items as a comma-separated list
//     set @OFFSET=TYPE:VALUE    one value at a literal byte offset
//     flag EVENT[=BYTE]         raises an event flag ("job.started", ..., "refuelPaid")
//     ticket TEXT               places the Steam session ticket
//     presence TEXT             places the Steam presence text
//     zero                      sets every byte to zero
//     unlink                    removes the map's name
//     fields                    lists the layout: key, offset, type, count
//
// TYPE is bool, u32, i32, u64, i64, f32, f64, str, hex (a text as hex bytes), version or game;
// for a known key it is optional and must match the field. The map name defaults to the
// FERROWYN_MAP_NAME setting. Commands run in order; the first error stops with status 2.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/failure.hpp"
#include "shared/settings.hpp"
#include "shared/value.hpp"
#include "tools/map_writer.hpp"

namespace {

using ferrowyn::Failure;
using ferrowyn::FailureKind;
using ferrowyn::List;
using ferrowyn::Value;
using ferrowyn::tools::FieldType;

Failure usage(const std::string& text) { return Failure(FailureKind::kOther, text); }

std::string hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) throw usage("hex text needs an even number of digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) throw usage("bad hex digits");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

Value parse_item(FieldType type, std::string_view text) {
  const std::string s(text);
  switch (type) {
    case FieldType::kBool:
      if (s == "true") return Value(true);
      if (s == "false") return Value(false);
      [[fallthrough]];
    case FieldType::kU32:
    case FieldType::kU64:
    case FieldType::kGame: {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        throw usage("not an unsigned integer: \"" + s + "\"");
      }
      return Value(static_cast<unsigned long long>(n));
    }
    case FieldType::kI32:
    case FieldType::kI64: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        throw usage("not an integer: \"" + s + "\"");
      }
      return Value(static_cast<long long>(n));
    }
    case FieldType::kF32:
    case FieldType::kF64: {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) throw usage("not a number: \"" + s + "\"");
      return Value(d);
    }
    case FieldType::kText:
    case FieldType::kVersion:
      return Value(s);
  }
  return Value(s);
}

// The value text of a set command, for a field of the type and count.
Value parse_value(FieldType type, size_t count, std::string_view text, bool whole_field) {
  if (type == FieldType::kText) return Value(std::string(text));
  if (whole_field && count > 1) {
    List items;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      items.push_back(parse_item(type, text.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return Value(std::move(items));
  }
  return parse_item(type, text);
}

// Splits "TYPE:VALUE" when TYPE is a type name; "hex:" gives the bytes as a text.
struct Typed {
  std::optional<FieldType> type;
  std::string value;
};

Typed split_type(std::string_view text) {
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view prefix = text.substr(0, colon);
    if (prefix == "hex") return {FieldType::kText, hex_bytes(text.substr(colon + 1))};
    if (auto t = ferrowyn::tools::type_from_name(prefix)) {
      return {t, std::string(text.substr(colon + 1))};
    }
  }
  return {std::nullopt, std::string(text)};
}

void set_command(ferrowyn::tools::MapWriter& writer, std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) throw usage("set takes KEY=VALUE");
  std::string_view key = arg.substr(0, eq);
  Typed typed = split_type(arg.substr(eq + 1));

  if (!key.empty() && key.front() == '@') {
    size_t offset = 0;
    std::string_view digits = key.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (ec != std::errc() || end != digits.data() + digits.size()) throw usage("bad offset");
    if (!typed.type) throw usage("a literal offset needs TYPE:VALUE");
    size_t count = *typed.type == FieldType::kText ? typed.value.size() : 1;
    writer.put(offset, *typed.type, count, parse_value(*typed.type, 1, typed.value, false));
    return;
  }

  std::optional<size_t> index;
  if (!key.empty() && key.back() == ']') {
    size_t open = key.find('[');
    if (open == std::string_view::npos) throw usage("bad item index");
    size_t i = 0;
    auto [end, ec] = std::from_chars(key.data() + open + 1, key.data() + key.size() - 1, i);
    if (ec != std::errc() || end != key.data() + key.size() - 1) throw usage("bad item index");
    index = i;
    key = key.substr(0, open);
  }
  auto found = ferrowyn::tools::find_field(key);
  if (!found) throw usage("no telemetry field \"" + std::string(key) + "\"");
  const FieldType type = found->field.type;
  if (typed.type && *typed.type != type) {
    throw usage("\"" + std::string(key) + "\" is " + std::string(ferrowyn::tools::type_name(type)) +
                ", not " + std::string(ferrowyn::tools::type_name(*typed.type)));
  }
  if (index) {
    writer.set_item(key, *index, parse_value(type, 1, typed.value, false));
  } else {
    writer.set(key, parse_value(type, found->field.count, typed.value, true));
  }
}

void print_fields() {
  auto print = [](std::string_view prefix, const ferrowyn::tools::FieldLayout& f) {
    std::cout << prefix << f.key << ' ' << f.offset << ' ' << ferrowyn::tools::type_name(f.type)
              << ' ' << f.count << '\n';
  };
  for (const auto& f : ferrowyn::tools::main_fields()) print("", f);
  for (const auto& f : ferrowyn::tools::trailer_fields()) print("trailers.N.", f);
}

int run(std::vector<std::string_view> args) {
  std::string name = ferrowyn::settings().map_name;
  if (args.size() >= 2 && args[0] == "--name") {
    name = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) throw usage("no command; see the comment at the top of ferrowyn_map.cpp");
  if (args.size() == 1 && args[0] == "fields") {
    print_fields();
    return 0;
  }
  std::optional<ferrowyn::tools::SharedMap> map;
  auto writer = [&]() -> ferrowyn::tools::MapWriter& {
    if (!map) map.emplace(name);
    return map->writer();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view cmd = args[i];
    auto operand = [&]() {
      if (i + 1 >= args.size()) throw usage(std::string(cmd) + " needs an operand");
      return args[++i];
    };
    if (cmd == "set") {
      set_command(writer(), operand());
    } else if (cmd == "flag") {
      std::string_view event = operand();
      unsigned value = 1;
      if (size_t eq = event.find('='); eq != std::string_view::npos) {
        auto [end, ec] = std::from_chars(event.data() + eq + 1, event.data() + event.size(), value);
        if (ec != std::errc() || end != event.data() + event.size() || value > 255) {
          throw usage("a flag byte is 0 to 255");
        }
        event = event.substr(0, eq);
      }
      writer().flag(event, static_cast<unsigned char>(value));
    } else if (cmd == "ticket") {
      writer().ticket(operand());
    } else if (cmd == "presence") {
      writer().presence(operand());
    } else if (cmd == "zero") {
      writer().zero();
    } else if (cmd == "unlink") {
      ferrowyn::platform::unlink_shared_block(name);
    } else if (cmd == "fields") {
      print_fields();
    } else {
      throw usage("unknown command \"" + std::string(cmd) + "\"");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "ferrowyn-map: " << e.what() << '\n';
    return 2;
  }
}
