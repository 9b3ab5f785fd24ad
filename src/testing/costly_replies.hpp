#pragma once

// The REST replies that cost the reader the most per byte, and a fake HTTPS client that hands
// one over as libcurl does; shared by the reply memory test and its benchmark.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "server/api.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::testing {

// A reply of a given size: head, then unit(i) for i = 0, 1, ... as long as they fit, then
// blanks and the tail.
struct ReplyShape {
  const char* name;
  std::string head;
  std::function<std::string(size_t)> unit;
  std::string tail;
};

// Tiny numbers, empty and small lists and maps, deep nesting, many keys, and a long text to
// compare with.
inline const std::vector<ReplyShape>& costly_reply_shapes() {
  static const std::vector<ReplyShape> all = [] {
    std::string deep(999, '[');
    deep.append(999, ']');
    deep += ',';
    // "k" and i in base 36, eight digits: unique keys of equal length.
    auto key_of = [](size_t i) {
      std::string key = "\"k00000000\":0,";
      for (int d = 8; d >= 1; --d, i /= 36) {
        key[1 + d] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
      }
      return key;
    };
    return std::vector<ReplyShape>{
        {"list of zeros", "[", [](size_t) { return std::string("0,"); }, "0]"},
        {"list of empty lists", "[", [](size_t) { return std::string("[],"); }, "[]]"},
        {"list of empty maps", "[", [](size_t) { return std::string("{},"); }, "{}]"},
        {"list of one-zero lists", "[", [](size_t) { return std::string("[0],"); }, "0]"},
        {"list of one-member maps", "[", [](size_t) { return std::string("{\"a\":0},"); }, "0]"},
        {"list of empty texts", "[", [](size_t) { return std::string("\"\","); }, "0]"},
        {"lists nested 1000 deep", "[", [deep](size_t) { return deep; }, "0]"},
        {"map of many keys", "{", key_of, "\"\":0}"},
        {"one long text", "\"", [](size_t) { return std::string(4096, 'a'); }, "\""},
    };
  }();
  return all;
}

// Answers every request with a reply of the shape and size, handed over 16 KiB at a time (as
// libcurl's write callback receives it, so the body grows as in the real client) and refused
// beyond kMaxReplyBytes as the real client refuses it. Installed as the HTTP client while it
// lives.
class PieceService final : public server::HttpClient {
 public:
  PieceService(const ReplyShape& shape, size_t bytes) : shape_(shape), bytes_(bytes) {
    server::set_http_client(this);
  }
  ~PieceService() override { server::set_http_client(nullptr); }
  PieceService(const PieceService&) = delete;
  PieceService& operator=(const PieceService&) = delete;

  server::HttpResponse send(const server::HttpRequest&) override {
    constexpr size_t kPiece = 16 << 10;  // CURL_MAX_WRITE_SIZE
    std::string body;
    std::string piece = shape_.head;
    size_t left = bytes_ - shape_.head.size() - shape_.tail.size();
    auto hand_over = [&](bool all) {
      while (piece.size() >= kPiece || (all && !piece.empty())) {
        const size_t n = std::min(piece.size(), kPiece);
        if (n > server::kMaxReplyBytes - body.size()) {
          throw Failure(FailureKind::kOther, "the reply is too large");
        }
        body.append(piece, 0, n);
        piece.erase(0, n);
      }
    };
    for (size_t i = 0;; ++i) {
      std::string unit = shape_.unit(i);
      if (unit.size() > left) break;
      piece += unit;
      left -= unit.size();
      hand_over(false);
    }
    piece.append(left, ' ');
    piece += shape_.tail;
    hand_over(true);
    last_size_ = body.size();
    return {200, std::move(body)};
  }

  // The size of the last reply handed over whole.
  size_t last_size() const { return last_size_; }

 private:
  const ReplyShape& shape_;
  const size_t bytes_;
  size_t last_size_ = 0;
};

}  // namespace ferrowyn::testing
