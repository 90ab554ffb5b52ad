// The Transfer record the Files screen polls: one line of the transfer list
// with its byte progress, counts, final message and the conflict waiting for
// an answer. The state and the direction are typed here and become text only
// in ToJSON, under the JSON keys the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace files::transfer {

// A transfer's life: Queued until a task takes it, Running while its walk
// and copies go on, then one of the four ends, which never change again.
enum class State { Queued, Running, Completed, Skipped, Failed, Cancelled };
enum class Direction { Upload, Download };

// Whether the state is one of the four ends.
bool Ended(State s);

struct Transfer {
  std::string ID;
  std::string BatchID;
  std::string Name;
  // Qualified: the member takes the type's own name.
  transfer::Direction Direction = transfer::Direction::Upload;
  State Status = State::Queued;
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

// The percent rule: 100 once completed or skipped; done over what is left
// to copy, never 100 while the transfer runs.
int percentOf(State status, std::int64_t total, std::int64_t excluded, std::int64_t done);

// The page's words: "queued", "running", "completed", "skipped", "failed",
// "cancelled"; "upload", "download".
std::string_view StateText(State s);
std::string_view DirectionText(Direction d);

nlohmann::ordered_json ToJSON(const Transfer& t);
// Always a JSON array: [] for no transfers, never null.
nlohmann::ordered_json ToJSON(const std::vector<Transfer>& list);

}  // namespace files::transfer
