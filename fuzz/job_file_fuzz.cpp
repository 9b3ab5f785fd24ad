// Job files and the start-up purge over arbitrary folder contents. Each file is raw bytes, or a
// Fernet token (made under the job-file key) of arbitrary plaintext, possibly altered or cut, and
// then possibly dressed with line ends, the standard alphabet and junk. What the reader's peer
// (Python's cryptography.fernet on the file's text) makes of each file is decided here on its own:
// base64 by the lenient rule of base64.urlsafe_b64decode, version, HMAC-SHA256, AES-128-CBC,
// padding. The oracle: open_job gives every file the peer's verdict (a readable token is never
// called corrupted, a bad token always is, a text outside ASCII is refused and not called
// corrupted), and the purge deletes no readable file except an unfinished record started more than
// 14 days ago, deletes every bad token, and touches no other entry.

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

// The bytes of a text by Python's base64.urlsafe_b64decode (binascii.a2b_base64, not strict):
// "-" or "+" is 62, "_" or "/" is 63, every other character outside the alphabet is skipped. "="
// is skipped as well, except that from a group's third character on, the "=" that complete the
// group end the text. A text that ends inside a group is refused (nullopt).
std::optional<std::string> lenient_base64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int pending = 0;   // bits not yet given out
  int in_group = 0;  // characters of the current group
  int pads = 0;      // "=" counted since the last character of the alphabet
  for (const char c : text) {
    if (c == '=') {
      if (in_group >= 2 && in_group + ++pads >= 4) return out;  // the bits left over are dropped
      continue;
    }
    const int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '-' || c == '+' ? 62
                  : c == '_' || c == '/' ? 63
                                         : -1;
    if (v < 0) continue;
    pads = 0;
    bits = (bits << 6 | uint32_t(v)) & 0xFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>(bits >> pending);
    }
    if (++in_group == 4) in_group = 0;
  }
  if (in_group != 0) return std::nullopt;
  return out;
}

// What the peer makes of a file's text: a readable token with its plaintext, a bad token
// (InvalidToken), or a text it refuses before it decodes anything (not ASCII).
struct PeerRead {
  enum { kReadable, kBadToken, kNotAscii } verdict;
  std::string plaintext;
};

PeerRead peer_read(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return {PeerRead::kNotAscii, {}};
  }
  const std::optional<std::string> raw = lenient_base64(text);
  if (!raw || raw->size() < 73 || (*raw)[0] != '\x80' || (raw->size() - 57) % 16 != 0) {
    return {PeerRead::kBadToken, {}};
  }
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(raw->data()), raw->size() - 32,
       mac, &mac_size);
  if (CRYPTO_memcmp(mac, raw->data() + raw->size() - 32, 32) != 0) return {PeerRead::kBadToken, {}};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(raw->size(), '\0');
  int n1 = 0, n2 = 0;
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key + 16, iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(raw->data() + 25),
                              static_cast<int>(raw->size() - 57)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {PeerRead::kBadToken, {}};
  out.resize(static_cast<size_t>(n1 + n2));
  return {PeerRead::kReadable, out};
}

// What an editor, a mail program or a copy through another tool may leave in a file: the
// standard alphabet, line ends every so many characters, and short runs of other bytes at places
// of the input's choice.
std::string dressed(FuzzedDataProvider& in, std::string content) {
  const uint8_t dress = in.ConsumeIntegral<uint8_t>();
  if (dress & 0x10) {
    for (char& c : content) c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (dress & 0x04) {
    constexpr size_t kWidths[] = {1, 3, 4, 16, 32, 64, 76, 100};
    const size_t width = kWidths[dress >> 5];
    const std::string end = (dress & 0x08) ? "\r\n" : "\n";
    std::string lined;
    for (size_t i = 0; i < content.size(); i += width) lined += content.substr(i, width) + end;
    content = lined;
  }
  for (int n = dress & 3; n > 0; --n) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, content.size());
    const std::string junk = in.ConsumeRandomLengthString(4);
    content.insert(at, junk);
  }
  return content;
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
    files[name] = dressed(in, content);
  }
  for (const auto& [name, content] : files) {
    platform::write_file(platform::join_path(folder, name), content);
  }

  // What open_job says of every job file, against what the peer says.
  std::map<std::string, PeerRead> peer;  // job file name -> the peer's verdict
  for (const auto& [name, content] : files) {
    if (name.size() != 5 || name.substr(1) != ".job") continue;
    const PeerRead& p = peer[name] = peer_read(content);
    std::optional<FailureKind> failure;
    try {
      jobs::open_job(Value(name.substr(0, 1)));
    } catch (const Failure& f) {
      failure = f.kind();
    }
    const bool corrupted = failure == FailureKind::kDecryption;
    if (p.verdict == PeerRead::kReadable && corrupted) {
      fuzz::broken("open_job calls a readable job file corrupted", name);
    }
    if (p.verdict == PeerRead::kBadToken && !corrupted) {
      fuzz::broken("open_job does not call a bad token corrupted", name);
    }
    if (p.verdict == PeerRead::kNotAscii && (!failure || corrupted)) {
      fuzz::broken("open_job does not refuse a text outside ASCII as such", name);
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
    auto p = peer.find(name);
    if (p == peer.end()) {
      if (!there) fuzz::broken("the purge deleted an entry that is no job file", name);
      continue;
    }
    switch (p->second.verdict) {
      case PeerRead::kReadable: {
        std::optional<bool> old =
            old_unfinished(p->second.plaintext, now - kPurgeAge - 1, later - kPurgeAge + 1);
        if (!old) break;
        if (!there && !*old) fuzz::broken("the purge deleted a readable job file", name);
        if (there && *old) fuzz::broken("the purge kept an old unfinished record", name);
        break;
      }
      case PeerRead::kBadToken:
        if (there) fuzz::broken("the purge kept a bad token", name);
        break;
      case PeerRead::kNotAscii:
        if (!there) fuzz::broken("the purge deleted a text outside ASCII", name);
        break;
    }
  }
  return 0;
}
