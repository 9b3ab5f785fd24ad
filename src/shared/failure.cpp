#include "shared/failure.hpp"

#include <new>
#include <stdexcept>

namespace ferrowyn {

namespace {

// A source path as the project names it, relative to its root ("src/jobs/restore.cpp"): the
// build's absolute folder means nothing to a reader of the log or of an error report. The root is
// what this file's own path has before "src/shared/failure.cpp", since the build names every
// source file the same way; a path outside the root stays as it is.
std::string_view project_relative(std::string_view file) {
  constexpr std::string_view kSelf = "src/shared/failure.cpp";
  const std::string_view self = SourcePlace::current().file;
  if (!self.ends_with(kSelf)) return file;
  const std::string_view root = self.substr(0, self.size() - kSelf.size());
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::kFileNotFound:
      return "FileNotFound";
    case FailureKind::kDecryption:
      return "DecryptionFailure";
    case FailureKind::kMissingKey:
      return "MissingKey";
    case FailureKind::kType:
      return "TypeFailure";
    case FailureKind::kIndex:
      return "IndexFailure";
    case FailureKind::kDecoding:
      return "DecodingFailure";
    case FailureKind::kPosition:
      return "PositionFailure";
    case FailureKind::kPermissionDenied:
      return "PermissionDenied";
    case FailureKind::kConnectionAborted:
      return "ConnectionAborted";
    case FailureKind::kConnectionReset:
      return "ConnectionReset";
    case FailureKind::kOther:
      break;
  }
  return "Failure";
}

Failure::Failure(FailureKind kind, std::string text, SourcePlace where)
    : kind_(kind), text_(std::move(text)) {
  origin_ = std::string(where.function) + " (" + std::string(project_relative(where.file)) + ":" +
            std::to_string(where.line) + ")";
}

Failure& Failure::add_step(std::string step) {
  steps_.push_back(std::move(step));
  return *this;
}

std::string Failure::diagnostic() const {
  std::string out = "Traceback (most recent step last):\n";
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    out += "  in " + *it + "\n";
  }
  out += "  raised in " + origin_ + "\n";
  out += std::string(failure_kind_name(kind_)) + ": " + text_ + "\n";
  return out;
}

Failure current_failure() {
  try {
    throw;
  } catch (const Failure& f) {
    return f;
  } catch (const std::bad_alloc&) {
    return Failure(FailureKind::kOther, "out of memory");
  } catch (const std::exception& e) {
    return Failure(FailureKind::kOther, e.what());
  } catch (...) {
    return Failure(FailureKind::kOther, "unknown failure");
  }
}

}  // namespace ferrowyn
