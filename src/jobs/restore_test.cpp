// The job file store: file format, listing rule, ids, atomic save, purge and resume.
#include "jobs/restore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "jobs/jobs_test_support.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/variable.hpp"
#include "telemetry/converter.hpp"

extern char** environ;

namespace ferrowyn::jobs {
namespace {

using test::failure_of;
using test::JobFolderTest;

constexpr double kDay = 86400;

// What a call made in a child process logged, and whether it came back. The child is killed
// after `seconds`, or at once when it holds more than 1 GiB of memory, so a call that blocks or
// reads without end fails the test instead of hanging it or exhausting the machine. `check` runs
// in the child after the call and its text is sent back as the last line.
struct ChildOutcome {
  bool returned = false;
  std::string why;  // when it did not return
  std::vector<std::string> lines;
};

ChildOutcome in_child(const std::function<std::string()>& call, double seconds = 20) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ferrowyn::testing::LogCapture capture;  // the child's own; the parent's stays as it was
    std::string out;
    try {
      const std::string result = call();
      for (const std::string& m : capture.messages()) out += m + "\n";
      out += "returned: " + result + "\n";
    } catch (const std::exception& e) {
      out += std::string("threw: ") + e.what() + "\n";
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ChildOutcome outcome;
  std::string said;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const long page = ::sysconf(_SC_PAGESIZE);
  bool ended = false;
  while (!ended) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
      break;
    }
    long size_pages = 0;
    long resident_pages = 0;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r")) {
      if (std::fscanf(f, "%ld %ld", &size_pages, &resident_pages) != 2) resident_pages = 0;
      std::fclose(f);
    }
    if (resident_pages * page > (1L << 30)) {
      outcome.why = "it held more than 1 GiB of memory";
    } else if (std::chrono::steady_clock::now() > end) {
      outcome.why = "it did not return within " + std::to_string(seconds) + " s";
    }
    if (!outcome.why.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fds[0]);
  size_t start = 0;
  while (start < said.size()) {
    const size_t nl = said.find('\n', start);
    outcome.lines.push_back(said.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  outcome.returned =
      ended && !outcome.lines.empty() && outcome.lines.back().starts_with("returned: ");
  return outcome;
}

// The lines that start with prefix, each cut at ". Reason: ".
std::set<std::string> heads_of(const std::vector<std::string>& lines, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) out.insert(l.substr(0, l.find(". Reason: ")));
  }
  return out;
}

// Entries that no job file is: a FIFO (opening it for reading would wait for a writer), a link
// to /dev/zero (reading it never ends) and a sparse file one byte past the 64 MiB bound.
void make_stray_entries(const std::string& folder) {
  ASSERT_EQ(::mkfifo((folder + "/stray.job").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder + "/zero.job").c_str()), 0);
  platform::write_file(folder + "/huge.job", "");
  ASSERT_EQ(::truncate((folder + "/huge.job").c_str(), (off_t{64} << 20) + 1), 0);
}

Value restore_record(const Value& start_time, const char* type = "job.restore") {
  Map temp{{"counter", variable::make_counter()}};
  return Value(Map{{"object", "event"},
                   {"type", type},
                   {"uuid", "x"},
                   {"data", Map{{"start_time", start_time}, {"temp_data", std::move(temp)}}}});
}

// A record with the key orders and number forms that must survive a round trip.
Value sample_record() {
  return parse_json(
      R"({"object": "event", "type": "job.restore", "uuid": "3f1c", "data": {"zeta": 0, )"
      R"("alpha": 0.0, "big": 18446744073709551615, "neg": -0.0, "tiny": 1e-05, )"
      R"("text": "caf\u00e9 \ud83d\ude9a", "none": null, "list": [1, 2.5, true]}})");
}

using StoreTest = JobFolderTest;

TEST_F(StoreTest, SavedFileIsAFernetTokenOfTheJsonText) {
  const Value record = sample_record();
  save_job(Value("job-1"), record);
  const std::string text = platform::read_file(file("job-1.job"));
  // One token, ASCII, no line end; Python reads it as the record's default JSON text.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(test::python_decrypt(text), to_json(record));
  EXPECT_EQ(to_json(open_job(Value("job-1"))), to_json(record));

  // Saving the same record again gives another token (fresh IV) with the same plaintext.
  save_job(Value("job-1"), open_job(Value("job-1")));
  const std::string again = platform::read_file(file("job-1.job"));
  EXPECT_NE(again, text);
  EXPECT_EQ(test::python_decrypt(again), to_json(record));
  EXPECT_EQ(entries(), std::vector<std::string>{"job-1.job"});
}

TEST_F(StoreTest, OpensJobFilesMadeByPython) {
  const std::string json = to_json(sample_record());
  // A token made long ago, or stamped far ahead of the clock, opens as well as a fresh one:
  // there is no age limit and no clock check.
  platform::write_file(file("old.job"), test::python_token(json, ENCRYPTKEY(), 0));
  platform::write_file(file("new.job"), test::python_token(json));
  platform::write_file(file("ahead.job"), test::python_token(json, ENCRYPTKEY(), 4102444800));
  for (const char* id : {"old", "new", "ahead"}) {
    EXPECT_EQ(to_json(open_job(Value(id))), json) << id;
  }
}

TEST_F(StoreTest, OpenJobFailureKinds) {
  const std::string good = encrypt(ENCRYPTKEY(), sample_record());
  const std::vector<std::string> tokens =
      test::python_tokens({"not json", "\xff\xfe", "{\"a\": 1"}, ENCRYPTKEY());
  const std::vector<std::string> foreign = test::python_tokens({"{}"}, test::python_key());
  struct Case {
    const char* id;
    std::optional<std::string> content;  // nullopt: no file
    FailureKind kind;
  } cases[] = {
      {"missing", std::nullopt, FailureKind::kFileNotFound},
      {"empty", "", FailureKind::kDecryption},
      {"cut", good.substr(0, good.size() / 2), FailureKind::kDecryption},
      {"cut-by-one", good.substr(0, good.size() - 1), FailureKind::kDecryption},
      {"foreign-key", foreign.at(0), FailureKind::kDecryption},
      {"altered", std::string(good).replace(100, 1, good[100] == 'A' ? "B" : "A"),
       FailureKind::kDecryption},
      {"file-not-utf8", "\xff" + good, FailureKind::kDecoding},
      {"plaintext-not-json", tokens.at(0), FailureKind::kDecoding},
      {"plaintext-not-utf8", tokens.at(1), FailureKind::kDecoding},
      {"plaintext-cut-json", tokens.at(2), FailureKind::kDecoding},
  };
  for (const Case& c : cases) {
    if (c.content) platform::write_file(file(std::string(c.id) + ".job"), *c.content);
    EXPECT_EQ(failure_of([&] { open_job(Value(c.id)); }), c.kind) << c.id;
  }
  // decrypt itself refuses a plaintext that is not UTF-8, before any JSON reader sees it.
  EXPECT_EQ(failure_of([&] { decrypt(ENCRYPTKEY(), tokens.at(1)); }), FailureKind::kDecoding);
}

TEST_F(StoreTest, ListingRule) {
  const char* names[] = {"a.job",   "a.job.bak", "b.JOB",       "job",
                         "c.x.job", "job.txt",   ".tmp-Ab3dE9", "last.log.txt",
                         "d.jobs",  "e..job",    "updater.exe", "telemetry.dll"};
  for (const char* n : names) platform::write_file(file(n), "");
  platform::make_directories(file("folder.job"));
  std::vector<std::string> ids = get_job_files();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a", "c", "e", "folder", "job", "job"}));
}

TEST_F(StoreTest, ListingWithoutTheFolderIsFileNotFound) {
  ferrowyn::testing::TempDir other;
  ferrowyn::testing::ScopedDataFolder gone(other.path());
  EXPECT_EQ(failure_of([] { get_job_files(); }), FailureKind::kFileNotFound);
}

// A file standing where the data folder should be is no missing job file: reading, saving and
// deleting a job fail with kOther, so the tracking pass logs, reports and counts the failure
// instead of taking it for a job file that is gone.
TEST_F(StoreTest, AFileWhereTheDataFolderShouldBeIsNoMissingJobFile) {
  save_job(Value("a"), sample_record());
  platform::remove_file(file("a.job"));
  ASSERT_EQ(::rmdir(folder().c_str()), 0);
  platform::write_file(folder(), "not a folder");
  EXPECT_EQ(failure_of([] { open_job(Value("a")); }), FailureKind::kOther);
  EXPECT_EQ(failure_of([] { save_job(Value("a"), sample_record()); }), FailureKind::kOther);
  EXPECT_EQ(failure_of([] { delete_job(Value("a")); }), FailureKind::kOther);
  EXPECT_EQ(failure_of([] { get_job_files(); }), FailureKind::kOther);
  EXPECT_EQ(platform::read_file(folder()), "not a folder");
}

// Ids that could name a file outside the data folder are refused by every file operation,
// and nothing is read, written or removed.
TEST_F(StoreTest, IdsMustBePlainFileNames) {
  platform::make_directories(root_.file("outside"));
  platform::write_file(root_.file("outside/victim.job"), "keep");
  platform::write_file(file("a.job"), "keep");
  const std::string bad[] = {"../outside/victim",   "a/b", "a\\b", ".", "..", "/etc/passwd",
                             std::string("a\0b", 3)};
  for (const std::string& id : bad) {
    const Value v(id);
    EXPECT_EQ(failure_of([&] { job_path(v); }), FailureKind::kPermissionDenied) << id;
    EXPECT_EQ(failure_of([&] { open_job(v); }), FailureKind::kPermissionDenied) << id;
    EXPECT_EQ(failure_of([&] { save_job(v, Value(Map{})); }), FailureKind::kPermissionDenied) << id;
    EXPECT_EQ(failure_of([&] { delete_job(v); }), FailureKind::kPermissionDenied) << id;
  }
  EXPECT_EQ(platform::read_file(root_.file("outside/victim.job")), "keep");
  EXPECT_EQ(platform::read_file(file("a.job")), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.job"});

  // Ordinary ids, an id that is not text and the text "None" name files in the folder.
  for (const Value& id : {Value("3f1c0a2e-9b7d-4c1e-8f00-0123456789ab"), Value(12), Value("None"),
                          Value("a..b"), Value(".hidden")}) {
    EXPECT_EQ(job_path(id), file(id.to_text() + ".job")) << id.to_text();
  }
}

TEST_F(StoreTest, DeleteJob) {
  platform::write_file(file("a.job"), "x");
  platform::write_file(file("None.job"), "x");
  delete_job(Value());    // null: nothing
  delete_job(Value(""));  // empty: nothing
  EXPECT_EQ(entries(), (std::vector<std::string>{"None.job", "a.job"}));
  delete_job(Value("a"));
  EXPECT_EQ(entries(), std::vector<std::string>{"None.job"});
  EXPECT_EQ(failure_of([] { delete_job(Value("a")); }), FailureKind::kFileNotFound);
  EXPECT_TRUE(messages().empty());
}

// A save that fails keeps the old record and leaves no temporary file.
TEST_F(StoreTest, FailedSaveKeepsTheOldFile) {
  save_job(Value("a"), sample_record());
  const std::string before = platform::read_file(file("a.job"));

  // No JSON form (a text that is not UTF-8): fails before the file is touched.
  EXPECT_EQ(failure_of([] {
              save_job(Value("a"), Value(Map{{"bad", std::string("\xff")}}));
            }),
            FailureKind::kType);
  // The job file's place is taken by a folder: the rename fails.
  platform::make_directories(file("b.job"));
  platform::write_file(file("b.job/inside"), "");
  EXPECT_TRUE(failure_of([] { save_job(Value("b"), sample_record()); }).has_value());

  EXPECT_TRUE(platform::read_file(file("a.job")) == before) << "the job file changed";
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.job", "b.job"}));

  // Without the data folder a save fails as a missing file and creates nothing.
  ferrowyn::testing::TempDir other;
  ferrowyn::testing::ScopedDataFolder gone(other.path());
  EXPECT_EQ(failure_of([] { save_job(Value("c"), sample_record()); }), FailureKind::kFileNotFound);
  EXPECT_FALSE(platform::path_exists(gone.folder()));
}

// The save helper as a child process, its standard output readable through `out`.
struct Helper {
  pid_t pid = -1;
  int out = -1;
};

Helper spawn_helper(std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  args.insert(args.begin(), FERROWYN_SAVE_LOOP_HELPER);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Helper h;
  const int rc = posix_spawn(&h.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start the save helper");
  }
  h.out = pipe_fds[0];
  return h;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Kills a process that saves large records in a loop, many times: after a random delay, or at
// a random one of the file events in the data folder (so that kills also land between the
// opening of a file and the end of its write). Every time, the job file holds one whole record,
// the old or the new one.
TEST_F(StoreTest, SaveSurvivesAKill) {
  constexpr int kRounds = 20;
  constexpr int kPoints = 2000;
  std::mt19937 random(20240611);
  std::set<std::string> seen;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder().c_str(),
                                  IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
              0);
    Helper h = spawn_helper({"big", std::to_string(kPoints)});
    ASSERT_EQ(read_line(h.out), "saved");
    ::close(h.out);

    alignas(inotify_event) char buf[4096];
    while (::read(watch, buf, sizeof buf) > 0) {
    }  // the events of the first save
    if (round % 2 == 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 70000)(random)));
    } else {
      int events = std::uniform_int_distribution<int>(1, 10)(random);
      pollfd p{watch, POLLIN, 0};
      while (events > 0 && ::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n && events > 0; --events) {
          at += static_cast<ssize_t>(sizeof(inotify_event) +
                                     reinterpret_cast<inotify_event*>(buf + at)->len);
        }
      }
    }
    ::kill(h.pid, SIGKILL);
    ::close(watch);
    int status = 0;
    ASSERT_EQ(::waitpid(h.pid, &status, 0), h.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended before the kill";

    const Value record = open_job(Value("big"));
    const std::string marker = record.at("marker").as_string();
    EXPECT_TRUE(marker == "A" || marker == "B") << marker;
    EXPECT_EQ(record.at("route").as_list().size(), static_cast<size_t>(kPoints));
    seen.insert(marker);
    // A temporary file left by the kill is never taken for a job file.
    EXPECT_EQ(get_job_files(), std::vector<std::string>{"big"});
  }
  // The kills met the loop at different moments: both records were found.
  EXPECT_EQ(seen.size(), 2u);
}

// A disk that fills up during the save: the old record stays and no temporary file is left.
TEST_F(StoreTest, FullDiskKeepsTheOldRecord) {
  save_job(Value("big"), Value(Map{{"type", "job.restore"}, {"marker", "A"}}));
  const std::string before = platform::read_file(file("big.job"));
  Helper h = spawn_helper({"big", "4000", "65536"});
  const std::string outcome = read_line(h.out);
  ::close(h.out);
  int status = 0;
  ASSERT_EQ(::waitpid(h.pid, &status, 0), h.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outcome, failure_kind_name(FailureKind::kOther));  // EFBIG
  EXPECT_TRUE(platform::read_file(file("big.job")) == before) << "the job file changed";
  EXPECT_EQ(entries(), std::vector<std::string>{"big.job"});
}

// ---- Purge ------------------------------------------------------------------------------------

using PurgeTest = JobFolderTest;

TEST_F(PurgeTest, DecidesEachEntryAndNeverStops) {
  const double cutoff = 1698790400;  // round(kNow - 14 days)
  const std::string good = encrypt(ENCRYPTKEY(), restore_record(test::kNow));
  const std::vector<std::string> raw =
      test::python_tokens({"not json", "\xff", "null", "{}", "[1]", "0"});
  const std::vector<std::string> foreign = test::python_tokens({"{}"}, test::python_key());

  enum Outcome { kKept, kKeptSilently, kCorrupted, kStale };
  struct Case {
    const char* id;
    std::string content;
    Outcome outcome;
  } cases[] = {
      {"empty", "", kCorrupted},
      {"cut", good.substr(0, good.size() - 7), kCorrupted},
      {"foreign-key", foreign.at(0), kCorrupted},
      {"stale", encrypt(ENCRYPTKEY(), restore_record(test::kNow - 15 * kDay)), kStale},
      {"stale-int", encrypt(ENCRYPTKEY(), restore_record(1600000000)), kStale},
      {"just-before-cutoff", encrypt(ENCRYPTKEY(), restore_record(cutoff - 0.6)), kStale},
      {"at-cutoff", encrypt(ENCRYPTKEY(), restore_record(cutoff + 0.4)), kKeptSilently},
      {"half-to-even-cutoff", encrypt(ENCRYPTKEY(), restore_record(cutoff - 0.5)), kKeptSilently},
      {"fresh", encrypt(ENCRYPTKEY(), restore_record(test::kNow - kDay)), kKeptSilently},
      {"delivered-old", encrypt(ENCRYPTKEY(), restore_record(1.0, "job.delivered")), kKeptSilently},
      {"cancelled-old", encrypt(ENCRYPTKEY(), restore_record(1.0, "job.cancelled")), kKeptSilently},
      {"null", raw.at(2), kKeptSilently},
      {"empty-object", raw.at(3), kKeptSilently},
      {"zero", raw.at(5), kKeptSilently},
      {"not-json", raw.at(0), kKept},
      {"not-utf8", raw.at(1), kKept},
      {"list", raw.at(4), kKept},
      {"no-type", encrypt(ENCRYPTKEY(), Value(Map{{"data", Map{}}})), kKept},
      {"no-start", encrypt(ENCRYPTKEY(), Value(Map{{"type", "job.restore"}, {"data", Map{}}})),
       kKept},
      {"text-start", encrypt(ENCRYPTKEY(), restore_record("1600000000")), kKept},
      {"nan-start", encrypt(ENCRYPTKEY(), restore_record(std::nan(""))), kKept},
      {"infinite-start", encrypt(ENCRYPTKEY(), restore_record(-HUGE_VAL)), kKept},
      {"far-future-start", encrypt(ENCRYPTKEY(), restore_record(1e300)), kKeptSilently},
  };
  for (const Case& c : cases) platform::write_file(file(std::string(c.id) + ".job"), c.content);
  platform::write_file(file("stray.job.bak"), good);  // names "stray.job", which does not exist
  platform::make_directories(file("folder.job"));
  platform::write_file(file("last.log.txt"), "log");

  delete_old_jobs();

  std::set<std::string> expected_lines;
  std::set<std::string> expected_entries = {"stray.job.bak", "folder.job"};
  for (const Case& c : cases) {
    const std::string id = c.id;
    switch (c.outcome) {
      case kCorrupted:
        expected_lines.insert("Deleting " + id + ". Reason: Corrupted");
        break;
      case kStale:
        expected_lines.insert("Deleting " + id + ". Reason: Policy - older than 2 weeks");
        break;
      case kKept:
        expected_lines.insert("[Jobs] Keeping " + id);
        expected_entries.insert(id + ".job");
        break;
      case kKeptSilently:
        expected_entries.insert(id + ".job");
        break;
    }
  }
  expected_lines.insert("[Jobs] Keeping stray");
  expected_lines.insert("[Jobs] Keeping folder");
  std::set<std::string> lines;
  for (const std::string& m : messages()) {
    // A kept entry's line names the reason after the id; the comparison takes its head.
    const size_t reason = m.find(". Reason: ");
    lines.insert(m.rfind("[Jobs] Keeping ", 0) == 0 ? m.substr(0, reason) : m);
    if (m.rfind("[Jobs] Keeping ", 0) == 0) {
      EXPECT_NE(reason, std::string::npos) << m;
      EXPECT_GT(m.size(), reason + 10) << "no reason given: " << m;
    }
  }
  EXPECT_EQ(lines, expected_lines);
  EXPECT_EQ(messages().size(), expected_lines.size()) << "one line per entry";
  const std::vector<std::string> left = entries();
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected_entries);
}

// The cut-off and the start time are each rounded to whole seconds, halves to even, before the
// comparison; the clock's fraction decides where the cut-off falls.
TEST_F(PurgeTest, CutOffAndStartTimeAreRoundedHalvesToEven) {
  struct Case {
    const char* name;
    double now;
    double start_time;
    bool stale;
  } cases[] = {
      {"cut-off rounds up", 1700000000.75, 1698790400.0, true},
      {"start half-way rounds down to even", 1700000001.25, 1698790400.5, true},
  };
  const std::vector<std::string> deleted = {"Deleting a. Reason: Policy - older than 2 weeks"};
  for (const Case& c : cases) {
    clock_.set(c.now);
    save_job(Value("a"), restore_record(c.start_time));
    log_.clear();
    delete_old_jobs();
    EXPECT_EQ(messages(), c.stale ? deleted : std::vector<std::string>{}) << c.name;
    if (!c.stale) platform::remove_file(file("a.job"));
  }
}

TEST_F(PurgeTest, KeptEntryNamesItsReason) {
  platform::write_file(file("stray.job.bak"), "");
  delete_old_jobs();
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].rfind("[Jobs] Keeping stray. Reason: [Errno 2] No such file", 0), 0u)
      << messages()[0];
}

// A FIFO, a link to a device and an over-large file are kept with their line, without the
// purge waiting on the FIFO or reading the device or the file; the entries after them are
// examined as usual.
TEST_F(PurgeTest, KeepsAFifoADeviceAndAnOverLargeFileWithoutReadingThem) {
  make_stray_entries(folder());
  platform::write_file(file("broken.job"), "");
  save_job(Value("fresh"), restore_record(test::kNow - kDay));

  const ChildOutcome outcome = in_child([] {
    delete_old_jobs();
    return std::string("done");
  });
  ASSERT_TRUE(outcome.returned) << "the purge did not finish: " << outcome.why;
  EXPECT_EQ(heads_of(outcome.lines, "[Jobs] Keeping "),
            (std::set<std::string>{"[Jobs] Keeping huge", "[Jobs] Keeping stray",
                                   "[Jobs] Keeping zero"}));
  for (const std::string& l : outcome.lines) {
    if (l.starts_with("[Jobs] Keeping ")) {
      EXPECT_NE(l.find(". Reason: "), std::string::npos) << l;
    }
  }
  EXPECT_EQ(heads_of(outcome.lines, "Deleting "), std::set<std::string>{"Deleting broken"});
  EXPECT_NE(
      std::find(outcome.lines.begin(), outcome.lines.end(), "Deleting broken. Reason: Corrupted"),
      outcome.lines.end());
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"fresh.job", "huge.job", "stray.job", "zero.job"}));
}

// Temporary files of saves that were interrupted (".tmp-" and six letters or digits, regular
// files) are removed with a line each; nothing else is touched.
TEST_F(PurgeTest, RemovesTheTemporaryFilesOfInterruptedSaves) {
  for (const char* name : {".tmp-Ab3dE9", ".tmp-000000"}) platform::write_file(file(name), "part");
  const std::vector<std::string> others = {".tmp-Ab3dE",  ".tmp-Ab3dE9x", ".tmp-Ab3d-9",
                                           ".tmpAb3dE9x", "x.tmp-Ab3dE9", "tmp-Ab3dE9"};
  for (const std::string& name : others) platform::write_file(file(name), "keep");
  platform::make_directories(file(".tmp-Folder"));
  platform::write_file(file("target"), "keep");
  ASSERT_EQ(::symlink(file("target").c_str(), file(".tmp-Link12").c_str()), 0);
  save_job(Value("a"), restore_record(test::kNow - kDay));

  delete_old_jobs();

  const std::vector<std::string> logged = messages();
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()),
            (std::set<std::string>{
                "[Jobs] Deleting .tmp-000000. Reason: Temporary file of an interrupted save",
                "[Jobs] Deleting .tmp-Ab3dE9. Reason: Temporary file of an interrupted save"}));
  EXPECT_EQ(logged.size(), 2u);
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {".tmp-Folder", ".tmp-Link12", "a.job", "target"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(platform::read_file(file("target")), "keep");
}

// "a.job" and "a.job.bak" name one file: it is examined once.
TEST_F(PurgeTest, FileListedTwiceIsExaminedOnce) {
  platform::write_file(file("a.job"), "");
  platform::write_file(file("a.job.bak"), "");
  delete_old_jobs();
  EXPECT_EQ(messages(), std::vector<std::string>{"Deleting a. Reason: Corrupted"});
  EXPECT_EQ(entries(), std::vector<std::string>{"a.job.bak"});
}

// The peer's base64 skips line ends: a job file with one after its token, or with its token
// wrapped, is no corrupted file and reads as its record. A character outside ASCII makes the peer
// refuse the text before it decodes it: such a file is kept, not deleted.
TEST_F(PurgeTest, JobFilesWithLineEndsAreKeptAndRead) {
  const Value record = restore_record(test::kNow - kDay);
  const std::string token = encrypt(ENCRYPTKEY(), record);
  const std::pair<const char*, std::string> files[] = {
      {"lf", token + "\n"},
      {"crlf", token + "\r\n"},
      {"wrapped", token.substr(0, 76) + "\r\n" + token.substr(76) + "\r\n"},
  };
  for (const auto& [id, text] : files) platform::write_file(file(std::string(id) + ".job"), text);
  platform::write_file(file("accented.job"), token + "\xc3\xa9");

  delete_old_jobs();

  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].rfind("[Jobs] Keeping accented. Reason: ", 0), 0u) << messages()[0];
  EXPECT_EQ(entries().size(), 4u);
  for (const auto& [id, text] : files) {
    EXPECT_EQ(test::python_decrypt(text), to_json(record)) << id;
    EXPECT_EQ(to_json(open_job(Value(id))), to_json(record)) << id;
  }
}

// A key setting that is not a Fernet key is no fault of the files: the purge fails at once and
// deletes nothing.
TEST_F(PurgeTest, BadKeySettingDeletesNothing) {
  save_job(Value("a"), restore_record(1.0));
  {
    ferrowyn::testing::ScopedEnv bad_key("FERROWYN_JOB_KEY", "not-a-key");
    reload_settings();
    EXPECT_EQ(failure_of([] { delete_old_jobs(); }), FailureKind::kOther);
  }
  reload_settings();
  EXPECT_EQ(entries(), std::vector<std::string>{"a.job"});
  EXPECT_TRUE(messages().empty());
}

TEST_F(PurgeTest, UnlistableFolderReachesTheCaller) {
  ferrowyn::testing::TempDir other;
  ferrowyn::testing::ScopedDataFolder gone(other.path());
  EXPECT_EQ(failure_of([] { delete_old_jobs(); }), FailureKind::kFileNotFound);
}

// ---- Resume -----------------------------------------------------------------------------------

class ReloadTest : public JobFolderTest {
 protected:
  ReloadTest()
      : block_(platform::make_memory_block(std::vector<unsigned char>(23700))),
        converter_(*block_) {
    live("cargo", "dest", "src");
  }
  void live(const char* cargo, const char* destination, const char* source) {
    converter_.putInArray("job.cargo.id", cargo);
    converter_.putInArray("job.destination.city.id", destination);
    converter_.putInArray("job.source.city.id", source);
  }
  // An unfinished (or finished) record of the job with these ids.
  static Value record(const char* cargo, const char* destination, const char* source,
                      const char* type = "job.restore", double start = 1699990000.5) {
    Value counter = variable::make_counter();
    counter.at("speed") = 1234.5;
    counter.at("record") = 17;
    return Value(Map{{"type", type},
                     {"data", Map{{"cargo", Map{{"id", cargo}}},
                                  {"destination", Map{{"city", Map{{"id", destination}}}}},
                                  {"source", Map{{"city", Map{{"id", source}}}}},
                                  {"start_time", start},
                                  {"time_spent", 0},
                                  {"temp_data", Map{{"counter", counter}}}}}});
  }

  std::unique_ptr<platform::Block> block_;
  telemetry::Converter converter_;
};

void expect_no_match(const RestoredJobState& r) {
  EXPECT_EQ(r.jobStart, Value(-1));
  EXPECT_EQ(r.jobTime, Value(0));
  EXPECT_TRUE(r.curuuid.is_null());
  EXPECT_FALSE(r.autoLoaded);
  EXPECT_EQ(to_json(r.odometerStart), "0");
  EXPECT_EQ(to_json(r.topSpeed), "0");
  EXPECT_EQ(to_json(r.counter), to_json(variable::make_counter()));
}

TEST_F(ReloadTest, MatchGivesTheStoredStartIdAndCounter) {
  save_job(Value("other"), record("cargo", "dest", "elsewhere"));
  save_job(Value("the-job"), record("cargo", "dest", "src"));
  const RestoredJobState r = reload(converter_);
  EXPECT_EQ(to_json(r.jobStart), "1699990000.5");
  EXPECT_EQ(to_json(r.jobTime), "0");
  EXPECT_EQ(r.curuuid, Value("the-job"));
  EXPECT_FALSE(r.autoLoaded);
  EXPECT_EQ(to_json(r.odometerStart), "0");
  EXPECT_EQ(to_json(r.topSpeed), "0");
  EXPECT_EQ(r.counter.at("speed"), Value(1234.5));
  EXPECT_EQ(r.counter.at("record"), Value(17));
  EXPECT_EQ(messages(), std::vector<std::string>{"[Jobs] Job File Found: the-job"});
}

TEST_F(ReloadTest, NoMatch) {
  struct Case {
    const char* name;
    Value stored;
  } cases[] = {
      {"finished", record("cargo", "dest", "src", "job.delivered")},
      {"cancelled", record("cargo", "dest", "src", "job.cancelled")},
      {"other cargo", record("cargo2", "dest", "src")},
      {"other destination", record("cargo", "dest2", "src")},
      {"other source", record("cargo", "dest", "src2")},
      {"case differs", record("Cargo", "dest", "src")},
  };
  expect_no_match(reload(converter_));  // no job files at all
  for (const Case& c : cases) {
    save_job(Value("job"), c.stored);
    SCOPED_TRACE(c.name);
    expect_no_match(reload(converter_));
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(ReloadTest, EmptyCargoLooksAtNothing) {
  save_job(Value("job"), record("", "dest", "src"));
  live("", "dest", "src");
  platform::write_file(file("broken.job"), "");
  expect_no_match(reload(converter_));
  EXPECT_TRUE(messages().empty());
}

TEST_F(ReloadTest, FirstListedMatchWins) {
  save_job(Value("one"), record("cargo", "dest", "src", "job.restore", 1.5));
  save_job(Value("two"), record("cargo", "dest", "src", "job.restore", 2.5));
  const RestoredJobState r = reload(converter_);
  EXPECT_EQ(r.curuuid, Value(get_job_files().at(0)));
  EXPECT_EQ(r.jobStart, Value(r.curuuid == Value("one") ? 1.5 : 2.5));
}

// Entries that cannot be read as records are passed over with a line each, whatever their place
// in the listing, and the job is still found.
TEST_F(ReloadTest, PassesOverEntriesItCannotRead) {
  platform::write_file(file("stray.job.bak"), "");
  platform::make_directories(file("folder.job"));
  platform::write_file(file("broken.job"), "not a token");
  save_job(Value("typeless"), Value(Map{{"data", Map{}}}));
  save_job(Value("the-job"), record("cargo", "dest", "src"));
  const RestoredJobState r = reload(converter_);
  EXPECT_EQ(r.curuuid, Value("the-job"));
  // Every entry listed before the job gets its line; the search ends at the job.
  std::vector<std::string> expected;
  for (const std::string& id : get_job_files()) {
    if (id == "the-job") break;
    expected.push_back("[Jobs] Skipping " + id);
  }
  expected.push_back("[Jobs] Job File Found: the-job");
  std::vector<std::string> heads;
  for (const std::string& m : messages()) heads.push_back(m.substr(0, m.find(". Reason: ")));
  EXPECT_EQ(heads, expected);
}

// The resume passes over a FIFO, a link to a device and an over-large file with its line,
// without waiting on the FIFO or reading the others, and still finds the job.
TEST_F(ReloadTest, PassesOverAFifoADeviceAndAnOverLargeFile) {
  make_stray_entries(folder());
  const ChildOutcome outcome = in_child([this] {
    const RestoredJobState r = reload(converter_);
    return r.curuuid.is_null() ? std::string("no match") : r.curuuid.to_text();
  });
  ASSERT_TRUE(outcome.returned) << "the resume did not finish: " << outcome.why;
  EXPECT_EQ(outcome.lines.back(), "returned: no match");
  EXPECT_EQ(heads_of(outcome.lines, "[Jobs] Skipping "),
            (std::set<std::string>{"[Jobs] Skipping huge", "[Jobs] Skipping stray",
                                   "[Jobs] Skipping zero"}));

  save_job(Value("the-job"), record("cargo", "dest", "src"));
  const ChildOutcome found = in_child([this] { return reload(converter_).curuuid.to_text(); });
  ASSERT_TRUE(found.returned) << "the resume did not finish: " << found.why;
  EXPECT_EQ(found.lines.back(), "returned: the-job");
}

// With the job listed last, every kind of unreadable entry is met and passed over.
TEST_F(ReloadTest, PassesOverEveryKindOfUnreadableEntry) {
  platform::write_file(file("stray.job.bak"), "");
  platform::make_directories(file("folder.job"));
  platform::write_file(file("broken.job"), "not a token");
  save_job(Value("typeless"), Value(Map{{"data", Map{}}}));
  save_job(Value("keyless"), Value(Map{{"type", "job.restore"}, {"data", Map{}}}));
  expect_no_match(reload(converter_));
  std::vector<std::string> heads;
  for (const std::string& m : messages()) heads.push_back(m.substr(0, m.find(". Reason: ")));
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(heads, (std::vector<std::string>{"[Jobs] Skipping broken", "[Jobs] Skipping folder",
                                             "[Jobs] Skipping keyless", "[Jobs] Skipping stray",
                                             "[Jobs] Skipping typeless"}));
}

}  // namespace
}  // namespace ferrowyn::jobs
