// The Transfer record the Files screen polls: one line of the transfer list
// with its byte progress, counts, final message and the conflict waiting for
// an answer, under the JSON keys the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace files {

struct Transfer {
  std::string ID;
  std::string BatchID;
  std::string Name;
  std::string Direction;  // "upload" or "download"
  std::string Status;     // "queued", "running", "completed", "skipped", "failed", "cancelled"
  std::int64_t TotalBytes = 0;
  std::int64_t BytesDone = 0;
  int Percent = 0;
  std::string CurrentFile;
  int Completed = 0;
  int Skipped = 0;
  int Failed = 0;
  int Cancelled = 0;
  std::string Message;
  std::string ConflictPath;
  std::string ConflictName;
};

nlohmann::ordered_json ToJSON(const Transfer& t);
// Always a JSON array: [] for no transfers, never null.
nlohmann::ordered_json ToJSON(const std::vector<Transfer>& list);

}  // namespace files
