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
#include "testing/testing.hpp"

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
