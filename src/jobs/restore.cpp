// The job file store (files, listing, purge) and the resume of an interrupted job.
#include "jobs/restore.hpp"

#include <cmath>
#include <optional>
#include <set>

#include "jobs/fernet.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/variable.hpp"

namespace ferrowyn::jobs {

namespace {

constexpr double kPurgeAge = 1209600;  // 14 days

bool is_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

[[noreturn]] void not_utf8(const std::string& what) {
  throw Failure(FailureKind::kDecoding, what + " is not UTF-8 text");
}

}  // namespace

const std::string& JOBRESTORE_DIR() { return core::TRACKERLOG_DIR(); }

std::string ENCRYPTKEY() {
  std::string key = core::get_encryption_key();
  fernet::Key::parse(key);  // a malformed setting fails here, with a clear text
  return key;
}

std::string encrypt(const std::string& key, const Value& source) {
  return fernet::encrypt(fernet::Key::parse(key), to_json(source));
}

std::string decrypt(const std::string& key, const std::string& source) {
  std::string plain = fernet::decrypt(fernet::Key::parse(key), source);
  if (!is_utf8(plain)) not_utf8("the job file's plaintext");
  return plain;
}

std::string job_path(const Value& id) {
  const std::string name = id.to_text();
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw Failure(FailureKind::kPermissionDenied,
                  "job id is not a plain file name: " + to_json(Value(name)));
  }
  return platform::join_path(JOBRESTORE_DIR(), name + ".job");
}

Value open_job(const Value& name) {
  const std::string path = job_path(name);
  const std::string text = platform::read_regular_file(path, kMaxJobFileBytes);
  std::string plain;
  try {
    plain = decrypt(core::get_encryption_key(), text);
  } catch (const Failure& f) {
    // A text with a character outside ASCII is no token (nor is it decrypted); say which file.
    if (f.kind() == FailureKind::kDecoding) {
      throw Failure(FailureKind::kDecoding, f.text() + ": '" + path + "'");
    }
    throw;
  }
  return parse_json(plain);
}

void save_job(const Value& name, const Value& record) {
  const std::string path = job_path(name);
  // The token is complete before the file is touched; the replacement is atomic, so the job
  // file holds either its old or its new record whatever happens during the write.
  platform::replace_file(path, encrypt(core::get_encryption_key(), record));
}

void save_job(const Value& name, Value&& record) {
  const std::string path = job_path(name);
  const std::string key = core::get_encryption_key();
  std::string text = to_json(record);
  record = Value();
  platform::replace_file(path, fernet::encrypt(fernet::Key::parse(key), text));
}

std::vector<std::string> get_job_files() {
  std::vector<std::string> ids;
  for (const std::string& entry : platform::list_directory(JOBRESTORE_DIR())) {
    bool counts = false;
    size_t start = 0;
    while (true) {
      const size_t dot = entry.find('.', start);
      const std::string_view part =
          std::string_view(entry).substr(start, dot == std::string::npos ? dot : dot - start);
      if (part == "job") {
        counts = true;
        break;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (counts) ids.push_back(entry.substr(0, entry.find('.')));
  }
  return ids;
}

void delete_job(const Value& name) {
  if (name.is_null() || name.to_text().empty()) return;
  platform::remove_file(job_path(name));
}

void delete_old_jobs() {
  ENCRYPTKEY();  // a bad key setting is no fault of any one entry: it ends the purge
  // Whole seconds, halves to even; kept as doubles so that any finite start time compares.
  const double two_weeks_ago = std::nearbyint(platform::clock().now() - kPurgeAge);
  // Temporary files of saves that a kill, a crash or a power loss interrupted: no save runs at
  // start-up (the instance lock is held), and a save that returned flushed its rename, so every
  // one is stale and the job file holds the last record a save returned from. Only regular files
  // of the exact name form.
  for (const std::string& entry : platform::list_directory(JOBRESTORE_DIR())) {
    if (!platform::is_replace_temporary(entry)) continue;
    const std::string path = platform::join_path(JOBRESTORE_DIR(), entry);
    if (!platform::is_regular_file(path)) continue;
    core::log("[Jobs] Deleting " + entry + ". Reason: Temporary file of an interrupted save");
    try {
      platform::remove_file(path);
    } catch (const Failure& f) {
      core::log("[Jobs] Keeping " + entry + ". Reason: " + f.text());
    }
  }
  std::set<std::string> seen;
  for (const std::string& id : get_job_files()) {
    // "a.job" and "a.job.bak" both name the file "a.job": examine it once.
    if (!seen.insert(id).second) continue;
    // An entry that cannot be examined is kept and named in the log, so that one stray file
    // never stops the start-up.
    auto keep = [&id](const std::string& reason) {
      core::log("[Jobs] Keeping " + id + ". Reason: " + reason);
    };
    const Value name(id);
    Value record;
    try {
      record = open_job(name);
    } catch (const Failure& f) {
      if (f.kind() != FailureKind::kDecryption) {
        keep(f.text());
        continue;
      }
      core::log("Deleting " + id + ". Reason: Corrupted");
      try {
        delete_job(name);
      } catch (const Failure& g) {
        keep(g.text());
      }
      continue;
    }
    if (!record.truthy()) continue;
    const Value* type = record.is_map() ? record.as_map().find("type") : nullptr;
    if (type == nullptr) {
      keep("the record is not an object with a type");
      continue;
    }
    if (*type != Value("job.restore")) continue;

    const Value* data = record.as_map().find("data");
    const Value* start = data && data->is_map() ? data->as_map().find("start_time") : nullptr;
    if (start == nullptr || !(start->is_number() || start->is_bool()) ||
        !std::isfinite(start->as_double())) {
      keep("the unfinished record has no numeric start time");
      continue;
    }
    if (std::nearbyint(start->as_double()) < two_weeks_ago) {
      core::log("Deleting " + id + ". Reason: Policy - older than 2 weeks");
      try {
        delete_job(name);
      } catch (const Failure& g) {
        keep(g.text());
      }
    }
  }
}

RestoredJobState reload(Converter& converter) {
  RestoredJobState none{Value(variable::kJobStart), Value(0), Value(), false, Value(0), Value(0),
                        variable::make_counter()};
  const Value cargo = converter.get("job.cargo.id");
  if (!cargo.truthy()) return none;
  ENCRYPTKEY();  // a bad key setting fails the call instead of passing over every entry
  const Value destination = converter.get("job.destination.city.id");
  const Value source = converter.get("job.source.city.id");

  for (const std::string& id : get_job_files()) {
    const Value name(id);
    std::optional<RestoredJobState> found;
    try {
      const Value record = open_job(name);
      if (record.at("type") != Value("job.restore")) continue;
      const Value& data = record.at("data");
      if (data.at("cargo").at("id") != cargo) continue;
      if (data.at("destination").at("city").at("id") != destination) continue;
      if (data.at("source").at("city").at("id") != source) continue;
      found = RestoredJobState{data.at("start_time"),
                               data.at("time_spent"),
                               name,
                               false,
                               Value(0),
                               Value(0),
                               data.at("temp_data").at("counter")};
    } catch (const Failure& f) {
      // A listed id without its file ("a.job.bak" alone), or a file that cannot be read as a
      // record, is passed over: the purge keeps such entries, and they must not stop the resume.
      core::log("[Jobs] Skipping " + id + ". Reason: " + f.text());
      continue;
    }
    core::log("[Jobs] Job File Found: " + id);
    return std::move(*found);
  }
  return none;
}

}  // namespace ferrowyn::jobs
