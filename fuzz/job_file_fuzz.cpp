// Job files and the start-up purge over arbitrary folder contents. Each file is raw bytes, or a
// Fernet token (made under the job-file key) of arbitrary plaintext, possibly altered or cut.
// Whether a file is readable is decided here on its own (base64url, version, HMAC-SHA256,
// AES-128-CBC, padding); the oracle: open_job never calls a readable file corrupted, and the
// purge deletes no readable file except an unfinished record started more than 14 days ago,
// touches no other entry, and deletes every file that open_job calls corrupted.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz/fuzz_support.hpp"
#include "jobs/fernet.hpp"
#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"

using namespace ferrowyn;

namespace {

// 32 bytes 0x00..0x1F, URL-safe base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr double kPurgeAge = 1209600;
std::string folder;

std::optional<std::string> base64url(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (c == '=' && i + 2 >= text.size()) {
      ++pads;
      continue;
    }
    if (v < 0 || pads > 0) return std::nullopt;  // strict: the alphabet, padding at the end
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // bits after the end
  return out;
}

// The plaintext of a token under kKey, or nullopt when it does not decrypt.
std::optional<std::string> fernet_open(const std::string& token) {
  std::optional<std::string> raw = base64url(token);
  std::optional<std::string> key = base64url(kKey);
  if (!raw || !key || key->size() != 32) return std::nullopt;
  if (raw->size() < 73 || (*raw)[0] != '\x80' || (raw->size() - 57) % 16 != 0) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key->data(), 16, reinterpret_cast<const unsigned char*>(raw->data()),
       raw->size() - 32, mac, &mac_size);
  if (CRYPTO_memcmp(mac, raw->data() + raw->size() - 32, 32) != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(raw->size(), '\0');
  int n1 = 0, n2 = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data() + 16);
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(raw->data() + 25),
                              static_cast<int>(raw->size() - 57)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Whether the purge may delete a readable file with this plaintext: an unfinished record whose
// start time, rounded, lies before the cut-off. nullopt when it lies too close to tell.
std::optional<bool> old_unfinished(const std::string& plaintext, double cutoff_low,
                                   double cutoff_high) {
  Value record;
  try {
    record = parse_json(plaintext);
  } catch (const Failure&) {
    return false;
  }
  if (!record.is_map()) return false;
  const Value* type = record.as_map().find("type");
  if (!type || !type->is_string() || type->as_string() != "job.restore") return false;
  const Value* data = record.as_map().find("data");
  const Value* start = data && data->is_map() ? data->as_map().find("start_time") : nullptr;
  if (!start || !(start->is_number() || start->is_bool())) return false;
  double t = std::nearbyint(start->as_double());
  if (!std::isfinite(t)) return false;
  if (t < cutoff_low) return true;
  if (t >= cutoff_high) return false;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = fuzz::scratch_folder("fw-job-file");
  setenv("ProgramData", root.c_str(), 1);
  setenv("FERROWYN_JOB_KEY", kKey, 1);
  std::freopen("/dev/null", "w", stdout);
  core::reload_paths();
  folder = jobs::JOBRESTORE_DIR();
  platform::make_directories(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  for (const std::string& name : platform::list_directory(folder)) {
    platform::remove_file(platform::join_path(folder, name));
  }
  const jobs::fernet::Key key = jobs::fernet::Key::parse(kKey);
  const double now = platform::clock().now();

  // File name -> content, written below.
  std::map<std::string, std::string> files;
  const int count = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const uint8_t how = in.ConsumeIntegral<uint8_t>();
    const std::string id(1, static_cast<char>('a' + (how >> 4) % 3));
    std::string name;
    switch ((how >> 2) % 4) {
      case 0:
      case 1:
        name = id + ".job";
        break;
      case 2:
        name = id + ".job.bak";
        break;
      case 3:
        name = (how & 0x40) ? id + ".JOB" : "job";
        break;
    }
    std::string bytes = in.ConsumeRandomLengthString(4096);
    std::string content;
    switch (how % 4) {
      case 0:  // raw bytes
        content = bytes;
        break;
      case 1:  // a token of the bytes
        content = jobs::fernet::encrypt(key, bytes);
        break;
      case 2: {  // a token with one character changed
        content = jobs::fernet::encrypt(key, bytes);
        size_t at = in.ConsumeIntegralInRange<size_t>(0, content.size() - 1);
        content[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        break;
      }
      case 3: {  // a token cut short
        content = jobs::fernet::encrypt(key, bytes);
        content.resize(in.ConsumeIntegralInRange<size_t>(0, content.size()));
        break;
      }
    }
    files[name] = content;
  }
  for (const auto& [name, content] : files) {
    platform::write_file(platform::join_path(folder, name), content);
  }

  // What open_job says of every job file, against what the file is.
  std::map<std::string, std::optional<std::string>> readable;  // job file name -> plaintext
  std::map<std::string, bool> corrupted;
  for (const auto& [name, content] : files) {
    if (name.size() != 5 || name.substr(1) != ".job") continue;
    readable[name] = fernet_open(content);
    try {
      jobs::open_job(Value(name.substr(0, 1)));
    } catch (const Failure& f) {
      corrupted[name] = f.kind() == FailureKind::kDecryption;
      if (corrupted[name] && readable[name]) {
        fuzz::broken("open_job calls a readable job file corrupted", name);
      }
    }
  }

  try {
    jobs::delete_old_jobs();
  } catch (const Failure& f) {
    fuzz::broken("the purge stops", f.text());
  }
  const double later = platform::clock().now();

  for (const auto& [name, content] : files) {
    const std::string path = platform::join_path(folder, name);
    const bool there = platform::path_exists(path);
    if (there && platform::read_file(path) != content)
      fuzz::broken("the purge changed a file", name);
    auto r = readable.find(name);
    if (r == readable.end()) {
      if (!there) fuzz::broken("the purge deleted an entry that is no job file", name);
      continue;
    }
    if (r->second) {
      std::optional<bool> old =
          old_unfinished(*r->second, now - kPurgeAge - 1, later - kPurgeAge + 1);
      if (!old) continue;
      if (!there && !*old) fuzz::broken("the purge deleted a readable job file", name);
      if (there && *old) fuzz::broken("the purge kept an old unfinished record", name);
    } else if (corrupted[name] && there) {
      fuzz::broken("the purge kept a file that open_job calls corrupted", name);
    }
  }
  return 0;
}
