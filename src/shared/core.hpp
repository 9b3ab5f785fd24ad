#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ferrowyn::core {

// Data folder "%programdata%/Ferrowyn", environment variables expanded once, on first use.
const std::string& TRACKERLOG_DIR();
// Log file: the data folder joined with "last.log.txt".
const std::string& TRACKERLOG();
// Computes both paths again from the environment (tests).
void reload_paths();

// Writes "[YYYY-MM-DD HH:MM:SS] " (UTC) + text + a line break to standard output, and appends the
// same line, with CR LF line ends, to the log file, opened anew for every line. A failure of the
// log file is ignored; a failure to write standard output is a Failure.
void log(std::string_view text);

// Creates the data folder (printing "Ferrowyn Directory not found, generating...") and the log
// file ("Ferrowyn Log not found, generating...") when missing, then empties the log file. The
// notices go to standard output only, without a stamp. Every failure reaches the caller.
void clear_logs();

// The job-file key setting (44 characters of URL-safe base64).
std::string get_encryption_key();

// Called with every log line as written (stamp included, no line end). For tests; pass an empty
// function to stop.
void set_log_observer(std::function<void(const std::string&)> observer);

}  // namespace ferrowyn::core
