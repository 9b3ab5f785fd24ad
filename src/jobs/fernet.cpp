#include "jobs/fernet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"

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

// The same with "+" and "/" as well, which Python's URL-safe decoder reads as "-" and "_".
constexpr std::array<int8_t, 256> kTokenSextets = [] {
  std::array<int8_t, 256> table = kSextets;
  table['+'] = 62;
  table['/'] = 63;
  return table;
}();

// kGroupBits[k][c]: character c in place k of a group of four, shifted to its place in the
// group's 24 bits; kNotSextet for a character that is not in the alphabet.
constexpr uint32_t kNotSextet = 1u << 24;
constexpr std::array<std::array<uint32_t, 256>, 4> kGroupBits = [] {
  std::array<std::array<uint32_t, 256>, 4> table{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      const int s = kTokenSextets[c];
      table[k][c] = s < 0 ? kNotSextet : static_cast<uint32_t>(s) << (18 - 6 * k);
    }
  }
  return table;
}();

// kPairs[v]: the two characters of the 12-bit value v.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (int v = 0; v < 4096; ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return table;
}();

uint64_t load_big_endian(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    v = (v << 32) | (v >> 32);
  }
  return v;
}

void store_big_endian(unsigned char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    v = (v << 32) | (v >> 32);
  }
  std::memcpy(p, &v, 8);
}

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

// Encodes `groups` whole groups of three bytes from p into o and returns the end of the text
// written. `readable` bytes may be read from p (eight at a time where they reach).
char* encode_groups(const unsigned char* p, size_t groups, size_t readable, char* o) {
  size_t g = 0;
  // Two groups from one eight-byte word: four lookups of twelve bits each.
  for (; g + 2 <= groups && 3 * g + 8 <= readable; g += 2, o += 8) {
    const uint64_t v = load_big_endian(p + 3 * g);
    std::memcpy(o, kPairs[(v >> 52) & 0xFFF].data(), 2);
    std::memcpy(o + 2, kPairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(o + 4, kPairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(o + 6, kPairs[(v >> 16) & 0xFFF].data(), 2);
  }
  for (; g < groups; ++g, o += 4) {
    const unsigned char* q = p + 3 * g;
    const uint32_t v = (uint32_t{q[0]} << 16) | (uint32_t{q[1]} << 8) | q[2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  return o;
}

// Python's binascii.a2b_base64 without strict mode, after the URL-safe translation. Whole
// groups of four alphabet characters go eight characters at a time; anything else (padding,
// skipped characters) goes character by character until a group is complete again. Sets
// non_ascii when a byte of 0x80 or above was seen in the part read.
std::optional<TokenBytes> decode_lenient(std::string_view text, bool& non_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Eight bytes of room beyond the bytes of a text of whole groups: the word stores overrun.
  TokenBytes out(n / 4 * 3 + 8);
  unsigned char* o = out.data();
  size_t i = 0;
  int quad = 0;      // characters of the current group read so far
  int pads = 0;      // "=" seen since the last alphabet character
  uint32_t acc = 0;  // bits of the current group
  bool padded = false;
  while (i < n) {
    if (quad == 0) {
      for (; i + 8 <= n; i += 8, o += 6) {
        const uint32_t a = kGroupBits[0][p[i]] | kGroupBits[1][p[i + 1]] | kGroupBits[2][p[i + 2]] |
                           kGroupBits[3][p[i + 3]];
        const uint32_t b = kGroupBits[0][p[i + 4]] | kGroupBits[1][p[i + 5]] |
                           kGroupBits[2][p[i + 6]] | kGroupBits[3][p[i + 7]];
        if (((a | b) & kNotSextet) != 0) break;
        store_big_endian(o, (uint64_t{a} << 40) | (uint64_t{b} << 16));
      }
      if (i + 4 <= n) {
        const uint32_t a = kGroupBits[0][p[i]] | kGroupBits[1][p[i + 1]] | kGroupBits[2][p[i + 2]] |
                           kGroupBits[3][p[i + 3]];
        if ((a & kNotSextet) == 0) {
          o[0] = static_cast<unsigned char>(a >> 16);
          o[1] = static_cast<unsigned char>(a >> 8);
          o[2] = static_cast<unsigned char>(a);
          o += 3;
          i += 4;
          continue;
        }
      }
      if (i >= n) break;
    }
    const unsigned char c = p[i++];
    if (c == '=') {
      // Padding counts from the third character of a group on; enough of it ends the text.
      if (quad >= 2 && quad + ++pads >= 4) {
        padded = true;
        break;
      }
      continue;
    }
    const int s = kTokenSextets[c];
    if (s < 0) {
      non_ascii |= c >= 0x80;
      continue;
    }
    pads = 0;
    acc = (acc << 6) | static_cast<uint32_t>(s);
    if (++quad == 4) {
      o[0] = static_cast<unsigned char>(acc >> 16);
      o[1] = static_cast<unsigned char>(acc >> 8);
      o[2] = static_cast<unsigned char>(acc);
      o += 3;
      quad = 0;
      acc = 0;
    }
  }
  if (padded) {
    // The bits below the last whole byte are dropped, as Python drops them.
    if (quad == 2) {
      *o++ = static_cast<unsigned char>(acc >> 4);
    } else {
      *o++ = static_cast<unsigned char>(acc >> 10);
      *o++ = static_cast<unsigned char>(acc >> 2);
    }
    for (; i < n && !non_ascii; ++i) non_ascii = p[i] >= 0x80;
  } else if (quad != 0) {
    return std::nullopt;
  }
  out.set_size(static_cast<size_t>(o - out.data()));
  return out;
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
  return base64url_encode(encrypt_bytes(key, message, time, iv).bytes());
}

TokenBytes encrypt_bytes(const Key& key, std::string_view message, uint64_t time,
                         std::span<const unsigned char, 16> iv) {
  const int message_size = checked_int(message.size());
  // version | time | IV | ciphertext (message padded to whole blocks) | HMAC
  const size_t cipher_size = (message.size() / kBlockSize + 1) * kBlockSize;
  const size_t signed_size = kHeaderSize + cipher_size;
  TokenBytes token(signed_size + kMacSize);
  unsigned char* t = token.data();
  t[0] = kVersion;
  for (int i = 0; i < 8; ++i) t[1 + i] = static_cast<unsigned char>(time >> (56 - 8 * i));
  std::memcpy(t + 9, iv.data(), 16);

  CipherCtx ctx = new_cipher_ctx();
  unsigned char* out = t + kHeaderSize;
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
  const std::array<unsigned char, kMacSize> mac = hmac_sha256(key, t, signed_size);
  std::memcpy(t + signed_size, mac.data(), kMacSize);
  token.set_size(signed_size + kMacSize);
  return token;
}

std::string decrypt(const Key& key, std::string_view token) {
  bool non_ascii = false;
  std::optional<TokenBytes> raw = decode_lenient(token, non_ascii);
  // Python refuses a text with such a character before it decodes anything (ValueError), as it
  // refuses a file that is not UTF-8 text when it reads it.
  if (non_ascii) {
    throw Failure(FailureKind::kDecoding, find_invalid_utf8(token) == std::string_view::npos
                                              ? "job-file token holds a character outside ASCII"
                                              : "job-file token is not UTF-8 text");
  }
  if (!raw) invalid_token("not URL-safe base64");
  return decrypt_bytes(key, raw->bytes());
}

std::string decrypt_bytes(const Key& key, std::span<const unsigned char> token) {
  const unsigned char* data = token.data();
  const size_t size = token.size();
  if (size == 0 || data[0] != kVersion) invalid_token("unknown version");
  if (size < kHeaderSize + kBlockSize + kMacSize ||
      (size - kHeaderSize - kMacSize) % kBlockSize != 0) {
    invalid_token("wrong length");
  }
  const size_t signed_size = size - kMacSize;
  const std::array<unsigned char, kMacSize> mac = hmac_sha256(key, data, signed_size);
  if (CRYPTO_memcmp(mac.data(), data + signed_size, kMacSize) != 0) {
    invalid_token("signature does not match");
  }

  CipherCtx ctx = new_cipher_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption().data(),
                         data + 9) != 1) {
    throw Failure(FailureKind::kOther, "AES-128-CBC decryption failed");
  }
  // Through a small buffer into the message, which is never filled with anything else first.
  constexpr size_t kChunk = 16384;
  unsigned char buffer[kChunk + kBlockSize];
  std::string message;
  const size_t cipher_size = signed_size - kHeaderSize;
  message.reserve(cipher_size);
  for (size_t at = kHeaderSize; at < signed_size; at += kChunk) {
    int written = 0;
    const size_t part = std::min(kChunk, signed_size - at);
    if (EVP_DecryptUpdate(ctx.get(), buffer, &written, data + at, static_cast<int>(part)) != 1) {
      throw Failure(FailureKind::kOther, "AES-128-CBC decryption failed");
    }
    message.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(written));
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), buffer, &final_written) != 1) invalid_token("bad padding");
  message.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(final_written));
  return message;
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  // Through a small buffer into the text, which is never filled with anything else first.
  constexpr size_t kChunkGroups = 1024;
  char buffer[kChunkGroups * 4];
  const size_t groups = n / 3;
  for (size_t g = 0; g < groups; g += kChunkGroups) {
    const size_t count = std::min(kChunkGroups, groups - g);
    const char* end = encode_groups(p + 3 * g, count, n - 3 * g, buffer);
    out.append(buffer, static_cast<size_t>(end - buffer));
  }
  const size_t rest = n % 3;
  if (rest > 0) {
    const unsigned char* q = p + 3 * groups;
    uint32_t v = uint32_t{q[0]} << 16;
    if (rest == 2) v |= uint32_t{q[1]} << 8;
    const char tail[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                          rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
    out.append(tail, 4);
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

std::optional<TokenBytes> decode_token_text(std::string_view text) {
  bool non_ascii = false;
  return decode_lenient(text, non_ascii);
}

}  // namespace ferrowyn::jobs::fernet
