#include "jobs/fernet.hpp"

#include <numeric>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/failure.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::jobs::fernet {
namespace {

// Published test vectors of the Fernet format (generate.json, verify.json, invalid.json).
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4I"
    "wqDA==";

std::array<unsigned char, 16> vector_iv() {
  std::array<unsigned char, 16> iv{};
  std::iota(iv.begin(), iv.end(), 0);
  return iv;
}

// Runs decrypt and reports the failure kind, or nullopt when it succeeded.
std::optional<FailureKind> decrypt_failure(const Key& key, const std::string& token) {
  try {
    decrypt(key, token);
  } catch (const Failure& f) {
    return f.kind();
  }
  return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FernetTest, PublishedGenerateAndVerifyVectors) {
  const Key key = Key::parse(kVectorKey);
  EXPECT_EQ(encrypt_at(key, "hello", kVectorTime, vector_iv()), kVectorToken);
  // No age limit: a token from 1985 still decrypts.
  EXPECT_EQ(decrypt(key, kVectorToken), "hello");
}

TEST(FernetTest, PublishedInvalidVectorsFail) {
  const Key key = Key::parse(kVectorKey);
  const std::pair<const char*, const char*> cases[] = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQU"
       "FBQUFBQQ=="},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA=="},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_EQ(decrypt_failure(key, token), FailureKind::kDecryption) << name;
  }
}

// Every single-byte change of a token and every cut of its text is a decryption failure.
TEST(FernetTest, AlteredAndTruncatedTokensFail) {
  const Key key = Key::parse(kVectorKey);
  const std::vector<unsigned char> raw = *base64url_decode(kVectorToken);
  for (size_t i = 0; i < raw.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::vector<unsigned char> altered = raw;
      altered[i] ^= flip;
      EXPECT_EQ(decrypt_failure(key, base64url_encode(altered)), FailureKind::kDecryption)
          << "byte " << i << " flipped by " << int{flip};
    }
  }
  const std::string token = kVectorToken;
  for (size_t n = 0; n < token.size(); ++n) {
    EXPECT_EQ(decrypt_failure(key, token.substr(0, n)), FailureKind::kDecryption) << "cut at " << n;
  }
  const std::pair<const char*, std::string> texts[] = {
      {"trailing line end", token + "\n"},
      {"standard base64 alphabet",
       "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ+eEwCGM4BLLF/5CV9dOP"
       "mrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA=="},
      {"padding dropped", token.substr(0, token.size() - 2)},
      {"not base64", std::string(token.size(), '*')},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(decrypt_failure(key, text), FailureKind::kDecryption) << name;
  }
}

TEST(FernetTest, WrongKeyFails) {
  const Key other = Key::parse("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(decrypt_failure(other, kVectorToken), FailureKind::kDecryption);
}

// Tokens whose HMAC is right but whose content is not: made by Python's own primitives, and
// checked there to be refused by cryptography.fernet too.
TEST(FernetTest, SignedButMalformedTokensFail) {
  const char* script = R"(
import base64, struct, sys
from cryptography.fernet import Fernet, InvalidToken
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = base64.urlsafe_b64decode(sys.argv[1])
def sign(body):
    h = hmac.HMAC(key[:16], hashes.SHA256()); h.update(body)
    return base64.urlsafe_b64encode(body + h.finalize()).decode()
def aes(plain):
    e = Cipher(algorithms.AES(key[16:]), modes.CBC(bytes(16))).encryptor()
    return e.update(plain) + e.finalize()
head = b"\x80" + struct.pack(">Q", 1700000000) + bytes(16)
cases = {
    "version 0x81": sign(b"\x81" + head[1:] + aes(b"hello" + b"\x0b" * 11)),
    "version 0x00": sign(b"\x00" + head[1:] + aes(b"hello" + b"\x0b" * 11)),
    "no ciphertext": sign(head),
    "partial block": sign(head + aes(b"hello" + b"\x0b" * 11)[:15]),
    "padding byte zero": sign(head + aes(b"hello" + bytes(11))),
    "padding byte 17": sign(head + aes(b"x" * 15 + b"\x11")),
    "inconsistent padding": sign(head + aes(b"hello" + b"\x01" * 10 + b"\x0b")),
}
for name, token in cases.items():
    try:
        Fernet(sys.argv[1]).decrypt(token)
        sys.exit("python accepted " + name)
    except InvalidToken:
        pass
    print(name + "|" + token)
)";
  const std::string key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  testing::CommandResult r = testing::run_python(script, {key_text});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> cases = lines(r.out);
  ASSERT_EQ(cases.size(), 7u);
  const Key key = Key::parse(key_text);
  for (const std::string& line : cases) {
    const size_t bar = line.find('|');
    EXPECT_EQ(decrypt_failure(key, line.substr(bar + 1)), FailureKind::kDecryption)
        << line.substr(0, bar);
  }
}

// Messages of every padding length, the empty one, all byte values and a large one.
std::vector<std::string> sample_messages() {
  std::vector<std::string> out = {"",
                                  "a",
                                  std::string(15, 'x'),
                                  std::string(16, 'y'),
                                  std::string(17, 'z'),
                                  "{\"type\": \"job.restore\"}"};
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  out.push_back(all);
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += std::to_string(i * 7919) + ",";
  out.push_back(large);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(FernetTest, TokensMadeHereDecryptInPython) {
  testing::FakeClock clock(1700000123.75);
  testing::CommandResult key_run = testing::run_python(
      "from cryptography.fernet import Fernet; print(Fernet.generate_key().decode())");
  ASSERT_EQ(key_run.status, 0) << key_run.err;
  const std::string key_text = lines(key_run.out).at(0);
  const Key key = Key::parse(key_text);

  std::string input;
  std::vector<std::string> expected;
  for (const std::string& m : sample_messages()) {
    input += encrypt(key, m) + "\n";
    expected.push_back(hex(m));
  }
  const char* script = R"(
import sys
from cryptography.fernet import Fernet
f = Fernet(sys.argv[1])
for token in sys.stdin.read().split():
    print(f.decrypt(token).hex(), f.extract_timestamp(token))
)";
  testing::CommandResult r = testing::run_python(script, {key_text}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i] + " 1700000123") << "message " << i;
  }
}

TEST(FernetTest, PythonTokensDecryptHere) {
  const char* script = R"(
import sys
from cryptography.fernet import Fernet
key = Fernet.generate_key()
print(key.decode())
f = Fernet(key)
for line in sys.stdin.read().split("\n")[:-1]:
    print(f.encrypt(bytes.fromhex(line)).decode())
)";
  std::string input;
  const std::vector<std::string> messages = sample_messages();
  for (const std::string& m : messages) input += hex(m) + "\n";
  testing::CommandResult r = testing::run_python(script, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), messages.size() + 1);
  const Key key = Key::parse(got[0]);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(decrypt(key, got[i + 1]), messages[i]) << "message " << i;
  }
}

TEST(FernetTest, TokensCarryTheClockAndAFreshIv) {
  testing::FakeClock clock(1700000000.9);
  const Key key = Key::parse(kVectorKey);
  const std::vector<unsigned char> a = *base64url_decode(encrypt(key, "same"));
  const std::vector<unsigned char> b = *base64url_decode(encrypt(key, "same"));
  const std::vector<unsigned char> time(a.begin() + 1, a.begin() + 9);
  EXPECT_EQ(time, (std::vector<unsigned char>{0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00}));
  EXPECT_NE(std::vector<unsigned char>(a.begin() + 9, a.begin() + 25),
            std::vector<unsigned char>(b.begin() + 9, b.begin() + 25));
}

// A bad key setting is a plain failure, never a decryption failure (which would make the purge
// delete every job file), and its text does not show the key.
TEST(FernetTest, MalformedKeysAreRefused) {
  const char* keys[] = {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                        "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=AAAA",
                        "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="};
  for (const char* k : keys) {
    try {
      Key::parse(k);
      ADD_FAILURE() << "accepted " << k;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::kOther) << k;
      if (*k != '\0') {
        EXPECT_EQ(f.text().find(k), std::string::npos) << k;
      }
    }
  }
}

TEST(FernetTest, Base64MatchesPython) {
  std::string input;
  std::vector<std::vector<unsigned char>> samples;
  for (size_t n = 0; n < 40; ++n) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(251 - 37 * i + n);
    samples.push_back(bytes);
    input += hex(std::string(bytes.begin(), bytes.end())) + "\n";
  }
  testing::CommandResult r = testing::run_python(
      "import base64, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(base64.urlsafe_b64encode(bytes.fromhex(line)).decode() or '-')\n",
      {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string expected = got[i] == "-" ? "" : got[i];
    EXPECT_EQ(base64url_encode(samples[i]), expected) << "length " << i;
    EXPECT_EQ(base64url_decode(expected), samples[i]) << "length " << i;
  }
}

}  // namespace
}  // namespace ferrowyn::jobs::fernet
