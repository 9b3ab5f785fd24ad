/*
 * Checks the token code against fixed vectors and against Python's own Fernet and base64 modules,
 * so that tokens made on either side can be read on the other. The comparing tests send their
 * cases to a Python script in one go, mostly one hex line each, and match the lines printed back
 * by position; the count is asserted first, since a lost line would shift the later pairs. Tokens
 * that must come out the same each run are made with a fixed time and IV, and random data comes
 * from fixed seeds, so a failing case can be repeated.
 */
#include "jobs/fernet.hpp"

#include <functional>
#include <numeric>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/failure.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::jobs::fernet {
namespace {

// Published test vectors of the Fernet format (generate.json, verify.json, invalid.json).
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// encrypt_bytes writes this big-endian after the version byte, as 00 00 00 00 1D C0 9E B0.
constexpr uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00
// The token of "hello": 25 header bytes, one 16-byte block and a 32-byte HMAC make 73 bytes. That
// is 24 groups of three and one byte over, hence 100 characters ending in "==".
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4I"
    "wqDA==";

// The bytes 0 to 15. Callers pass the returned temporary straight on as a span, which is valid
// because the array lives until the end of the full expression holding the call.
std::array<unsigned char, 16> vector_iv() {
  std::array<unsigned char, 16> iv{};
  std::iota(iv.begin(), iv.end(), 0);
  return iv;
}

// Runs decrypt and reports the failure kind, or nullopt when it succeeded.
std::optional<FailureKind> decrypt_failure(const Key& key, const std::string& token) {
  // Only Failure is caught; another exception type leaves the helper and fails the test. When a
  // token is accepted the nullopt equals no kind, so the callers' EXPECT_EQ reports it.
  try {
    decrypt(key, token);
  } catch (const Failure& f) {
    return f.kind();
  }
  return std::nullopt;
}

// Splits at line feeds. An empty line in the middle or at the start is kept, since it can stand
// for an empty message, while the final line feed adds no extra entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FernetTest, PublishedGenerateAndVerifyVectors) {
  const Key key = Key::parse(kVectorKey);
  // With time and IV given, nothing in a token is left to chance, so the whole text can be
  // compared.
  EXPECT_EQ(encrypt_at(key, "hello", kVectorTime, vector_iv()), kVectorToken);
  // No age limit: a token from 1985 still decrypts.
  EXPECT_EQ(decrypt(key, kVectorToken), "hello");
}

TEST(FernetTest, PublishedInvalidVectorsFail) {
  const Key key = Key::parse(kVectorKey);
  // The first token has the full 73 bytes of a one-block message, so only the HMAC comparison can
  // refuse it. The second decodes to 40 bytes and is refused for its length, before any HMAC is
  // computed.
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
    // The lowest and the highest bit of each byte. A change of byte 0 stops at the version check;
    // a change further on, in the signed part or in the stored HMAC itself, makes the two HMACs
    // differ. Encoding the altered bytes again keeps the text well formed, so the base64 step is
    // not what refuses it.
    for (unsigned char flip : {0x01, 0x80}) {
      std::vector<unsigned char> altered = raw;
      altered[i] ^= flip;
      EXPECT_EQ(decrypt_failure(key, base64url_encode(altered)), FailureKind::kDecryption)
          << "byte " << i << " flipped by " << int{flip};
    }
  }
  const std::string token = kVectorToken;
  // The cuts fail at different steps. A length that is no multiple of four ends inside a group and
  // does not decode; 0 decodes to no bytes and has no version byte; 96 decodes to 72 bytes, one
  // short of the smallest token.
  for (size_t n = 0; n < token.size(); ++n) {
    EXPECT_EQ(decrypt_failure(key, token.substr(0, n)), FailureKind::kDecryption) << "cut at " << n;
  }
  // Asterisks are skipped by the lenient decoder rather than refused, so the second text decodes
  // to nothing and fails on the version check.
  const std::pair<const char*, std::string> texts[] = {
      {"padding dropped", token.substr(0, token.size() - 2)},
      {"not base64", std::string(token.size(), '*')},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(decrypt_failure(key, text), FailureKind::kDecryption) << name;
  }
}

TEST(FernetTest, WrongKeyFails) {
  const Key other = Key::parse("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // decrypt compares the HMAC before it touches the ciphertext, so the refusal comes from the
  // signature and not from the padding that a wrong AES key would leave.
  EXPECT_EQ(decrypt_failure(other, kVectorToken), FailureKind::kDecryption);
}

// Tokens whose HMAC is right but whose content is not: made by Python's own primitives, and
// checked there to be refused by cryptography.fernet too.
TEST(FernetTest, SignedButMalformedTokensFail) {
  // The script signs with the first half of the key and encrypts with the second, as Key splits
  // it, so the padding cases get past the HMAC to the final AES step. The version cases carry a
  // good ciphertext, leaving the version byte as their only fault. "no ciphertext" has 57 bytes
  // and "partial block" 72, both under the minimum of 73. If Python accepts a case the script
  // exits with a message and a non-zero status.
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
  // Without the count, a script that printed nothing would let the loop below pass with no case
  // run.
  ASSERT_EQ(cases.size(), 7u);
  const Key key = Key::parse(key_text);
  for (const std::string& line : cases) {
    // Neither the case names nor the base64 alphabet contain a bar, so the first one separates
    // name and token.
    const size_t bar = line.find('|');
    EXPECT_EQ(decrypt_failure(key, line.substr(bar + 1)), FailureKind::kDecryption)
        << line.substr(0, bar);
  }
}

// Messages of every padding length, the empty one, all byte values and a large one.
std::vector<std::string> sample_messages() {
  // Lengths around one AES block: 15 bytes take one byte of padding, 16 take a whole further block
  // of it, and 17 already fill two blocks. The empty message still becomes one block of padding.
  std::vector<std::string> out = {"",
                                  "a",
                                  std::string(15, 'x'),
                                  std::string(16, 'y'),
                                  std::string(17, 'z'),
                                  "{\"type\": \"job.restore\"}"};
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  out.push_back(all);
  // At 300000 bytes or more, decrypt_bytes needs at least 19 rounds of its 16384-byte buffer, and
  // the encoder many of its own. The numbers keep rising, so a lost or swapped chunk changes the
  // result.
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += std::to_string(i * 7919) + ",";
  out.push_back(large);
  return out;
}

// Hex lets line feeds, NUL and bytes above 0x7F pass through the line-based exchange with Python.
// The loop variable must be unsigned: a negative char would give a negative index into kHex.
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
  // encrypt rounds the clock down, so Python has to find 1700000123 in the tokens, without the
  // .75.
  testing::FakeClock clock(1700000123.75);
  testing::CommandResult key_run = testing::run_python(
      "from cryptography.fernet import Fernet; print(Fernet.generate_key().decode())");
  ASSERT_EQ(key_run.status, 0) << key_run.err;
  // Splitting also drops the line feed that print adds; with it the text would have 45 characters,
  // which Key::parse refuses.
  const std::string key_text = lines(key_run.out).at(0);
  const Key key = Key::parse(key_text);

  std::string input;
  std::vector<std::string> expected;
  for (const std::string& m : sample_messages()) {
    // Python splits this input at whitespace. That loses nothing, because a token holds no
    // whitespace and is never empty, even for the empty message.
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
    // For the empty message Python prints an empty hex text, the separating space and the time,
    // which is just what an empty expected[i] with this suffix gives.
    EXPECT_EQ(got[i], expected[i] + " 1700000123") << "message " << i;
  }
}

TEST(FernetTest, PythonTokensDecryptHere) {
  // The script makes its own key and prints it first, so message i is answered on line i + 1. It
  // splits at "\n" and drops only the last piece: a plain split() would swallow the empty line
  // that stands for the empty message.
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
  // The fraction .9 tells rounding down from rounding to nearest: 1700000000 is 0x6553F100, while
  // the nearest second would end in 01.
  testing::FakeClock clock(1700000000.9);
  const Key key = Key::parse(kVectorKey);
  const std::vector<unsigned char> a = *base64url_decode(encrypt(key, "same"));
  const std::vector<unsigned char> b = *base64url_decode(encrypt(key, "same"));
  // Bytes 1 to 8 of a token are the time and bytes 9 to 24 the IV. Key, message and clock are the
  // same for both tokens, so the IV is what has to differ.
  const std::vector<unsigned char> time(a.begin() + 1, a.begin() + 9);
  EXPECT_EQ(time, (std::vector<unsigned char>{0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00}));
  EXPECT_NE(std::vector<unsigned char>(a.begin() + 9, a.begin() + 25),
            std::vector<unsigned char>(b.begin() + 9, b.begin() + 25));
}

// A bad key setting is a plain failure, never a decryption failure (which would make the purge
// delete every job file), and its text does not show the key.
TEST(FernetTest, MalformedKeysAreRefused) {
  // Each text breaks another rule of the strict decoder or of the key size: no bytes at all, 5
  // characters, 43 characters without the padding, a "=" that is no longer in the last group, and
  // the standard alphabet's "/" and "+", which only the lenient decoder takes.
  const char* keys[] = {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                        "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=AAAA",
                        "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="};
  for (const char* k : keys) {
    try {
      Key::parse(k);
      ADD_FAILURE() << "accepted " << k;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::kOther) << k;
      // An empty text is found at position 0 of any string, so the check would fail for it
      // whatever the message says.
      if (*k != '\0') {
        EXPECT_EQ(f.text().find(k), std::string::npos) << k;
      }
    }
  }
}

// Every length up to 200, and lengths around the encoder's 3072-byte chunks.
TEST(FernetTest, Base64MatchesPython) {
  std::vector<size_t> lengths(200);
  std::iota(lengths.begin(), lengths.end(), 0);
  // 3072 bytes are the 1024 groups of one encoder chunk. The values on both sides of it cover each
  // remainder of a division by three; 6144 fills two chunks exactly, and 10001 gives three chunks,
  // 261 more groups and a tail of two bytes.
  for (size_t n : {3070, 3071, 3072, 3073, 3074, 3075, 6143, 6144, 6145, 10001})
    lengths.push_back(n);
  std::mt19937 rng(3);
  std::string input;
  std::vector<std::vector<unsigned char>> samples;
  for (size_t n : lengths) {
    std::vector<unsigned char> bytes(n);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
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
    // The script prints "-" for the empty encoding. It cannot be mistaken for a real one, as those
    // come in groups of four characters.
    const std::string expected = got[i] == "-" ? "" : got[i];
    EXPECT_EQ(base64url_encode(samples[i]), expected) << "length " << lengths[i];
    EXPECT_EQ(base64url_decode(expected), samples[i]) << "length " << lengths[i];
  }
}

// Shows a text with its control and non-ASCII bytes escaped, for failure messages.
std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // The std::string has to come first: adding a char to the bare literal would move a pointer
      // instead of appending.
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out;
}

// decode_token_text against Python's base64.urlsafe_b64decode on texts that cross the decoder's
// eight-character steps: every length, each of the 66 characters at each place of a 64-character
// stretch, and every byte value put in place of or before each character of a 32-character
// stretch between two others, so that runs of alphabet characters meet junk, padding and
// non-ASCII bytes at each place of a step and the decoder picks up again after them.
TEST(FernetTest, LenientDecodingMatchesPython) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/";
  std::mt19937 rng(5);
  // 3000 bytes encode to 4000 characters without padding, so each "=" in the texts below is one
  // put there on purpose.
  std::vector<unsigned char> bytes(3000);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  const std::string text = base64url_encode(bytes);
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 200; ++n) {
    texts.push_back(text.substr(0, n));
    // With n % 4 equal to 1 this appends "===", which does not rescue the text: padding counts
    // only from the third character of a group on, so both sides must report an error.
    texts.push_back(text.substr(0, n) + std::string((4 - n % 4) % 4, '='));
  }
  texts.push_back(text);
  std::string rotated;
  for (size_t i = 0; i < 64 * alphabet.size(); ++i) {
    // Row i / 64 starts one character further along the alphabet than the row before it. Over the
    // 66 rows each of the 64 columns therefore meets every character: column 0 reads A, B, C and
    // so on down to "/".
    rotated += alphabet[(i % 64 + i / 64) % alphabet.size()];
  }
  texts.push_back(rotated);
  // Line k of 33 characters ends at place k % 4 of a group, so the breaks fall at each place in
  // turn. 64 breaks after whole eight-character steps, and 76 leaves one group of four for the
  // single-group step.
  for (size_t every : {33, 64, 76}) {
    std::string lined;
    for (size_t i = 0; i < text.size(); i += every) lined += text.substr(i, every) + "\r\n";
    texts.push_back(lined);
  }
  const std::string base = text.substr(0, 96);
  for (size_t at = 32; at < 64; ++at) {
    for (int c = 0; c < 256; ++c) {
      const std::string byte(1, static_cast<char>(c));
      // A skipped byte put in place of a character leaves 95 that count, which ends inside a group
      // and is an error; put in before one it leaves all 96, which decode. An inserted "=" depends
      // on its place: at 35 it completes a group of three characters and ends the text after 26
      // bytes, at 34 it is skipped.
      texts.push_back(std::string(base).replace(at, 1, byte));
      texts.push_back(std::string(base).insert(at, byte));
    }
  }
  // Blocks of letters alone (nibbles above 1; lower case with even bytes at odd places), one
  // byte replaced by each value: the 32-character step refuses exactly the bytes outside the
  // alphabet and reads every letter right.
  for (const char* letters :
       {"BCDEFGHIJKLMNORSTUVWXYZbcdefghij", "abcdefghipqrstuvwxybabcdefghipqr"}) {
    for (int c = 0; c < 256; ++c) {
      // This overload takes a count and a char, so the NUL byte goes in like any other value.
      texts.push_back(std::string(letters).replace(7, 1, 1, static_cast<char>(c)));
    }
  }

  std::string input;
  for (const std::string& t : texts) input += hex(t) + "\n";
  // The "ok " in front keeps a text that decodes to nothing apart from one that is refused. Only
  // binascii.Error counts as a refusal; another exception ends the script and shows in its status.
  testing::CommandResult r = testing::run_python(
      "import base64, binascii, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print('ok ' + base64.urlsafe_b64decode(bytes.fromhex(line)).hex())\n"
      "    except binascii.Error:\n"
      "        print('error')\n",
      {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> verdicts = lines(r.out);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // From a buffer of the text's size, so that AddressSanitizer sees any read past its end.
    const std::vector<char> exact(texts[i].begin(), texts[i].end());
    const std::optional<TokenBytes> ours = decode_token_text({exact.data(), exact.size()});
    const std::string got =
        ours ? "ok " + hex(std::string(ours->bytes().begin(), ours->bytes().end())) : "error";
    EXPECT_EQ(got, verdicts[i]) << i << ": " << shown(texts[i]);
  }
}

// A job file is read as the peer reads it, cryptography.fernet on the file's UTF-8 text: its
// base64 skips line ends and other characters outside the alphabet, reads "+" and "/" as "-" and
// "_", and stops at the padding. Tokens of each padding length ("==", "=", none), mangled here,
// get the same verdict from the peer and from decrypt: the same message, a token failure
// (InvalidToken, kDecryption), or another failure (the text is not ASCII or not UTF-8).
TEST(FernetTest, MangledTokensGetThePeersVerdict) {
  const Key key = Key::parse(kVectorKey);
  std::vector<std::string> tokens;
  // These messages pad to 16, 32 and 48 bytes, giving tokens of 73, 89 and 105 bytes. Divided by
  // three they leave 1, 2 and 0, hence "==", "=" and no padding, which the assertions below
  // confirm before the manglings rely on it.
  for (size_t length : {5, 20, 40}) {
    tokens.push_back(encrypt_at(key, std::string(length, 'm'), kVectorTime, vector_iv()));
  }
  ASSERT_EQ(tokens[0].substr(tokens[0].size() - 2), "==");
  ASSERT_EQ(tokens[1].substr(tokens[1].size() - 2).find('='), 1u);
  ASSERT_NE(tokens[2].back(), '=');

  // The last piece gets `what` after it too, however short it is.
  auto insert_every = [](const std::string& t, size_t every, const std::string& what) {
    std::string out;
    for (size_t i = 0; i < t.size(); i += every) out += t.substr(i, every) + what;
    return out;
  };
  // The position is cut to the text's length, as std::string::insert throws beyond it. The lambda
  // returns a copy, although insert itself yields a reference to the local t.
  auto inserted = [](std::string t, size_t at, const std::string& what) {
    return t.insert(std::min(at, t.size()), what);
  };
  auto unpadded = [](std::string t) {
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  using Mangle = std::function<std::string(const std::string&)>;
  // Where a "=" lands decides the verdict. At offsets 8 and 9 the group has fewer than two
  // characters and it is skipped; at 10 a single one is not enough and the next character cancels
  // it. At 11, or as "==" at 10, it completes the group and ends the text after 8 or 7 bytes, far
  // too short for a token.
  const std::pair<const char*, Mangle> manglings[] = {
      {"as made", [](const std::string& t) { return t; }},
      {"trailing LF", [](const std::string& t) { return t + "\n"; }},
      {"trailing CR LF", [](const std::string& t) { return t + "\r\n"; }},
      {"CR LF every 76", [&](const std::string& t) { return insert_every(t, 76, "\r\n"); }},
      {"LF every 64, none at the end",
       [&](const std::string& t) {
         return unpadded(insert_every(t, 64, "\n")) + "\n" + t.substr(unpadded(t).size());
       }},
      {"blanks before and inside",
       [&](const std::string& t) { return " \t\n" + inserted(t, 10, " "); }},
      {"control bytes and DEL inside",
       [&](const std::string& t) {
         // The NUL is built with a count because the literal "\0" would convert to an empty
         // string.
         return inserted(inserted(inserted(t, 7, "\x01"), 20, "\x7f"), 33, std::string(1, '\0'));
       }},
      {"punctuation inside",
       [&](const std::string& t) { return inserted(inserted(t, 5, "*.~"), 50, "!#"); }},
      {"standard alphabet",
       [](std::string t) {
         for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
         return t;
       }},
      {"= at a group's first place", [&](const std::string& t) { return inserted(t, 8, "="); }},
      {"=== at a group's second place",
       [&](const std::string& t) { return inserted(t, 9, "==="); }},
      {"= at a group's third place", [&](const std::string& t) { return inserted(t, 10, "="); }},
      {"= at a group's last place", [&](const std::string& t) { return inserted(t, 11, "="); }},
      {"== at a group's third place", [&](const std::string& t) { return inserted(t, 10, "=="); }},
      {"= at a group's third place, one padding character dropped",
       [&](const std::string& t) {
         // The stray "=" must not make up for the dropped one: the decoder sets its padding count
         // back to 0 at the next alphabet character.
         return inserted(t.back() == '=' ? t.substr(0, t.size() - 1) : t, 10, "=");
       }},
      {"padding dropped", [&](const std::string& t) { return unpadded(t); }},
      {"one padding character dropped",
       [](const std::string& t) { return t.back() == '=' ? t.substr(0, t.size() - 1) : t; }},
      {"padding doubled", [](const std::string& t) { return t + "=="; }},
      {"padding split by a line end",
       [&](const std::string& t) { return inserted(t, t.size() - 1, "\r\n"); }},
      {"text after the padding", [](const std::string& t) { return t + "AAAA"; }},
      {"token twice", [](const std::string& t) { return t + t; }},
      {"alphabet character added", [](const std::string& t) { return t + "A"; }},
      {"non-ASCII character at the end", [](const std::string& t) { return t + "\xc3\xa9"; }},
      {"non-ASCII character inside",
       [&](const std::string& t) { return inserted(t, 30, "\xc3\xa9"); }},
      {"byte that is not UTF-8", [](const std::string& t) { return t + "\xff"; }},
      {"cut by one", [](const std::string& t) { return t.substr(0, t.size() - 1); }},
      {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
      {"character dropped inside", [](std::string t) { return t.erase(40, 1); }},
      {"character changed",
       [](std::string t) { return t.replace(40, 1, t[40] == 'A' ? "B" : "A"); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"blanks only", [](const std::string&) { return std::string(" \r\n"); }},
  };
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const auto& [name, mangle] : manglings) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      texts.push_back(mangle(tokens[i]));
      names.push_back(std::string(name) + ", token " + std::to_string(i));
    }
  }
  // And random edits: inserted, dropped and replaced characters, many of them near the end.
  const std::string pool[] = {"\n",
                              "\r",
                              " ",
                              "\t",
                              "=",
                              "==",
                              "+",
                              "/",
                              "-",
                              "_",
                              "A",
                              "*",
                              std::string(1, '\0'),
                              "\x7f",
                              "\xc3\xa9",
                              "\xff"};
  std::mt19937 rng(12);
  for (int n = 0; n < 300; ++n) {
    std::string t = tokens[static_cast<size_t>(n) % tokens.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Half of the edits fall at the end or up to five characters before it, the others anywhere.
      // Tokens have at least 100 characters and lose at most three, so neither modulus is ever 0.
      const size_t at = rng() % 2 == 0 ? t.size() - rng() % std::min<size_t>(t.size(), 6)
                                       : rng() % (t.size() + 1);
      const std::string& what = pool[rng() % std::size(pool)];
      switch (rng() % 3) {
        case 0:
          t.insert(std::min(at, t.size()), what);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          // With `at` equal to the size, replace would append instead of replacing; the test keeps
          // such an edit without effect.
          if (at < t.size()) t.replace(at, 1, what);
          break;
      }
    }
    texts.push_back(t);
    names.push_back("random " + std::to_string(n));
  }

  std::string input;
  for (const std::string& t : texts) input += hex(t) + "\n";
  // Bytes that are not UTF-8 already fail in the decode call, and a non-ASCII text fails in the
  // Fernet call; both end up as "other". InvalidToken has to be caught first, since the broader
  // clause would take it as well.
  const char* script = R"(
import sys
from cryptography.fernet import Fernet, InvalidToken
f = Fernet(sys.argv[1])
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        text = bytes.fromhex(line).decode("utf-8")  # a job file is read as UTF-8 text
        print("ok " + f.decrypt(text).hex())
    except InvalidToken:
        print("invalid")
    except Exception as e:
        print("other " + type(e).__name__)
)";
  testing::CommandResult r = testing::run_python(script, {kVectorKey}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> verdicts = lines(r.out);
  ASSERT_EQ(verdicts.size(), texts.size());
  int accepted = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string ours;
    try {
      // decrypt throws before the count is raised, so `accepted` holds only the texts that gave a
      // message.
      ours = "ok " + hex(decrypt(key, texts[i]));
      ++accepted;
    } catch (const Failure& f) {
      ours = f.kind() == FailureKind::kDecryption ? "invalid" : "other";
    }
    // The peer names the other failure's type; its kind is what counts.
    const std::string peer = verdicts[i].rfind("other", 0) == 0 ? "other" : verdicts[i];
    EXPECT_EQ(ours, peer) << names[i] << ": " << shown(texts[i]) << " (peer: " << verdicts[i]
                          << ")";
  }
  // The table holds cases of every verdict.
  EXPECT_GT(accepted, 40);
}

}  // namespace
}  // namespace ferrowyn::jobs::fernet
