#pragma once

#include <string>

#include "shared/value.hpp"
#include "telemetry/converter.hpp"

namespace ferrowyn::telemetry {

inline constexpr int wheelSize = 16;
inline constexpr int stringSize = 64;

// Reads the whole telemetry map (cursor at 0) into the converter's snapshot and returns the
// same converter. Every failure of a read reaches the caller.
Converter& fetch(Converter& converter);

// Builds a new event record {location, real_time, time, type, meta} for the event name and its
// input (an event group, last_position, overspeed, null, or a list of five wear values).
Value improveEvent(const std::string& fullname, const Value& event, Converter& converter,
                   double jobStart, const Value& jobTime);

// {mode, meta}: "singleplayer", "multiplayer" or "truckersmp" with {player_id, server}.
Value get_multiplayer_status(Converter& converter);

// GAME_DOCS: the game folder template ("{}" stands for the game folder's name), set once from
// the Documents folder the system records.
const std::string& GAME_DOCS();
// Looks the Documents folder up again (tests).
void reload_game_docs();

// Active local then workshop mods from the game log: a list of {name, package}.
// game is the game record (a map with a name) or the game's name as text.
Value get_mods(const Value& game);

// Given the game record (a map), sets its config {has_police_enabled, language} in place, as its
// last key, and returns a copy of the record; given the game's name as text, leaves it alone
// and returns a new record {name, config}. Anything else is a kType failure.
Value get_game_config(Value& game);

}  // namespace ferrowyn::telemetry
