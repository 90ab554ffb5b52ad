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

// One entry of a folder. Name holds the name's bytes as the file system or
// the server gave them; Path is the entry's path argument (see paths.h),
// which operations take back and which names this very entry.
struct Entry {
  std::string Name;
  std::string Path;
  bool IsDir = false;   // a folder and not a symbolic link
  bool IsLink = false;  // a symbolic link, whatever its target
  std::int64_t Size = 0;     // bytes for files; 0 for folders and links
  std::int64_t ModTime = 0;  // milliseconds since 1970 UTC; 0 when unknown
};

// A folder's contents, sorted, and where "up" leads. Path and Parent are path
// arguments; DisplayPath is the folder's path as text to show.
struct Listing {
  std::string Path;
  std::string DisplayPath;
  std::string Parent;
  bool CanUp = false;
  std::vector<Entry> Entries;
};

// Names and paths shown to the user have replacement marks where their bytes
// are not UTF-8, so the JSON is valid UTF-8 throughout.
nlohmann::ordered_json ToJSON(const SessionState& s);
nlohmann::ordered_json ToJSON(const Entry& e);
nlohmann::ordered_json ToJSON(const Listing& l);

}  // namespace files
