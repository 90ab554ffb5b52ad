// The JSON form of the key records, by the keys the UI reads.
#pragma once

#include <nlohmann/json.hpp>

#include "sshkeys/generate.h"
#include "sshkeys/public_key_info.h"

namespace sshkeys {

nlohmann::ordered_json ToJSON(const Result& r);
nlohmann::ordered_json ToJSON(const PublicKeyInfo& info);

}  // namespace sshkeys
