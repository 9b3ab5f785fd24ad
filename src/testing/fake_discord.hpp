#pragma once

// Test fixture around tools/fake_discord.py: a fake Discord desktop client listening on a local
// RPC socket, recording every frame it receives or sends.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/value.hpp"

namespace ferrowyn::testing {

class FakeDiscord {
 public:
  // Starts the fake listening on `folder`/discord-ipc-0 with the fake's own options (for
  // instance {"--ping"}) and waits, at most 20 s, until it listens. Its frames are recorded in
  // `folder`/discord-frames.jsonl. Throws std::runtime_error when it does not come up.
  explicit FakeDiscord(std::string folder, const std::vector<std::string>& options = {});
  // Ends it for sure (see stop()).
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Stops it: SIGTERM, SIGKILL after 5 s. Its exit status: 0 when it stopped cleanly, -1 when it
  // had to be killed. Later calls return the same.
  int stop();

  const std::string& folder() const { return folder_; }
  std::string record_path() const { return folder_ + "/discord-frames.jsonl"; }

  // The recorded frames: {dir, opcode, length, payload, peer_pid}, as the fake wrote them.
  std::vector<Value> frames() const;
  // The frames the client sent: {opcode, payload parsed}.
  std::vector<std::pair<int64_t, Value>> received() const;

 private:
  std::string folder_;
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace ferrowyn::testing
