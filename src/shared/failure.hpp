#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn {

// The kinds of failure that callers tell apart. Everything else is kOther.
enum class FailureKind {
  kFileNotFound,
  kDecryption,
  kMissingKey,
  kType,
  kIndex,
  kDecoding,
  kPosition,
  kPermissionDenied,
  kConnectionAborted,
  kConnectionReset,
  kOther,
};

// Short name of a kind, as it appears in a diagnostic text ("FileNotFound", ...).
std::string_view failure_kind_name(FailureKind kind);

// The place in the source where a failure is raised. current() takes the place of its caller
// through the compilers' builtins (GCC, clang and MSVC have them), which std::source_location
// needs a newer builtin for in clang 14 with libstdc++ 12.
struct SourcePlace {
  const char* file = "";
  unsigned line = 0;
  const char* function = "";

  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) noexcept {
    return SourcePlace{file, line, function};
  }
};

// The one exception type of the tracker. It carries the kind, the text (the message alone, which
// the per-pass handler compares) and the chain of steps it passed through on its way up, from
// which diagnostic() builds a multi-line text for the log and the error report.
//
// The text must never hold a secret (ticket, token, key): it is logged and reported.
class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string text, SourcePlace where = SourcePlace::current());

  FailureKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // Records that the failure left the named step; the outermost step is added last.
  Failure& add_step(std::string step);
  const std::vector<std::string>& steps() const noexcept { return steps_; }

  // "Traceback (most recent step last):" then one line per step, outermost first, the place
  // where the failure was raised, and "Kind: text"; every line ends with a line break.
  std::string diagnostic() const;

 private:
  FailureKind kind_;
  std::string text_;
  std::string origin_;
  std::vector<std::string> steps_;
};

// Turns any exception into a Failure: a Failure stays as it is, a standard exception becomes
// kOther with its what() text. Call only from inside a catch block.
Failure current_failure();

// Runs fn; a failure leaving it gets `step` added to its chain and goes on.
template <typename Fn>
decltype(auto) in_step(std::string_view step, Fn&& fn) {
  try {
    return fn();
  } catch (Failure& f) {
    f.add_step(std::string(step));
    throw;
  }
}

}  // namespace ferrowyn
