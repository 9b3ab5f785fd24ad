/*
 * Writes each log line to the console and to a file, with both file paths worked out once and
 * cached. A line is stamped, handed to the observer if one is set, printed, and only then appended
 * to the file, so a console failure keeps it out of the file. Logging does not create the data
 * folder, so clear_logs() has to run before lines can reach the file.
 */
#include "shared/core.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/settings.hpp"
#include "shared/version.hpp"

namespace ferrowyn {

std::string get_tracker_version() { return kTrackerVersion; }

std::string release_branch(const std::string& version) {
  size_t dash = version.rfind('-');
  return dash == std::string::npos ? version : version.substr(dash + 1);
}

namespace core {

namespace {

struct Paths {
  std::string dir;
  std::string log;
};

// Fills the cache whenever it is empty, so callers dereference the result unchecked.
// reload_paths() destroys the cached strings, so a reference taken earlier must not be used after
// it.
std::optional<Paths>& paths() {
  static std::optional<Paths> p;
  if (!p) {
    std::string dir = platform::expand_env("%programdata%/Ferrowyn");
    p = Paths{dir, platform::join_path(dir, "last.log.txt")};
  }
  return p;
}

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> o;
  return o;
}

void write_console(std::string_view text) {
  // The flush makes an error on buffered output show up here, not at some later write.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw Failure(FailureKind::kOther,
                  std::string("cannot write to the console: ") + std::strerror(errno));
  }
}

}  // namespace

const std::string& TRACKERLOG_DIR() { return paths()->dir; }
const std::string& TRACKERLOG() { return paths()->log; }
void reload_paths() {
  paths().reset();
  paths();
}

void log(std::string_view text) {
  std::string line =
      "[" + platform::format_utc(platform::clock().now(), "%Y-%m-%d %H:%M:%S") + "] ";
  line.append(text);
  if (observer()) observer()(line);
  write_console(line + "\n");
  std::string file_line;
  // Eight spare bytes cover the closing CR LF and six inner line breaks before the string has to
  // grow.
  file_line.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\n') file_line.push_back('\r');
    file_line.push_back(c);
  }
  file_line.append("\r\n");
  try {
    platform::append_file(TRACKERLOG(), file_line);
  } catch (const Failure&) {
    // The line is lost from the file; the console has it.
  }
}

void clear_logs() {
  if (!platform::is_directory(TRACKERLOG_DIR())) {
    platform::make_directories(TRACKERLOG_DIR());
    write_console("Ferrowyn Directory not found, generating...\n");
  }
  if (!platform::path_exists(TRACKERLOG())) {
    platform::write_file(TRACKERLOG(), "");
    write_console("Ferrowyn Log not found, generating...\n");
  }
  // Also empties a log left by an earlier run, which the branch above skips.
  platform::write_file(TRACKERLOG(), "");
}

std::string get_encryption_key() { return settings().job_key; }

void set_log_observer(std::function<void(const std::string&)> o) { observer() = std::move(o); }

}  // namespace core
}  // namespace ferrowyn
