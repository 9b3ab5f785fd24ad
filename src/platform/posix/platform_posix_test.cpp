#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::platform {
namespace {

using testing::kind_of;

// A shared-memory name of this test alone, removed at the end.
class ScopedMapName {
 public:
  explicit ScopedMapName(const std::string& tag)
      : name_("ferrowyn-test-" + tag + "-" + std::to_string(::getpid())) {
    unlink_shared_block(name_);
  }
  ~ScopedMapName() { unlink_shared_block(name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(SharedBlock, NewBlockIsZeroFilledAndSharedBetweenMappings) {
  ScopedMapName map("new");
  auto a = open_shared_block(map.name(), 23700);
  ASSERT_EQ(a->size(), 23700u);
  EXPECT_EQ(a->tell(), 0u);
  EXPECT_EQ(std::vector<unsigned char>(a->data(), a->data() + a->size()),
            std::vector<unsigned char>(23700, 0));
  // The Windows-style "Local\" prefix names the same object.
  auto b = open_shared_block("Local\\" + map.name(), 23700);
  const unsigned char bytes[] = {1, 2, 3};
  a->seek(4300);
  a->write(bytes);
  EXPECT_EQ(b->data()[4301], 2);
  b->data()[0] = 9;
  EXPECT_EQ(a->data()[0], 9);
  // The content outlives the mappings until the name is removed.
  a.reset();
  b.reset();
  auto c = open_shared_block(map.name(), 23700);
  EXPECT_EQ(c->data()[0], 9);
  EXPECT_EQ(c->data()[4302], 3);
  unlink_shared_block(map.name());
  auto d = open_shared_block(map.name(), 23700);
  EXPECT_EQ(d->data()[0], 0) << "a removed name starts anew";
  EXPECT_EQ(c->data()[0], 9) << "an old mapping stays valid";
}

TEST(SharedBlock, SmallerBlockIsGrownWithZerosAndKeepsItsBytes) {
  ScopedMapName map("grow");
  {
    auto small = open_shared_block(map.name(), 100);
    std::memset(small->data(), 0xAB, 100);
  }
  auto big = open_shared_block(map.name(), 23700);
  EXPECT_EQ(big->data()[99], 0xAB);
  EXPECT_EQ(big->data()[100], 0);
  EXPECT_EQ(big->data()[23699], 0);
  // A larger block is mapped at the size asked for, content kept.
  auto part = open_shared_block(map.name(), 50);
  EXPECT_EQ(part->size(), 50u);
  EXPECT_EQ(part->data()[49], 0xAB);
}

TEST(SharedBlock, UnusableNamesAndSizesFail) {
  EXPECT_NE(kind_of([] { open_shared_block("", 16); }), FailureKind::kPosition);
  ScopedMapName map("zero");
  EXPECT_NE(kind_of([&] { open_shared_block(map.name(), 0); }), FailureKind::kPosition);
  unlink_shared_block(map.name());  // removing a missing name is no failure
}

// The cursor rules are the same for a mapped and a memory block.
TEST(SharedBlock, CursorReadsSeeksAndWrites) {
  ScopedMapName map("cursor");
  std::vector<std::unique_ptr<Block>> blocks;
  blocks.push_back(open_shared_block(map.name(), 8));
  blocks.push_back(make_memory_block(std::vector<unsigned char>(8, 0)));
  for (auto& block : blocks) {
    Block& b = *block;
    const unsigned char bytes[] = {10, 11, 12, 13, 14, 15, 16, 17};
    b.write(bytes);
    EXPECT_EQ(b.tell(), 8u);
    EXPECT_EQ(b.seek(4), 4u);
    auto got = b.read(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 14);
    EXPECT_EQ(b.tell(), 6u);
    EXPECT_EQ(b.read(5).size(), 2u) << "fewer bytes at the end";
    EXPECT_EQ(b.tell(), 8u);
    EXPECT_EQ(b.read(1).size(), 0u);
    EXPECT_EQ(b.seek_relative(-3), 5u);
    EXPECT_EQ(b.seek_relative(3), 8u);
    for (int64_t bad : {int64_t{-1}, int64_t{9}, INT64_MAX, INT64_MIN}) {
      EXPECT_EQ(kind_of([&] { b.seek(bad); }), FailureKind::kPosition) << bad;
      EXPECT_EQ(b.tell(), 8u);
    }
    b.seek(2);
    for (int64_t bad : {int64_t{-3}, int64_t{7}, INT64_MAX, INT64_MIN}) {
      EXPECT_EQ(kind_of([&] { b.seek_relative(bad); }), FailureKind::kPosition) << bad;
      EXPECT_EQ(b.tell(), 2u);
    }
    b.seek(6);
    const unsigned char three[] = {1, 2, 3};
    EXPECT_EQ(kind_of([&] { b.write(three); }), FailureKind::kPosition);
    EXPECT_EQ(b.data()[6], 16) << "a write past the end writes nothing";
    EXPECT_EQ(b.tell(), 6u);
  }
}

// ---- Files under faults ----------------------------------------------------------------------

// The failure a call ends with; the test fails when it returns.
Failure failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f;
  }
  ADD_FAILURE() << "no failure";
  return Failure(FailureKind::kOther, "no failure");
}

// A save that cannot be written (here: past a file-size limit, as on a full disk) fails with the
// same text every time, naming the file saved, never the random temporary file; the old content
// stays and no temporary file is left.
TEST(Files, AFailedReplaceNamesTheFileNotItsTemporaryAndGivesTheSameTextEveryTime) {
  testing::TempDir dir;
  const std::string path = dir.file("a.job");
  write_file(path, "old");
  std::vector<std::string> texts;
  {
    testing::ScopedFileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 3; ++i) {
      texts.push_back(failure_of([&] { replace_file(path, std::string(4096, 'x')); }).text());
    }
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[1], texts[2]);
  EXPECT_NE(texts[0].find("'" + path + "'"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find(".tmp-"), std::string::npos) << texts[0];
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"a.job"});
}

// A file where a folder should be is no missing file: ENOTDIR is kOther, so it reaches the caller
// as a failure.
TEST(Files, AFileWhereAFolderShouldBeIsNotAMissingFile) {
  testing::TempDir dir;
  write_file(dir.file("folder"), "a file");
  const std::string below = dir.file("folder/a.job");
  EXPECT_EQ(kind_of([&] { read_file(below); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { write_file(below, "x"); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { replace_file(below, "x"); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { remove_file(below); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { list_directory(dir.file("folder")); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { make_directories(dir.file("folder/sub")); }), FailureKind::kOther);
  // A missing file or folder is still kFileNotFound.
  EXPECT_EQ(kind_of([&] { read_file(dir.file("missing/a.job")); }), FailureKind::kFileNotFound);
  EXPECT_EQ(kind_of([&] { read_file(dir.file("missing.job")); }), FailureKind::kFileNotFound);
}

// A failure of the platform layer is raised where it happened (the function that met the
// error), not in the shared errno helper, and its source path is relative to the project root.
TEST(Files, AFailureNamesWhereItHappenedWithAProjectRelativePath) {
  testing::TempDir dir;
  write_file(dir.file("folder"), "a file");
  const std::string diagnostic =
      failure_of([&] { make_directories(dir.file("folder/sub")); }).diagnostic();
  EXPECT_EQ(diagnostic.find("posix_error"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("make_directories"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(" (src/platform/posix/platform_posix.cpp:"), std::string::npos)
      << diagnostic;
  EXPECT_EQ(diagnostic.find(testing::source_dir()), std::string::npos) << diagnostic;
  // Also for a write, which goes through a helper of its own.
  const std::string write = failure_of([&] { write_file(dir.file("folder/a"), "x"); }).diagnostic();
  EXPECT_NE(write.find("write_file"), std::string::npos) << write;
}

TEST(InputFile, ReadsInPiecesToTheEndAndFailsAsReadFile) {
  testing::TempDir dir;
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir.file("log"), content);
  std::unique_ptr<InputFile> file = open_input_file(dir.file("log"));
  std::string got;
  char piece[4096];
  for (size_t n; (n = file->read(piece, sizeof piece)) > 0;) got.append(piece, n);
  EXPECT_EQ(got, content);
  EXPECT_EQ(file->read(piece, sizeof piece), 0u) << "the end stays the end";

  EXPECT_EQ(kind_of([&] { open_input_file(dir.file("missing")); }), FailureKind::kFileNotFound);
  EXPECT_EQ(kind_of([&] { open_input_file(dir.path()); }), FailureKind::kOther);
  EXPECT_EQ(kind_of([&] { read_file(dir.path()); }), FailureKind::kOther);
}

// Everything a read of the file gives, in pieces.
std::string read_all(InputFile& file) {
  std::string got;
  char piece[64];
  for (size_t n; (n = file.read(piece, sizeof piece)) > 0;) got.append(piece, n);
  return got;
}

// The status flags of this process's descriptor open on path (from /proc), or -1.
long open_flags(const std::string& path) {
  const std::filesystem::path target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != target) continue;
    const std::string info = read_file("/proc/self/fdinfo/" + entry.path().filename().string());
    const size_t at = info.find("flags:");
    if (at != std::string::npos) return std::strtol(info.c_str() + at + 6, nullptr, 8);
  }
  return -1;
}

// A FIFO never holds the open or a read up: without a writer it opens and ends at once; with a
// silent writer it gives what is there and ends. Each runs in a child with a deadline, so a
// regression fails here instead of hanging the suite. A regular file is read blocking, as before.
TEST(InputFile, AFifoNeverWaitsARegularFileReadsBlocking) {
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read_fifo = [&] { return read_all(*open_input_file(fifo)); };
  EXPECT_EQ(testing::run_in_child(read_fifo, 10), std::optional<std::string>(""))
      << "no writer: nullopt is a hang";
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  EXPECT_EQ(testing::run_in_child(read_fifo, 10), std::optional<std::string>("abc"))
      << "a silent writer: nullopt is a hang";
  ::close(writer);

  write_file(dir.file("log"), "line\n");
  std::unique_ptr<InputFile> file = open_input_file(dir.file("log"));
  const long flags = open_flags(dir.file("log"));
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(read_all(*file), "line\n");
}

}  // namespace
}  // namespace ferrowyn::platform
