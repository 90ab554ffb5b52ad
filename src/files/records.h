// The records the file manager sends to the UI, with the JSON keys the
// Files screen reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace files {

// Whether a session is open, for which profile, and its home folder.
struct SessionState {
  bool Connected = false;
  std::string ProfileID;
  std::string RemotePath;
};

// One entry of a folder.
struct Entry {
  std::string Name;
  std::string Path;
  bool IsDir = false;   // a folder and not a symbolic link
  bool IsLink = false;  // a symbolic link, whatever its target
  std::int64_t Size = 0;     // bytes for files; 0 for folders and links
  std::int64_t ModTime = 0;  // milliseconds since 1970 UTC; 0 when unknown
};

// A folder's contents, sorted, and where "up" leads.
struct Listing {
  std::string Path;
  std::string Parent;
  bool CanUp = false;
  std::vector<Entry> Entries;
};

nlohmann::ordered_json ToJSON(const SessionState& s);
nlohmann::ordered_json ToJSON(const Entry& e);
nlohmann::ordered_json ToJSON(const Listing& l);

}  // namespace files
