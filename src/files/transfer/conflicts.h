// Conflict decisions: a file about to be copied exists at its destination.
// The worker asks the user through the transfer list and waits; one
// question at a time per batch (the batch's gate holds a single turn), and
// "replace_all" answers every later conflict of the same batch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "files/transfer/slots.h"

namespace files::transfer {

// The decisions the UI may send.
inline constexpr const char* kSkip = "skip";
inline constexpr const char* kReplace = "replace";
inline constexpr const char* kReplaceAll = "replace_all";
inline constexpr const char* kCancel = "cancel";

// One per batch id, kept for the life of the Queue.
class Gate {
 public:
  // The decision ("skip", "replace" or "cancel"; "replace_all" comes back
  // as "replace"), or the token's error. ask publishes the question and
  // returns where its answer arrives.
  common::Result<std::string> choose(const common::Token& token,
                                     const std::function<std::shared_ptr<Mailbox>()>& ask);

 private:
  std::mutex mu;  // guards replaceAll
  bool replaceAll = false;
  // Holds its one place while nobody of the batch is asking.
  Slots turn{1};
};

}  // namespace files::transfer
