#include "files/records.h"

#include "files/paths.h"

namespace files {

nlohmann::ordered_json ToJSON(const SessionState& s) {
  nlohmann::ordered_json j;
  j["connected"] = s.Connected;
  j["profileId"] = s.ProfileID;
  j["remotePath"] = toPathArg(s.RemotePath, Side::Remote);
  return j;
}

nlohmann::ordered_json ToJSON(const Entry& e) {
  nlohmann::ordered_json j;
  j["name"] = displayText(e.Name);
  j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  j["isLink"] = e.IsLink;
  j["size"] = e.Size;
  j["modTime"] = e.ModTime;
  return j;
}

nlohmann::ordered_json ToJSON(const Listing& l) {
  nlohmann::ordered_json j;
  j["path"] = l.Path;
  j["displayPath"] = l.DisplayPath;
  j["parent"] = l.Parent;
  j["canUp"] = l.CanUp;
  // An empty folder is [] on the page, never null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& e : l.Entries) entries.push_back(ToJSON(e));
  j["entries"] = std::move(entries);
  return j;
}

}  // namespace files
