// The tree walk of one transfer: a walker task walks the selected file or
// folder and hands every entry, as an item, to kCopySlots worker tasks,
// which make folders, skip links, count failures, ask about conflicts (one
// question at a time per batch) and copy files. Once they are done, the
// folders the transfer made take their sources' times.
// The walk is the same for both sides through walkerFS. It never follows a
// symbolic link, never opens anything but a regular file (a FIFO, socket or
// device is skipped), judges every name by the rules of the side where it
// will be created, stops at kMaxWalkDepth levels, refuses a folder that is
// already on its own chain (by path, and locally by device and inode), and
// reports every problem as an item so that the transfer counts it and goes
// on. A remote folder's entries are judged by the attributes its READDIR
// answers carry (OpenSSH's are the entry's own, a link's and not its
// target's); an entry that comes without type bits is looked at with LSTAT.
// The workers write nothing through a link anywhere below the destination
// folder: each folder on an item's way there is looked at first, once per
// transfer (folder_book.h). That narrows, but can't close, the window in which another program
// swaps a folder for a link between the look and the write: SFTP version 3
// has no request relative to an open folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "files/transfer/folder_book.h"
#include "files/transfer/slots.h"
#include "sftp/client.h"

namespace files::transfer {

class Job;
class Queue;

// Folder levels below the selected item that a walk goes into.
inline constexpr int kMaxWalkDepth = 128;
// Items the walker may run ahead of the workers.
inline constexpr std::size_t kItemQueueSize = 32;

struct item {
  std::string rel;     // relative to the destination folder, "/"-separated
  std::string source;  // empty for an entry whose name was refused
  std::int64_t size = 0;
  bool isDir = false;
  bool isLink = false;
  // A FIFO, socket or device: never opened, since opening one can block
  // (locally, or the server's whole session) with no end.
  bool isSpecial = false;
  std::optional<common::Error> err;
  // Permission bits of a file (rwx for user, group, others); 0 when unknown.
  unsigned mode = 0;
  // The source's times, when known.
  std::optional<Times> times;
};

// What the walk needs to know of one entry, without following a link.
struct walkInfo {
  bool isDir = false;
  bool isLink = false;
  // Neither a folder, a link nor a regular file. A server that sends no
  // type bits is taken at its word that the entry is a file.
  bool isSpecial = false;
  std::int64_t size = 0;
  unsigned mode = 0;
  // The folder's identity where the file system has one (device, inode).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fileID;
  std::optional<Times> times;
};

// One name of a folder, with what its listing told of it (nothing: look).
struct walkEntry {
  std::string name;
  std::optional<walkInfo> info;
};

class walkerFS {
 public:
  virtual ~walkerFS() = default;
  virtual common::Result<walkInfo> Lstat(const std::string& path) = 0;
  // The folder's entries: sorted locally, in the server's order remotely.
  virtual common::Result<std::vector<walkEntry>> ReadEntries(const std::string& path) = 0;
  virtual std::string Join(const std::string& folder, const std::string& name) = 0;
};

class localFS final : public walkerFS {
 public:
  common::Result<walkInfo> Lstat(const std::string& path) override;
  common::Result<std::vector<walkEntry>> ReadEntries(const std::string& path) override;
  std::string Join(const std::string& folder, const std::string& name) override;
};

// Every request is limited to stallLimit without an answer.
class remoteFS final : public walkerFS {
 public:
  remoteFS(sftp::Client& client, const common::Token& ctx, std::chrono::milliseconds stallLimit)
      : client(client), ctx(ctx), stallLimit(stallLimit) {}
  common::Result<walkInfo> Lstat(const std::string& path) override;
  common::Result<std::vector<walkEntry>> ReadEntries(const std::string& path) override;
  std::string Join(const std::string& folder, const std::string& name) override;

 private:
  sftp::Client& client;
  const common::Token& ctx;
  std::chrono::milliseconds stallLimit;
};

// Walks root into items; an error ends the walk (only cancellation, a root
// that can't be looked up, or a root name refused by transferBase).
common::Status walkRoot(const common::Token& token, walkerFS& fs, const std::string& root, bool local,
                        ItemQueue<item>& items);

// Runs one transfer: the walk and its workers; returns when all its work is
// over.
void run(Queue& q, const std::shared_ptr<Job>& t, sftp::Client& client);

// Whether any folder of rel ("/"-separated) below root is a link:
// errSymlink then. Each folder is looked at from root down without
// following a link (locally opened relative to its parent); a missing one
// ends the check, as what is made new below it can hold no link yet. The
// remote check skips the folders book has seen and adds those it saw.
common::Status noLinkBelowLocal(const std::string& root, const std::string& rel);
common::Status noLinkBelowRemote(const common::Token& token, std::chrono::milliseconds stallLimit,
                                 sftp::Client& client, FolderBook& book, const std::string& root,
                                 const std::string& rel);

// Whether a file is at path (no link followed): a link is errSymlink, a
// folder "destination is a folder".
common::Result<bool> localFileExists(const std::string& path);

}  // namespace files::transfer
