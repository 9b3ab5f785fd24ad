// Appending an event to a large running job record (large_job.hpp): the whole file is read,
// decrypted, parsed, changed, written as JSON, encrypted and replaced on every append. The goal is
// at most 2.4 times the floor per append. Beside the real append_event: the same steps one by one,
// with the time of each (the tree's drop, right after its text is written, included; base64 apart
// from the Fernet cryptography), and the floor that no implementation of the file format escapes:
// AES-128-CBC both ways, two HMAC-SHA256 and one durable save (the file written and flushed,
// renamed over the old one and the folder flushed), made straight with OpenSSL and the system
// calls.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "figures.hpp"
#include "jobs/fernet.hpp"
#include "jobs/restore.hpp"
#include "large_job.hpp"
#include "platform/platform.hpp"
#include "shared/json.hpp"

namespace {

using ferrowyn::List;
using ferrowyn::Value;
using ferrowyn::bench::kEvents;
namespace fernet = ferrowyn::jobs::fernet;
namespace jobs = ferrowyn::jobs;
namespace platform = ferrowyn::platform;

// The large record stored as job "bench" in the benchmark's data folder.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  const Value& id() const { return id_; }
  const std::string& path() const { return path_; }
  size_t plaintext_size() const { return plaintext_size_; }

 private:
  Fixture() {
    const Value& record = ferrowyn::bench::large_running_job();
    jobs::save_job(id_, record);
    path_ = jobs::job_path(id_);
    plaintext_size_ = ferrowyn::to_json(record).size();
  }

  Value id_ = Value("bench");
  std::string path_;
  size_t plaintext_size_ = 0;
};

// The events appended during a run are removed again so every iteration sees the same size.
void trim_events(const Value& id) {
  Value record = jobs::open_job(id);
  List& events = record.at("data").at("events").as_list();
  events.resize(kEvents);
  jobs::save_job(id, record);
}

void BM_AppendEvent(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const Value e = ferrowyn::bench::fine_event(kEvents);
  int appended = 0;
  {
    ferrowyn::bench::Quiet quiet;
    for (auto _ : state) {
      jobs::append_event(f.id(), e);
      if (++appended == 50) {
        state.PauseTiming();
        trim_events(f.id());
        appended = 0;
        state.ResumeTiming();
      }
    }
    trim_events(f.id());
  }
  state.counters["file_kB"] = static_cast<double>(platform::read_file(f.path()).size()) / 1000;
  state.counters["json_kB"] = static_cast<double>(f.plaintext_size()) / 1000;
}
BENCHMARK(BM_AppendEvent)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(ferrowyn::bench::repeat);

// The steps of one append, in the order append_event takes them, timed one by one.
constexpr const char* kSteps[] = {"read",       "base64_in",  "fernet_in", "utf8",
                                  "parse",      "append",     "write",     "drop",
                                  "fernet_out", "base64_out", "replace"};
constexpr size_t kStepCount = std::size(kSteps);

void BM_AppendEventSteps(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = Fixture::get();
  const fernet::Key key = fernet::Key::parse(jobs::ENCRYPTKEY());
  const Value e = ferrowyn::bench::fine_event(kEvents);
  double spent[kStepCount] = {};
  const std::string original = platform::read_file(f.path());
  for (auto _ : state) {
    Clock::time_point t[kStepCount + 1];
    t[0] = Clock::now();
    {
      const std::string text = platform::read_file(f.path());
      t[1] = Clock::now();
      const std::optional<fernet::TokenBytes> raw = fernet::decode_token_text(text);
      t[2] = Clock::now();
      const std::string plain = fernet::decrypt_bytes(key, raw->bytes());
      t[3] = Clock::now();
      benchmark::DoNotOptimize(ferrowyn::find_invalid_utf8(plain));
      t[4] = Clock::now();
      Value record = ferrowyn::parse_json(plain);
      t[5] = Clock::now();
      record.at("data").at("events").as_list().push_back(e);
      t[6] = Clock::now();
      const std::string json = ferrowyn::to_json(record);
      t[7] = Clock::now();
      record = Value();
      t[8] = Clock::now();
      const std::vector<unsigned char> iv = platform::random_bytes(16);
      const fernet::TokenBytes sealed =
          fernet::encrypt_bytes(key, json, static_cast<uint64_t>(platform::clock().now()),
                                std::span<const unsigned char, 16>(iv.data(), 16));
      t[9] = Clock::now();
      const std::string token = fernet::base64url_encode(sealed.bytes());
      t[10] = Clock::now();
      platform::replace_file(f.path(), token);
      t[11] = Clock::now();
    }
    for (size_t i = 0; i < kStepCount; ++i) {
      spent[i] += std::chrono::duration<double, std::milli>(t[i + 1] - t[i]).count();
    }
    state.PauseTiming();
    platform::replace_file(f.path(), original);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  for (size_t i = 0; i < kStepCount; ++i) state.counters[kSteps[i]] = spent[i] / n;
}
BENCHMARK(BM_AppendEventSteps)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(ferrowyn::bench::repeat);

// What every append must do whatever the code: AES-128-CBC over the record both ways, the
// HMAC-SHA256 of the token read and of the token written, and one durable save: the new text
// written to a file of its own and flushed, renamed over the old file, and the folder flushed so
// that the rename survives a power loss too.
void BM_Floor(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const fernet::Key key = fernet::Key::parse(jobs::ENCRYPTKEY());
  const std::string token_text = platform::read_file(f.path());
  const size_t cipher_size = (f.plaintext_size() / 16 + 1) * 16;
  std::vector<unsigned char> plain(f.plaintext_size(), 'x');
  // version, time and IV | ciphertext | HMAC, as in a token
  std::vector<unsigned char> token(25 + cipher_size + 32);
  unsigned char* cipher = token.data() + 25;
  std::vector<unsigned char> back(cipher_size + 16);
  const std::string scratch = platform::join_path(jobs::JOBRESTORE_DIR(), "floor.bin");
  const std::string scratch_new = scratch + ".new";
  unsigned char iv[16] = {};
  unsigned char mac[32];
  unsigned int mac_size = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, m = 0;
    HMAC(EVP_sha256(), key.signing().data(), 16, token.data(), 25 + cipher_size, mac, &mac_size);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.encryption().data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, back.data(), &n, cipher, static_cast<int>(cipher_size));
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.encryption().data(), iv);
    EVP_EncryptUpdate(ctx, cipher, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, cipher + n, &m);
    HMAC(EVP_sha256(), key.signing().data(), 16, token.data(), 25 + cipher_size, mac, &mac_size);
    const int fd = ::open(scratch_new.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 &&
                         ::write(fd, token_text.data(), token_text.size()) ==
                             static_cast<ssize_t>(token_text.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const int dir = ::open(jobs::JOBRESTORE_DIR().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!written || ::rename(scratch_new.c_str(), scratch.c_str()) != 0 || dir < 0 ||
        ::fsync(dir) != 0) {
      state.SkipWithError("cannot save the scratch file");
    }
    if (dir >= 0) ::close(dir);
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  platform::remove_file(scratch);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Apply(ferrowyn::bench::repeat);

}  // namespace

int main(int argc, char** argv) {
  argv = ferrowyn::bench::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ferrowyn::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nappend_event on the large record (goal: at most 2.4 times the floor), %d runs\n",
              ferrowyn::bench::kRepetitions);
  reporter.print("append_event", "BM_AppendEvent");
  reporter.print("floor (AES, two HMACs, a durable save)", "BM_Floor");
  reporter.print_ratio("append_event / floor", "BM_AppendEvent", "BM_Floor");
  reporter.print("the steps one by one, their sum", "BM_AppendEventSteps");
  double sum = 0;
  for (const char* step : kSteps) {
    sum += reporter.figure(std::string("BM_AppendEventSteps.") + step).median;
  }
  for (const char* step : kSteps) {
    const std::string name = std::string("BM_AppendEventSteps.") + step;
    const ferrowyn::bench::FigureReporter::Figure f = reporter.figure(name);
    if (std::isnan(f.median)) continue;
    std::printf("  %-12s min %7.3f ms  median %7.3f ms  %5.1f %% of the medians' sum\n", step,
                f.min, f.median, 100 * f.median / sum);
  }
  benchmark::Shutdown();
  return 0;
}
