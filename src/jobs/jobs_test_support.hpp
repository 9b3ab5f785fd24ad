#pragma once

// Fixtures shared by the job record tests: a data folder of their own on a fake clock, and the
// Python peer that reads and makes job-file tokens independently of our Fernet code.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tools/map_writer.hpp"

namespace ferrowyn::jobs::test {

inline constexpr double kNow = 1700000000.25;

// Each test gets an empty data folder of its own, the fake clock at kNow and a log capture.
class JobFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::make_directories(data_.folder()); }

  std::string folder() const { return data_.folder(); }
  std::string file(const std::string& name) const { return platform::join_path(folder(), name); }
  // The folder's entries, sorted, without the log file that every logged line appends to.
  std::vector<std::string> entries() const {
    std::vector<std::string> names = platform::list_directory(folder());
    std::erase(names, "last.log.txt");
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> messages() const { return log_.messages(); }

  ferrowyn::testing::TempDir root_;
  ferrowyn::testing::ScopedDataFolder data_{root_.path()};
  ferrowyn::testing::FakeClock clock_{kNow};
  ferrowyn::testing::LogCapture log_;
};

// A telemetry map written field by field with the map writer, read by fetch on first use.
class Snapshot {
 public:
  Snapshot() : bytes_(tools::kMapSize), writer_(bytes_) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  Snapshot& set(std::string_view key, const Value& value) {
    writer_.set(key, value);
    return *this;
  }
  telemetry::Converter& converter() {
    if (!converter_) {
      block_ = platform::make_memory_block(bytes_);
      converter_ = std::make_unique<telemetry::Converter>(*block_);
      telemetry::fetch(*converter_);
    }
    return *converter_;
  }
  Value& get(std::string_view key) { return converter().get(key); }

 private:
  std::vector<unsigned char> bytes_;
  tools::MapWriter writer_;
  std::unique_ptr<platform::Block> block_;
  std::unique_ptr<telemetry::Converter> converter_;
};

// A map with a job on it: every value that a record copies is set to something of its own.
inline void fill(Snapshot& s) {
  s.set("game.game", 1)  // eut2
      .set("steam.id", Value(18446744073709551615ull))
      .set("steam.name", "Driver One")
      .set("job.cargo.damage", 0.0625)
      .set("job.cargo.id", "cargo.logs")
      .set("job.cargo.mass", 20000.5)
      .set("job.cargo.name", "Logs")
      .set("job.destination.city.id", "berlin")
      .set("job.destination.city.name", "Berlin")
      .set("job.destination.company.id", "dst_co")
      .set("job.destination.company.name", "Dest Co")
      .set("job.source.city.id", "praha")
      .set("job.source.city.name", "Praha")
      .set("job.source.company.id", "src_co")
      .set("job.source.company.name", "Source Co")
      .set("job.isSpecial", true)
      .set("job.market", "cargo_market")
      .set("job.plannedDistance", 1234)
      .set("job.expectedDeliveryTimestamp", 5000)
      .set("truck.model.id", "vehicle.s")
      .set("truck.model.name", "S")
      .set("truck.make.id", "scania")
      .set("truck.make.name", "Scania")
      .set("truck.odometer", 1500.25)
      .set("truck.wheels.count", 6)
      .set("truck.cabin.damage", 0.0451)
      .set("truck.chassis.damage", 0.125)
      .set("truck.engine.damage", 0.0)
      .set("truck.transmission.damage", 0.5)
      .set("truck.wheels.damage", 0.25)
      .set("truck.licensePlate.value", "AB 123")
      .set("truck.licensePlate.country.id", "cz")
      .set("truck.licensePlate.country.name", "Czechia")
      .set("truck.fuel.value", 400.5)
      .set("truck.adBlue.value", 50.25);
  for (int i = 0; i < 10; ++i) {
    const std::string t = "trailers." + std::to_string(i) + ".";
    s.set(t + "model.id", "model" + std::to_string(i))
        .set(t + "model.name", "Model " + std::to_string(i))
        .set(t + "bodyType", "body" + std::to_string(i))
        .set(t + "chainType", "chain" + std::to_string(i))
        .set(t + "wheels.count", 2 + i)
        .set(t + "make.id", "make" + std::to_string(i))
        .set(t + "make.name", "Make " + std::to_string(i))
        .set(t + "licensePlate.value", "PL " + std::to_string(i))
        .set(t + "licensePlate.country.id", "c" + std::to_string(i))
        .set(t + "licensePlate.country.name", "Country " + std::to_string(i))
        .set(t + "cargo.damage", 0.0625 * i)
        .set(t + "chassis.damage", 0.125 * i)
        .set(t + "wheels.damage", 0.25 * i)
        .set(t + "body.damage", 0.5 * i);
  }
  s.set("trailers.0.attached", true);  // one trailer attached, nine not
}

// A Documents folder of the test's own, with no game log until one is written.
class ScopedDocuments {
 public:
  explicit ScopedDocuments(const std::string& home)
      : home_("HOME", home), config_("XDG_CONFIG_HOME", home + "/no-config") {
    telemetry::reload_game_docs();
  }
  void write_game_log(const std::string& game_folder, const std::string& text) const {
    const std::string dir = platform::get_env("HOME").value() + "/Documents/" + game_folder;
    platform::make_directories(dir);
    platform::write_file(dir + "/game.log.txt", text);
  }

 private:
  struct Reloader {
    ~Reloader() { telemetry::reload_game_docs(); }
  };
  Reloader reloader_;  // destroyed after the variables are restored
  ferrowyn::testing::ScopedEnv home_;
  ferrowyn::testing::ScopedEnv config_;
};

// The keys of a map value, in their order.
inline std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.as_map()) out.push_back(k);
  return out;
}

// The failure kind a call ends with, or nullopt when it returns.
template <typename Fn>
std::optional<FailureKind> failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind();
  }
  return std::nullopt;
}

// The plaintext of a token as Python's cryptography.fernet decrypts it (no age limit).
inline std::string python_decrypt(const std::string& token, const std::string& key = ENCRYPTKEY()) {
  ferrowyn::testing::CommandResult r = ferrowyn::testing::run_python(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "sys.stdout.buffer.write(Fernet(sys.argv[1]).decrypt(sys.stdin.buffer.read()))\n",
      {key}, token);
  if (r.status != 0) throw std::runtime_error("python could not decrypt: " + r.err);
  return r.out;
}

// A token made by Python's cryptography.fernet of the plaintext bytes, with the given time.
inline std::string python_token(const std::string& plaintext, const std::string& key = ENCRYPTKEY(),
                                long long time = 1700000000) {
  ferrowyn::testing::CommandResult r = ferrowyn::testing::run_python(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "sys.stdout.write(Fernet(sys.argv[1]).encrypt_at_time(sys.stdin.buffer.read(),\n"
      "                                                      int(sys.argv[2])).decode())\n",
      {key, std::to_string(time)}, plaintext);
  if (r.status != 0) throw std::runtime_error("python could not encrypt: " + r.err);
  return r.out;
}

// Tokens made by Python of several plaintexts at once (one interpreter start).
inline std::vector<std::string> python_tokens(const std::vector<std::string>& plaintexts,
                                              const std::string& key = ENCRYPTKEY()) {
  std::string input;
  for (const std::string& p : plaintexts) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : p) {
      input.push_back(kHex[c >> 4]);
      input.push_back(kHex[c & 15]);
    }
    input.push_back('\n');
  }
  ferrowyn::testing::CommandResult r = ferrowyn::testing::run_python(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "f = Fernet(sys.argv[1])\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(f.encrypt(bytes.fromhex(line)).decode())\n",
      {key}, input);
  if (r.status != 0) throw std::runtime_error("python could not encrypt: " + r.err);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(r.out.substr(start, nl - start));
  }
  return out;
}

// A fresh Fernet key made by Python.
inline std::string python_key() {
  ferrowyn::testing::CommandResult r = ferrowyn::testing::run_python(
      "from cryptography.fernet import Fernet\n"
      "print(Fernet.generate_key().decode(), end='')\n");
  if (r.status != 0) throw std::runtime_error("python could not make a key: " + r.err);
  return r.out;
}

}  // namespace ferrowyn::jobs::test
