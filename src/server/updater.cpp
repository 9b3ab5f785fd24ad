/*
 * Compares the running version with the latest one of its branch and, when they differ, uses the
 * SHA-256 of the installed telemetry.dll to choose between updating now and updating when the game
 * closes. check asks the service and returns a Decision; update_handler turns that into a Value,
 * or starts the updater and ends the process. Failures inside check are logged and swallowed,
 * whereas start_updater runs outside the try block, so its failures go on to the caller.
 */
#include "server/updater.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "platform/platform.hpp"
#include "server/api.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/version.hpp"

namespace ferrowyn::server {

namespace {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr)) {
    throw Failure(FailureKind::kOther, "SHA-256 failed");
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3a becomes "3a"; the 32 bytes of SHA-256 give 64 digits.
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0f]);
  }
  return out;
}

enum class Decision { kCurrent, kUpdateOnClose, kNoPlugin, kUpdateNow };

Decision check(const std::string& local_version) {
  HttpRequest request;
  request.method = "GET";
  request.url = settings().latest_version_url + "?branch=" + release_branch(local_version);
  HttpResponse response = http_client().send(request);

  Value reply = parse_json(response.body);
  // "0.6.42" and "beta" give "0.6.42-beta". Only equality counts, so an older version in the reply
  // is a mismatch too.
  std::string latest = reply.at("version").to_text() + "-" + reply.at("branch").to_text();
  if (local_version == latest) return Decision::kCurrent;
  core::log("[Updater] Version does not match latest. Trying to update...");

  std::string plugin = platform::join_path(core::TRACKERLOG_DIR(), "telemetry.dll");
  // Read only after a mismatch; a failure here ends up in update_handler's catch.
  std::string hash = sha256_hex(platform::read_file(plugin));
  for (const Value& entry : reply.at("files").as_list()) {
    const Value& filename = entry.at("filename");
    if (!filename.is_string() || filename.as_string() != "telemetry.dll") continue;
    const Value& checksum = entry.at("checksum");
    // The hash is lower case, so an upper-case checksum counts as changed. The first telemetry.dll
    // entry decides and later ones are not looked at.
    if (checksum.is_string() && checksum.as_string() == hash) return Decision::kUpdateNow;
    core::log("[Updater] Tracker will update on game close");
    return Decision::kUpdateOnClose;
  }
  return Decision::kNoPlugin;
}

}  // namespace

Value update_handler(const std::string& local_version) {
  Decision decision;
  try {
    decision = check(local_version);
  } catch (const std::exception&) {
    // A service that is down or answers oddly must not keep the driver from recording jobs:
    // go on as if the version were current.
    core::log("[Updater] Update check failed: " + current_failure().text());
    return Value();
  }
  switch (decision) {
    case Decision::kCurrent:
      return Value();
    case Decision::kUpdateOnClose:
      return Value(true);
    case Decision::kNoPlugin:
      return Value(false);
    case Decision::kUpdateNow:
      break;
  }
  core::log("[Updater] Closing tracker to update core");
  start_updater(local_version, "exe");
  platform::exit_process(0);
}

void start_updater(const std::string& version, const std::string& mode) {
  platform::launcher().start(platform::join_path(core::TRACKERLOG_DIR(), "updater.exe"),
                             {version, mode});
}

}  // namespace ferrowyn::server
