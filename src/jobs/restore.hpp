#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/value.hpp"
#include "telemetry/converter.hpp"

// Job files: one Fernet-encrypted job record per job in the data folder, and the operations on
// records (creation, events, running figures, finishing, resume, start-up purge). Job ids are
// values: their text form (Value::to_text) names the file "<id>.job".
namespace ferrowyn::jobs {

using telemetry::Converter;

// The data folder (the same as core::TRACKERLOG_DIR()).
const std::string& JOBRESTORE_DIR();
// The job-file key setting. A setting that is not a Fernet key (44 characters of URL-safe
// base64 for 32 bytes) is a kOther failure, never kDecryption, so it cannot make the purge take
// every job file for corrupted; the failure text does not show the key.
std::string ENCRYPTKEY();

// The record's default JSON text as a Fernet token under key. kType when the record has no JSON
// form.
std::string encrypt(const std::string& key, const Value& source);
// The token's plaintext. kDecryption for a malformed, cut, altered or foreign token.
std::string decrypt(const std::string& key, const std::string& source);

// The largest job file that is read: 64 MiB. A real job is far below it: one of 10 trailers, 300
// events and 10,000 route points is under 1 MB of JSON, under 1.4 MB as a token, so the bound
// never meets a job file; what it stops is a stray entry (a link to a device, a huge file) that
// would exhaust memory, while reading, decrypting and parsing a file of the bound stays within a
// few hundred MiB.
inline constexpr size_t kMaxJobFileBytes = size_t{64} << 20;

// Path of the job file of an id. An id that is not a plain file name (a path separator, "." or
// "..") is a kPermissionDenied failure, so no id can reach outside the data folder.
std::string job_path(const Value& id);

// Reads, decrypts and parses the job file of the id. kFileNotFound when it does not exist,
// kDecryption when the token does not decrypt under the key (empty, cut, altered, foreign),
// kDecoding when the file or the plaintext is not UTF-8 or the plaintext is not JSON. The file is
// opened without blocking; one that is not a regular file (a FIFO, a link to a device, a folder)
// or is larger than kMaxJobFileBytes is a kOther failure and is not read.
Value open_job(const Value& name);
// Encrypts the record, then replaces the job file atomically (temporary file ".tmp-XXXXXX" in the
// data folder, flushed, renamed over the job file), so the file always holds its old or its new
// record. A failure leaves the old file and no temporary file. kFileNotFound without the folder.
void save_job(const Value& name, const Value& record);
// The same, dropping the record as soon as its text is written, while the walk of the writer has
// left the tree in the cache, and before the token is made.
void save_job(const Value& name, Value&& record);
// Job ids by the listing rule, in the folder's order: every entry with a "."-separated part
// "job" counts, its id being the text before the first ".". An id may occur twice, and a listed
// id need not have a job file: "a.job.bak" alone lists "a", whose "a.job" does not exist. Callers
// that go through the ids (the upload of stored jobs) should pass over an id whose open_job
// fails with kFileNotFound, and over any other entry that cannot be read, instead of stopping.
std::vector<std::string> get_job_files();
// Removes the job file; does nothing for a null or empty id. ("delete" is a C++ keyword.)
// kFileNotFound when it does not exist.
void delete_job(const Value& name);
// The start-up purge. First deletes (and logs "Deleting <name>. Reason: Temporary file of an
// interrupted save") every regular file named like a temporary file of the atomic save
// (".tmp-XXXXXX", platform::is_replace_temporary), which only a killed save leaves behind. Then
// deletes (and logs "Deleting <id>. Reason: Corrupted") every file that does not decrypt, and
// ("... Reason: Policy - older than 2 weeks") every unfinished record whose start time, rounded,
// lies more than 14 days before now. An entry it cannot examine (no file behind the listed id,
// an unreadable file, a FIFO, a device or an over-large file, a plaintext that is not a JSON
// object with a type, an unfinished record without a numeric start time, a file that cannot be
// deleted) is kept, logged as "[Jobs] Keeping <id>. Reason: <text>", and the purge goes on. Only
// a data folder that cannot be listed, or a key setting that is not a Fernet key, reaches the
// caller.
void delete_old_jobs();

Value get_first_generate_data(Converter& converter, const Value& curuuid,
                              const Value& event = Value());
void generate(const Value& name, Converter& converter, const Value& event = Value());
void append_event(const Value& name, const Value& event);

void reset_fuel_init(const Value& job_id, Converter& converter);
void assign_truck_odometer_inital(const Value& job_id, Converter& converter);
// Returns (fuel used, AdBlue used) when _return is truthy, without saving; otherwise saves and
// returns nothing. A falsy job id returns nothing at once.
std::optional<std::pair<Value, Value>> calculate_fuel(const Value& job_id, Converter& converter,
                                                      bool _return = false,
                                                      const Value& cached_fuel = Value(),
                                                      const Value& cached_adblue = Value());
void cache_data_on_sdk_shutdown(const Value& name, const Value& counter, const Value& last_position,
                                const Value& route);

Value calculate_distance(const Value& job_id, const Value& completed_distance);
// Finish the job file and return the finished record, exactly as written.
Value complete_job(const Value& job_id, Converter& converter, const Value& counter,
                   const Value& topSpeed, const Value& route, const Value& cached_damage,
                   const Value& cached_adblue, const Value& cached_fuel,
                   const Value& cached_odometer, const Value& event = Value());
Value cancelled_job(const Value& job_id, Converter& converter, const Value& counter,
                    const Value& topSpeed, const Value& route, const Value& cached_damage,
                    const Value& cached_adblue, const Value& cached_fuel,
                    const Value& cached_odometer);

// What an interrupted job resumes with.
struct RestoredJobState {
  Value jobStart;  // start time, or -1
  Value jobTime;   // time spent, or 0
  Value curuuid;   // job id text, or null
  bool autoLoaded = false;
  Value odometerStart;  // always 0
  Value topSpeed;       // always 0
  Value counter;        // the saved counter, or a fresh zero counter
};

// The resume: the first unfinished record, in listing order, with the live job's cargo,
// destination city and source city ("[Jobs] Job File Found: <id>" is logged). Entries that
// cannot be read as records are passed over with "[Jobs] Skipping <id>. Reason: <text>", so a
// stray file never stops the resume. No match (or an empty live cargo id): start -1, time 0, no
// id, a zero counter. Writes nothing; only an unlistable data folder or a bad key setting fails.
RestoredJobState reload(Converter& converter);

}  // namespace ferrowyn::jobs
