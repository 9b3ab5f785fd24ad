/*
 * Builds a 23700-byte telemetry map in memory, starting from zeros and writing raw values and
 * texts at fixed byte offsets. Runs of random floats go in first and single fields and texts after
 * them, so a later write wins where two overlap. The random seed is fixed, so repeated calls in
 * one program return the same bytes.
 */
#pragma once

// Telemetry maps shared by the benchmark programs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ferrowyn::bench {

inline constexpr size_t kBenchMapSize = 23700;

// Writes sizeof(T) bytes in the host's byte order, at any alignment. The range is not checked, so
// offset + sizeof(T) must stay within the map.
template <typename T>
inline void put(std::vector<unsigned char>& map, size_t offset, T v) {
  std::memcpy(map.data() + offset, &v, sizeof v);
}

// Copies no terminator: a text ends in NUL only because the bytes after it are still zero.
inline void put_text(std::vector<unsigned char>& map, size_t offset, const std::string& text) {
  std::memcpy(map.data() + offset, text.data(), text.size());
}

// A map as the game fills it on a job: game and truck state, one attached trailer, texts of
// everyday lengths, a Steam ticket, and floats that need rounding everywhere.
inline std::vector<unsigned char> realistic_map() {
  std::vector<unsigned char> map(kBenchMapSize, 0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> small(-3.0F, 3.0F);
  // Every float field of the main area and the trailer records gets a value with a fraction.
  for (size_t off = 700; off < 1472; off += 4) put(map, off, small(rng) * 100.0F);
  for (size_t off = 1640; off < 1940; off += 4) put(map, off, small(rng));
  for (size_t off = 2000; off < 2048; off += 4) put(map, off, small(rng));
  for (int r = 0; r < 10; ++r) {
    // Ten records of 1560 bytes end at 8100 + 15600 = 23700, exactly the map's size.
    size_t base = 8100 + 1560 * static_cast<size_t>(r);
    for (size_t off = 152; off < 868; off += 4) put(map, base + off, small(rng));
  }
  // The explicit type sets the width: a plain 1 would be an int and write four bytes.
  put<uint8_t>(map, 0, 1);
  put<uint64_t>(map, 8, 123456789012ULL);
  put<int64_t>(map, 32, 0);
  put<uint32_t>(map, 44, 1);
  put<uint32_t>(map, 48, 49);
  put<uint32_t>(map, 52, 1);
  put<uint32_t>(map, 56, 1);
  put<uint32_t>(map, 60, 18);
  // Has to follow the first float loop, which also writes offset 948 (700 + 62 * 4).
  put<float>(map, 948, 23.61F);
  put<double>(map, 2200, -31245.678912345);
  put<double>(map, 2208, 57.1234567);
  put<double>(map, 2216, 18765.000123);
  const char* const texts[][2] = {{"scania", "2300"},        {"Scania", "2364"},
                                  {"scania.s_2016", "2428"}, {"S", "2492"},
                                  {"machinery", "2556"},     {"Agricultural Machinery", "2620"},
                                  {"berlin", "2684"},        {"Berlin", "2748"},
                                  {"posped", "2812"},        {"Posped", "2876"},
                                  {"praha", "2940"},         {"Praha", "3004"},
                                  {"trameri", "3068"},       {"Trameri", "3132"},
                                  {"arcade", "3196"},        {"1AB 2345", "3212"},
                                  {"czech", "3276"},         {"Czech Republic", "3340"},
                                  {"cargo_market", "3404"},  {"Max Mustermann", "4320"}};
  for (const auto& t : texts) put_text(map, static_cast<size_t>(std::atoi(t[1])), t[0]);
  put_text(map, 6000, std::string(480, 'a'));
  put_text(map, 7536, "Driving in Euro Truck Simulator 2");
  // Only the first record gets this byte and texts; in the other nine, byte 80 stays 0, below the
  // floats that start at 152.
  put<uint8_t>(map, 8100 + 80, 1);
  put_text(map, 8100 + 920, "scs.box");
  put_text(map, 8100 + 1112, "krone");
  put_text(map, 8100 + 1176, "Krone");
  put_text(map, 8100 + 1240, "Profi Liner");
  put_text(map, 8100 + 1368, "B KR 123");
  put_text(map, 8100 + 1432, "Germany");
  put_text(map, 8100 + 1496, "germany");
  return map;
}

}  // namespace ferrowyn::bench
