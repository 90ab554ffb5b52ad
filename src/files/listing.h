// The order of both listings, shared with the tree walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/records.h"

namespace files {

// The name lower-cased by simple case mapping (Latin, Greek and Cyrillic
// capitals); bytes that are not UTF-8 stay as they are.
std::string sortKey(std::string_view name);
// Folders first, then everything else, each by sortKey compared byte by byte.
void sortEntries(std::vector<Entry>& entries);

}  // namespace files
