// The JSON form of a profile, the same record in the profile file and on the
// UI bridge: keys "id", "name", "type", "sshHost", "sshPort", "username",
// "authMethod", "privateKeyPath" (only when not empty), "remoteHost",
// "remotePort", "localPort", "connectTimeoutSec", "keepaliveSec",
// "maxReconnects", in that order. Reading matches keys in any letter case,
// ignores unknown keys and leaves missing or null ones empty or 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "profiles/profile.h"

namespace profiles {

// The profile as a JSON object with its keys in the order above. Texts must
// be valid UTF-8 before nlohmann's dump() is used on it.
nlohmann::ordered_json ToJSON(const Profile& profile);

// The profile held by a JSON object. Fails when value is not an object or a
// field has the wrong type (a text where a number belongs, a fraction, a
// number out of the 64-bit range).
common::Result<Profile> FromJSON(const nlohmann::json& value);
common::Result<Profile> FromJSON(const nlohmann::ordered_json& value);

// The profile file's bytes: {"profiles": [...]} with two-space indentation,
// "<", ">" and "&" written as \u003c, \u003e and \u0026, invalid UTF-8
// replaced by U+FFFD, and one newline at the end.
std::string EncodeFile(const std::vector<Profile>& list);

// The profiles held by a profile file's bytes; a null or missing "profiles"
// gives an empty list. The error is the JSON reader's description.
common::Result<std::vector<Profile>> DecodeFile(std::string_view data);

}  // namespace profiles
