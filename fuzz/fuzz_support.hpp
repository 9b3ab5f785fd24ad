#pragma once

// Helpers shared by the fuzz targets: a strict comparison of value trees, the way an oracle
// reports a broken property, and a scratch folder.

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/value.hpp"

namespace ferrowyn::fuzz {

// Stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "\nORACLE: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Empty when a and b are the same tree: the same kinds (an integer is not a float), integers and
// texts equal, floats with the same bits (any NaN matches any NaN), maps with the same keys in
// the same order. Else the path of the first difference.
inline std::string difference(const Value& a, const Value& b, const std::string& path = "$") {
  if (a.kind() != b.kind()) {
    return path + ": " + std::string(a.kind_name()) + " vs " + std::string(b.kind_name());
  }
  switch (a.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool() ? std::string() : path + ": bool";
    case Value::Kind::kInt:
      return a.as_int() == b.as_int() ? std::string() : path + ": int";
    case Value::Kind::kUint:
      return a.as_uint() == b.as_uint() ? std::string() : path + ": uint";
    case Value::Kind::kFloat: {
      double x = a.as_double(), y = b.as_double();
      if (std::isnan(x) && std::isnan(y)) return {};
      return std::memcmp(&x, &y, sizeof x) == 0 ? std::string() : path + ": float";
    }
    case Value::Kind::kString:
      return a.as_string() == b.as_string() ? std::string() : path + ": text";
    case Value::Kind::kList: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return path + ": list length";
      for (size_t i = 0; i < x.size(); ++i) {
        std::string d = difference(x[i], y[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return {};
    }
    case Value::Kind::kMap: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (x.size() != y.size()) return path + ": map size";
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return path + ": key " + i->first + " vs " + j->first;
        std::string d = difference(i->second, j->second, path + "." + i->first);
        if (!d.empty()) return d;
      }
      return {};
    }
  }
  return path + ": unknown kind";
}

// A fresh folder below /tmp for the life of the process (short: a socket path must fit),
// removed when the process exits normally; one process makes one.
inline std::string scratch_folder(const char* tag) {
  static std::string folder;
  folder = std::string("/tmp/") + tag + "-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) broken("cannot make a scratch folder", folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

}  // namespace ferrowyn::fuzz
