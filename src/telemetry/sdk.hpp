#pragma once

#include <cstddef>
#include <string>

#include "shared/value.hpp"
#include "telemetry/converter.hpp"

namespace ferrowyn::platform {
class InputFile;
}  // namespace ferrowyn::platform

namespace ferrowyn::telemetry {

inline constexpr int wheelSize = 16;
inline constexpr int stringSize = 64;

// Reads the whole telemetry map (cursor at 0) into the converter's snapshot and returns the
// same converter; the cursor is then at 23700. Every failure of a read or seek reaches the
// caller (a game id of 3 or more is kIndex, a block that ends early kDecoding or kPosition), and
// the snapshot then holds the fields read before the failing one, as storing them one by one
// would. Meant for the fresh Converter of a pass, whose empty snapshot it fills with a new tree;
// one that already holds a snapshot gets every key stored again in place.
Converter& fetch(Converter& converter);

// Builds a new event record {location, real_time, time, type, meta} for the event name and its
// input (an event group, last_position, overspeed, null, or a list of five wear values).
// time is the wall clock minus jobStart, rounded half to even; real_time the local time as
// "%Y-%m-%dT%H:%M:%SZ". A figure missing from event or the snapshot is kMissingKey, an input of
// the wrong kind kType; nothing is logged.
Value improveEvent(const std::string& fullname, const Value& event, Converter& converter,
                   double jobStart, const Value& jobTime);

// {mode, meta}: "singleplayer", "multiplayer" or "truckersmp" with {player_id, server}, from
// game.multiplayerTimeOffset and steam.presence. A presence text with "Player ID:" but never
// " Player ID: " is kIndex; one without a server name logs it and gives "Unknown".
Value get_multiplayer_status(Converter& converter);

// GAME_DOCS: the game folder template ("{}" stands for the game folder's name), set on first use
// from the Documents folder the system records (platform::documents_folder() + "/{}"), or
// "%UserProfile%/Documents/{}" when it records none.
const std::string& GAME_DOCS();
// Looks the Documents folder up again (tests).
void reload_game_docs();

// Active local then workshop mods from the game log: a list of {name, package}.
// game is the game record (a map with a name) or the game's name as text. The game log is
// GAME_DOCS with the game's folder ("Euro Truck Simulator 2" for "eut2", else "American Truck
// Simulator") and environment variables expanded, then "/game.log.txt"; read whole on every call
// through a buffer of kGameLogBuffer bytes, so the memory used does not grow with the log (only a
// mod line longer than the buffer is held whole). One character per byte (Latin-1, stored as
// UTF-8), CR LF and lone CR as line ends. A missing game log logs "[Game] [Warning] Game config
// not found" and gives an empty list; other read failures reach the caller. Reading never waits:
// a FIFO or a device in the log's place is read only as far as it has bytes ready, so one without
// a writer reads as an empty log.
Value get_mods(const Value& game);

// Given the game record (a map), sets its config {has_police_enabled, language} in place, as its
// last key (a config already there keeps its place), and returns a copy of the record; given the
// game's name as text, leaves it alone and returns a new record {name, config}. From the game
// log: has_police_enabled when it holds `uset g_police "1"`, language the rest of the line after
// the first "Selected language: " or null. A missing log gives {false, null} with the warning
// above. A map without a name is kMissingKey, anything else kType. The log is read as for
// get_mods, up to where both facts are known.
Value get_game_config(Value& game);

inline constexpr size_t kGameLogBuffer = 256 << 10;

// The readers' work on a game log already open: the mods list, and the config
// {has_police_enabled, language}, read through a buffer of `capacity` bytes. Apart from the
// readers, for tests that hand out reads of any size.
Value mods_in(platform::InputFile& log, size_t capacity = kGameLogBuffer);
Value game_config_in(platform::InputFile& log, size_t capacity = kGameLogBuffer);

}  // namespace ferrowyn::telemetry
