/*
 * Turns transfer records into the JSON the page polls and works out their percentage. The list
 * form of ToJSON calls the single form for each record, which takes its words from StateText and
 * DirectionText.
 */
#include "files/transfer/records.h"

#include <limits>

namespace files::transfer {

// A state added to the enum counts as ended unless it is excluded here.
bool Ended(State s) { return s != State::Queued && s != State::Running; }

int percentOf(State status, std::int64_t total, std::int64_t excluded, std::int64_t done) {
  if (status == State::Completed || status == State::Skipped) return 100;
  // With total 1000, excluded 200 and done 400, the result is 400 * 100 / 800 = 50.
  const std::int64_t remaining = total - excluded;
  if (remaining <= 0 || done <= 0) return 0;
  std::int64_t p;
  if (done >= remaining) {
    p = 100;
  } else if (done <= std::numeric_limits<std::int64_t>::max() / 100) {
    p = done * 100 / remaining;
  } else {
    // Multiplying first would overflow here; remaining exceeds done, so the divisor can't be zero.
    p = done / (remaining / 100);
  }
  // The truncated divisor can also give 100 early.
  if (p >= 100) return Ended(status) ? 100 : 99;
  return p < 0 ? 0 : static_cast<int>(p);
}

std::string_view StateText(State s) {
  switch (s) {
    case State::Queued:
      return "queued";
    case State::Running:
      return "running";
    case State::Completed:
      return "completed";
    case State::Skipped:
      return "skipped";
    case State::Failed:
      return "failed";
    case State::Cancelled:
      return "cancelled";
  }
  return "failed";
}

std::string_view DirectionText(Direction d) { return d == Direction::Upload ? "upload" : "download"; }

nlohmann::ordered_json ToJSON(const Transfer& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["batchId"] = t.BatchID;
  j["name"] = t.Name;
  j["direction"] = DirectionText(t.Direction);
  j["status"] = StateText(t.Status);
  j["totalBytes"] = t.TotalBytes;
  j["bytesDone"] = t.BytesDone;
  // Written as stored, not recomputed from the byte counts.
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
  // A default-constructed value would serialise as null for an empty list.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Transfer& t : list) out.push_back(ToJSON(t));
  return out;
}

}  // namespace files::transfer
