#include "files/transfer_records.h"

namespace files {

nlohmann::ordered_json ToJSON(const Transfer& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["batchId"] = t.BatchID;
  j["name"] = t.Name;
  j["direction"] = t.Direction;
  j["status"] = t.Status;
  j["totalBytes"] = t.TotalBytes;
  j["bytesDone"] = t.BytesDone;
  j["percent"] = t.Percent;
  j["currentFile"] = t.CurrentFile;
  j["completed"] = t.Completed;
  j["skipped"] = t.Skipped;
  j["failed"] = t.Failed;
  j["cancelled"] = t.Cancelled;
  j["message"] = t.Message;
  j["conflictPath"] = t.ConflictPath;
  j["conflictName"] = t.ConflictName;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<Transfer>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Transfer& t : list) out.push_back(ToJSON(t));
  return out;
}

}  // namespace files
