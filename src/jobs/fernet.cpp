#include "jobs/fernet.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::jobs::fernet {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, time, IV
constexpr size_t kMacSize = 32;
constexpr size_t kBlockSize = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each base64url character, -1 for every other byte.
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

[[noreturn]] void invalid_token(const char* why) {
  throw Failure(FailureKind::kDecryption, std::string("invalid job-file token: ") + why);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Failure(FailureKind::kOther, "cannot allocate a cipher context");
  return ctx;
}

std::array<unsigned char, kMacSize> hmac_sha256(const Key& key, const unsigned char* data,
                                                size_t size) {
  std::array<unsigned char, kMacSize> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.signing().data(), static_cast<int>(key.signing().size()), data, size,
           mac.data(), &length) == nullptr ||
      length != kMacSize) {
    throw Failure(FailureKind::kOther, "HMAC-SHA256 failed");
  }
  return mac;
}

int checked_int(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX) - kBlockSize) {
    throw Failure(FailureKind::kOther, "message too large for a job-file token");
  }
  return static_cast<int>(n);
}

}  // namespace

Key Key::parse(std::string_view text) {
  std::optional<std::vector<unsigned char>> raw = base64url_decode(text);
  if (!raw || raw->size() != 32) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    throw Failure(FailureKind::kOther,
                  "the job-file key setting is not a Fernet key (32 bytes of URL-safe base64)");
  }
  Key key;
  std::memcpy(key.signing_.data(), raw->data(), 16);
  std::memcpy(key.encryption_.data(), raw->data() + 16, 16);
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

Key::~Key() {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

std::string encrypt(const Key& key, std::string_view message) {
  const double now = std::floor(platform::clock().now());
  if (!(now >= 0 && now < 18446744073709551616.0)) {
    throw Failure(FailureKind::kOther, "the clock is outside the range of a token time");
  }
  std::vector<unsigned char> iv = platform::random_bytes(16);
  return encrypt_at(key, message, static_cast<uint64_t>(now),
                    std::span<const unsigned char, 16>(iv.data(), 16));
}

std::string encrypt_at(const Key& key, std::string_view message, uint64_t time,
                       std::span<const unsigned char, 16> iv) {
  const int message_size = checked_int(message.size());
  // version | time | IV | ciphertext (message padded to whole blocks) | HMAC
  const size_t cipher_size = (message.size() / kBlockSize + 1) * kBlockSize;
  std::vector<unsigned char> token(kHeaderSize + cipher_size + kMacSize);
  token[0] = kVersion;
  for (int i = 0; i < 8; ++i) token[1 + i] = static_cast<unsigned char>(time >> (56 - 8 * i));
  std::memcpy(token.data() + 9, iv.data(), 16);

  CipherCtx ctx = new_cipher_ctx();
  unsigned char* out = token.data() + kHeaderSize;
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption().data(),
                         iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(message.data()),
                        message_size) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1 ||
      static_cast<size_t>(written + final_written) != cipher_size) {
    throw Failure(FailureKind::kOther, "AES-128-CBC encryption failed");
  }
  const size_t signed_size = kHeaderSize + cipher_size;
  std::array<unsigned char, kMacSize> mac = hmac_sha256(key, token.data(), signed_size);
  std::memcpy(token.data() + signed_size, mac.data(), kMacSize);
  return base64url_encode(token);
}

std::string decrypt(const Key& key, std::string_view token) {
  std::optional<std::vector<unsigned char>> raw = base64url_decode(token);
  if (!raw) invalid_token("not URL-safe base64");
  const std::vector<unsigned char>& data = *raw;
  if (data.empty() || data[0] != kVersion) invalid_token("unknown version");
  if (data.size() < kHeaderSize + kBlockSize + kMacSize ||
      (data.size() - kHeaderSize - kMacSize) % kBlockSize != 0) {
    invalid_token("wrong length");
  }
  const size_t signed_size = data.size() - kMacSize;
  std::array<unsigned char, kMacSize> mac = hmac_sha256(key, data.data(), signed_size);
  if (CRYPTO_memcmp(mac.data(), data.data() + signed_size, kMacSize) != 0) {
    invalid_token("signature does not match");
  }

  const size_t cipher_size = signed_size - kHeaderSize;
  std::string message(cipher_size, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(message.data());
  CipherCtx ctx = new_cipher_ctx();
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption().data(),
                         data.data() + 9) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, data.data() + kHeaderSize,
                        checked_int(cipher_size)) != 1) {
    throw Failure(FailureKind::kOther, "AES-128-CBC decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    invalid_token("bad padding");
  }
  message.resize(static_cast<size_t>(written + final_written));
  return message;
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const unsigned char* p = bytes.data();
  const unsigned char* end = p + bytes.size() / 3 * 3;
  for (; p != end; p += 3, o += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() % 3;
  if (rest > 0) {
    uint32_t v = uint32_t{p[0]} << 16;
    if (rest == 2) v |= uint32_t{p[1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<unsigned char>();
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out(text.size() / 4 * 3 - padding);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char* o = out.data();
  // Every group but the last has four alphabet characters; a bad one turns `bad` negative.
  const size_t groups = text.size() / 4 - 1;
  int bad = 0;
  for (size_t g = 0; g < groups; ++g, p += 4, o += 3) {
    const int a = kSextets[p[0]], b = kSextets[p[1]], c = kSextets[p[2]], d = kSextets[p[3]];
    bad |= a | b | c | d;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (bad < 0) return std::nullopt;
  int s[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = j >= 4 - static_cast<int>(padding) ? 0 : kSextets[p[j]];
    if (s[j] < 0) return std::nullopt;
  }
  const uint32_t v = (static_cast<uint32_t>(s[0]) << 18) | (static_cast<uint32_t>(s[1]) << 12) |
                     (static_cast<uint32_t>(s[2]) << 6) | static_cast<uint32_t>(s[3]);
  o[0] = static_cast<unsigned char>(v >> 16);
  if (padding < 2) o[1] = static_cast<unsigned char>(v >> 8);
  if (padding < 1) o[2] = static_cast<unsigned char>(v);
  return out;
}

}  // namespace ferrowyn::jobs::fernet
