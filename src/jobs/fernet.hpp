#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// The raw bytes of a token, in a buffer that is not cleared before it is written.
class TokenBytes {
 public:
  // Room for `capacity` bytes; the size starts at 0.
  explicit TokenBytes(size_t capacity)
      : data_(std::make_unique_for_overwrite<unsigned char[]>(capacity)) {}
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }
  std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// A token of the message made now (the platform clock, whole seconds) with a fresh random IV.
std::string encrypt(const Key& key, std::string_view message);
// A token of the message with the given time and IV (test vectors).
std::string encrypt_at(const Key& key, std::string_view message, uint64_t time,
                       std::span<const unsigned char, 16> iv);

// The message of a token text, read as Python's cryptography.fernet reads a token given as a
// text: decoded by decode_token_text. The HMAC is checked (in constant time) before anything is
// decrypted; the token's age is not limited. A text that does not decode, a token with another
// version byte, too short, failing the HMAC or with bad padding is a kDecryption failure. A text
// with a byte of 0x80 or above anywhere is a kDecoding failure: that reader refuses a text that
// is not ASCII before it decodes anything, and a file that is not UTF-8 before that.
std::string decrypt(const Key& key, std::string_view token);

// The steps of encrypt_at and decrypt on raw token bytes. decrypt_bytes fails as decrypt does.
TokenBytes encrypt_bytes(const Key& key, std::string_view message, uint64_t time,
                         std::span<const unsigned char, 16> iv);
std::string decrypt_bytes(const Key& key, std::span<const unsigned char> token);

// URL-safe base64 with "=" padding.
std::string base64url_encode(std::span<const unsigned char> bytes);
// Strict: only the URL-safe alphabet, length a multiple of four, padding only at the end. For
// the key setting and the login token.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);
// Lenient, as Python's base64.urlsafe_b64decode (binascii.a2b_base64 without strict mode):
// "+" and "/" count as "-" and "_"; "=" and every byte outside the alphabet are otherwise
// skipped (line ends, spaces, control characters, bytes of 0x80 and above), except that from the
// third character of a group of four on, the padding that completes the group ("==" after two
// characters, "=" after three, only skipped bytes between) ends the text: what follows is ignored.
// nullopt when the text ends inside a group. For job files only; base64url_decode is the strict
// one.
std::optional<TokenBytes> decode_token_text(std::string_view text);

}  // namespace ferrowyn::jobs::fernet
