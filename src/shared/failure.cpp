#include "shared/failure.hpp"

#include <new>
#include <stdexcept>

namespace ferrowyn {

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
  origin_ =
      std::string(where.function) + " (" + where.file + ":" + std::to_string(where.line) + ")";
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
