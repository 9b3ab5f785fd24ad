#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Fernet tokens over OpenSSL: version byte 0x80, the making time as a big-endian u64 of epoch
// seconds, a random 16-byte IV, the AES-128-CBC ciphertext of the PKCS#7-padded message and an
// HMAC-SHA256 over all of that, the whole written as URL-safe base64 with padding.
namespace ferrowyn::jobs::fernet {

// A Fernet key: the first 16 bytes sign, the last 16 encrypt. Wiped when it goes.
class Key {
 public:
  // Decodes the 44-character URL-safe base64 text of 32 bytes. Anything else is a kOther failure
  // (never kDecryption: a bad key setting must not make job files look corrupted). The failure
  // text never holds the key.
  static Key parse(std::string_view text);

  ~Key();
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;

  const std::array<unsigned char, 16>& signing() const { return signing_; }
  const std::array<unsigned char, 16>& encryption() const { return encryption_; }

 private:
  Key() = default;
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

// A token of the message made now (the platform clock, whole seconds) with a fresh random IV.
std::string encrypt(const Key& key, std::string_view message);
// A token of the message with the given time and IV (test vectors).
std::string encrypt_at(const Key& key, std::string_view message, uint64_t time,
                       std::span<const unsigned char, 16> iv);

// The message of a token. The HMAC is checked (in constant time) before anything is decrypted;
// the token's age is not limited. A token that is not base64url, has another version byte, is
// too short, fails the HMAC or has bad padding is a kDecryption failure.
std::string decrypt(const Key& key, std::string_view token);

// URL-safe base64 with "=" padding.
std::string base64url_encode(std::span<const unsigned char> bytes);
// Strict: only the URL-safe alphabet, length a multiple of four, padding only at the end.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);

}  // namespace ferrowyn::jobs::fernet
