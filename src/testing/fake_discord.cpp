/*
 * Runs a fake Discord client as a child process and reads back the frames it recorded, one JSON
 * object a line. frames() reads the file afresh on each call, and received() filters that list and
 * parses the payloads.
 */
#include "testing/fake_discord.hpp"

#include <fstream>

#include "shared/json.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::testing {

FakeDiscord::FakeDiscord(std::string folder, const std::vector<std::string>& options)
    : folder_(std::move(folder)) {
  std::vector<std::string> argv = {python(),   source_dir() + "/tools/fake_discord.py",
                                   "--dir",    folder_,
                                   "--record", record_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  ReadyChild child = start_with_ready_line(argv, 20);
  pid_ = child.pid;
  if (child.line != "ready") {
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("the fake Discord did not start: '" + child.line + "'");
  }
}

FakeDiscord::~FakeDiscord() { stop(); }

int FakeDiscord::stop() {
  if (pid_ > 0) {
    status_ = stop_process(pid_, 5);
    // Makes a second stop(), such as the destructor's, skip a process id that may be in use again.
    pid_ = -1;
  }
  return status_;
}

std::vector<Value> FakeDiscord::frames() const {
  std::vector<Value> out;
  std::ifstream in(record_path());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(parse_json(line));
  }
  return out;
}

std::vector<std::pair<int64_t, Value>> FakeDiscord::received() const {
  std::vector<std::pair<int64_t, Value>> out;
  for (const Value& frame : frames()) {
    if (frame.at("dir") == Value("in")) {
      out.emplace_back(frame.at("opcode").as_int(), parse_json(frame.at("payload").as_string()));
    }
  }
  return out;
}

}  // namespace ferrowyn::testing
