/*
 * Runs one transfer with a walker thread and several workers joined by a bounded queue. The walker
 * visits the source depth first and sends an item for a folder ahead of its contents; the workers
 * check each item against the destination, then make the folder or copy the file. Trouble with a
 * single entry travels as an item and is counted by a worker, while a failure at the root ends the
 * walk and is counted by run. The workers share one FolderBook, which saves looking at a folder
 * again, and folder times are set only after all threads have ended.
 */
#include "files/transfer/walker.h"

#include <algorithm>
#include <thread>

#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "files/transfer/conflicts.h"
#include "files/transfer/queue.h"
#include "files/transfer/safe_copy.h"
#include "platform/folder_chain.h"
#include "platform/local_fs.h"

namespace files::transfer {
namespace {

constexpr const char* kLinkSkipped = "Symbolic link skipped.";
constexpr const char* kNotRegularSkipped = "Not a regular file: skipped.";
constexpr const char* kExistsSkipped = "Skipped because the file already exists.";

// The chain from the root to the folder being walked.
struct chain {
  std::set<std::string> paths;
  // Device and inode pairs recognise a folder met again under another path. Only localFS fills
  // fileID, so a remote walk relies on the paths and on kMaxWalkDepth.
  std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
};

common::Status sendItem(const common::Token& token, ItemQueue<item>& items, item it) {
  return items.Put(token, std::move(it));
}

// Wraps an error as an item, so that the walk can go on and transferItem counts the failure.
item errItem(std::string rel, std::string source, common::Error err) {
  item it;
  it.rel = std::move(rel);
  it.source = std::move(source);
  it.err = std::move(err);
  return it;
}

// Sends source and, for a folder, everything below it. A bad entry becomes an error item and still
// returns success; an error status means that the token ended, and it stops the walk at every
// level of the recursion.
common::Status visit(const common::Token& token, walkerFS& fs, const std::string& source, const std::string& rel,
                     bool local, const walkInfo& info, chain& ch, int depth, ItemQueue<item>& items) {
  if (token.Done()) return token.ErrOrCancelled();
  // Names are judged by the side where they will be created.
  const Side dest = local ? Side::Remote : Side::Local;
  // The root has depth 0, so a folder at kMaxWalkDepth is still listed, but each of its children
  // is reported instead of visited.
  if (depth > kMaxWalkDepth) return sendItem(token, items, errItem(rel, source, common::Error("directory is too deep")));
  if (auto s = validRel(rel, dest); !s) return sendItem(token, items, errItem(rel, source, errNameNotAllowed()));
  // A link or special file is never opened or followed; transferItem counts it as skipped.
  if (info.isLink || info.isSpecial) {
    item it;
    it.rel = rel;
    it.source = source;
    it.isLink = info.isLink;
    it.isSpecial = info.isSpecial;
    return sendItem(token, items, std::move(it));
  }
  if (!info.isDir) {
    item it;
    it.rel = rel;
    it.source = source;
    it.size = info.size;
    it.mode = info.mode;
    it.times = info.times;
    return sendItem(token, items, std::move(it));
  }

  // Only the ancestors are compared: a folder met below itself is reported and not entered, while
  // the same folder reached through two sibling branches is walked twice.
  if (ch.paths.count(source) > 0 || (info.fileID && ch.ids.count(*info.fileID) > 0)) {
    return sendItem(token, items, errItem(rel, source, common::Error("directory loop skipped")));
  }
  ch.paths.insert(source);
  if (info.fileID) ch.ids.insert(*info.fileID);
  struct leave {
    chain& ch;
    const std::string& source;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> id;
    // Runs on each return below, also after a failed listing, so that the next sibling sees a
    // chain without this folder.
    ~leave() {
      ch.paths.erase(source);
      if (id) ch.ids.erase(*id);
    }
  } onReturn{ch, source, info.fileID};

  // The folder goes out before it is listed, so an empty folder is made at the destination too.
  // One that can't be listed yields both this item and an error item.
  item folder;
  folder.rel = rel;
  folder.source = source;
  folder.isDir = true;
  folder.times = info.times;
  if (auto s = sendItem(token, items, std::move(folder)); !s) return s;

  auto entries = fs.ReadEntries(source);
  if (!entries) return sendItem(token, items, errItem(rel, source, std::move(entries).error()));
  for (walkEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (token.Done()) return token.ErrOrCancelled();
    if (name == "." || name == ".." || isHiddenTempName(name)) continue;
    const std::string childRel = rel + "/" + name;
    // The name is judged before Join, so a refused one never becomes part of a source path; its
    // item carries an empty source.
    common::Status nameOK = dest == Side::Remote ? safeRemoteComponent(name) : safeLocalComponent(name);
    if (!nameOK) {
      if (auto s = sendItem(token, items, errItem(childRel, "", errNameNotAllowed())); !s) return s;
      continue;
    }
    const std::string child = fs.Join(source, name);
    // Information that came with the listing saves one request per entry. Without it the entry is
    // looked at on its own, and a failure there costs only that entry.
    auto childInfo = entry.info ? common::Result<walkInfo>(std::move(*entry.info)) : fs.Lstat(child);
    if (!childInfo) {
      if (auto s = sendItem(token, items, errItem(childRel, child, std::move(childInfo).error())); !s) return s;
      continue;
    }
    if (auto s = visit(token, fs, child, childRel, local, *childInfo, ch, depth + 1, items); !s) return s;
  }
  return common::Ok();
}

// The folders of rel below the destination that must hold no link: all of
// a folder item's, a file's parents.
std::string folderRel(const item& it) {
  // For "photos/may/a.jpg" a file item gives "photos/may", and a folder item of that same name
  // gives all of it. A file that is itself the root has no slash and gives an empty string, for
  // which transferItem skips the link check.
  if (it.isDir) return it.rel;
  const size_t slash = it.rel.rfind('/');
  return slash == std::string::npos ? std::string() : it.rel.substr(0, slash);
}

// One item at the destination; every outcome is counted on the transfer.
// noLink checks the item's folders below the destination just before
// anything is made or written there: a link anywhere among them, not only
// at the end, would carry the write out of the destination. exists says
// whether a file is at the destination before the copy; an upload passes
// nullptr and has the copy look with its first request instead (copy's
// third argument, safe_copy.h).
template <class Copy, class MakeFolder, class Exists, class NoLink>
void transferItem(Queue& q, Job& t, const std::string& destFolder, Side side, Copy copy, MakeFolder makeFolder,
                  Exists exists, NoLink noLink, const item& it) {
  if (it.err) {
    q.noteFailure(t, *it.err);
    return;
  }
  if (it.isLink) {
    q.noteSkip(t, kLinkSkipped);
    return;
  }
  if (it.isSpecial) {
    q.noteSkip(t, kNotRegularSkipped);
    return;
  }
  auto target = side == Side::Local ? safeLocalJoin(destFolder, it.rel) : safeRemoteJoin(destFolder, it.rel);
  if (!target) {
    q.noteFailure(t, target.error());
    return;
  }
  const std::string folders = folderRel(it);
  common::Status chain = folders.empty() ? common::Ok() : noLink(folders);
  if (it.isDir) {
    // The folder is made only when the link check passed. A link is counted as a skip, as it is
    // for files, and any other error as a failure.
    common::Status s = chain ? makeFolder(*target, it.times) : chain;
    if (!s && s.error().Is<SymlinkError>()) {
      q.noteSkip(t, kLinkSkipped);
    } else if (!s) {
      q.noteFailure(t, s.error());
    } else {
      q.noteDir(t);
    }
    return;
  }

  // The size joins the total before the destination is looked at, so each path in decide that
  // gives the item up has to take it off again with excludeBytes.
  q.addTotal(t, it.size);
  // What is at the destination; true once the user chose to replace it.
  // False when the item is done with (counted).
  auto decide = [&](const AtDestination& present) -> std::optional<bool> {
    if (!present) {
      if (present.error().Is<SymlinkError>()) {
        q.noteSkip(t, kLinkSkipped);
      } else {
        q.noteFailure(t, present.error());
      }
      q.excludeBytes(t, it.size);
      return std::nullopt;
    }
    if (!*present) return false;
    const std::string rel = it.rel, where = *target;
    auto decision = t.gate->choose(t.ctx, [&] { return q.ask(t, rel, where); });
    // No answer, an empty one and Cancel all cancel the whole transfer, not just this item.
    if (!decision || decision->empty() || *decision == kCancel) {
      t.cancel();
      q.countCancelled(t);
      q.excludeBytes(t, it.size);
      return std::nullopt;
    }
    if (*decision == kSkip) {
      q.noteSkip(t, kExistsSkipped);
      q.excludeBytes(t, it.size);
      return std::nullopt;
    }
    return true;
  };
  auto finish = [&](const common::Status& s) {
    // A cancel can surface as some other error, such as a broken read, so an error on a cancelled
    // transfer counts as cancelled too. A copy that succeeded counts as complete even if the
    // cancel came meanwhile.
    if (!s && (common::IsCancellation(s.error()) || t.ctx.Cancelled())) {
      q.countCancelled(t);
    } else if (!s) {
      q.noteFailure(t, s.error());
    } else {
      q.noteComplete(t);
    }
  };

  // Three states: empty means the item is already counted and done with, false means copy but
  // refuse to replace, true means the user agreed to replace. An upload starts out with false, as
  // it has not looked yet.
  std::optional<bool> replace = false;
  if (!chain) {
    // The failed link check is passed on as a failed look at the destination, so decide counts it,
    // takes the bytes off and returns empty.
    replace = decide(std::move(chain).error());
  } else if constexpr (!std::is_null_pointer_v<Exists>) {
    replace = decide(exists(*target));
  }
  if (!replace) return;
  q.setCurrent(t, it.rel, true);
  std::optional<AtDestination> probe;
  // Only an upload asks its copy to look; a download has its answer from exists by now.
  const bool looks = std::is_null_pointer_v<Exists> && !*replace;
  common::Status s = copy(*target, *replace ? Replace::Allowed : Replace::Refused, looks ? &probe : nullptr);
  q.setCurrent(t, it.rel, false);
  // A probe holding false means that nothing was there and the copy is done. True leads to the
  // question, and an error is counted by decide.
  if (s && probe && !(probe->ok() && !**probe)) {
    // The copy found something at the destination and copied nothing.
    replace = decide(*probe);
    if (!replace) return;
    q.setCurrent(t, it.rel, true);
    // Reached only after the user agreed, so replace is true here and no second probe is needed.
    s = copy(*target, *replace ? Replace::Allowed : Replace::Refused, nullptr);
    q.setCurrent(t, it.rel, false);
  }
  finish(s);
}

}  // namespace

common::Result<walkInfo> localFS::Lstat(const std::string& path) {
  auto fi = platform::LStatPath(path);
  if (!fi) return std::move(fi).error();
  walkInfo w;
  w.isDir = fi->type == platform::FileType::Directory;
  w.isLink = fi->type == platform::FileType::Symlink;
  w.isSpecial = fi->type == platform::FileType::Other;
  // Only regular files carry a size, so a folder or link adds nothing to the transfer's total.
  w.size = fi->type == platform::FileType::Regular ? fi->size : 0;
  // A device and inode that are both 0 count as unknown. Taken as an identity, they would make
  // every such folder look like its own ancestor and be skipped as a loop.
  if (w.isDir && (fi->device != 0 || fi->inode != 0)) w.fileID = std::make_pair(fi->device, fi->inode);
  w.times = Times{fi->accessTimeMs, fi->modTimeMs};
  return w;
}

common::Result<std::vector<walkEntry>> localFS::ReadEntries(const std::string& path) {
  auto entries = platform::ReadDirInfo(path);
  if (!entries) return std::move(entries).error();
  std::vector<walkEntry> out;
  out.reserve(entries->size());
  // Each entry is looked at on its own: a folder's identity, which the loop
  // check needs, is not in every system's listing.
  for (auto& e : *entries) out.push_back({std::move(e.name), std::nullopt});
  // Sorting makes the walk independent of the disk's listing order. The comparison is by bytes, so
  // "B.txt" comes before "a.txt"; a remote listing keeps the server's order.
  std::sort(out.begin(), out.end(), [](const walkEntry& a, const walkEntry& b) { return a.name < b.name; });
  return out;
}

std::string localFS::Join(const std::string& folder, const std::string& name) { return joinLocal(folder, name); }

namespace {

walkInfo infoOfAttrs(const sftp::Attrs& a) {
  walkInfo w;
  w.isDir = a.IsDir();
  w.isLink = a.IsLink();
  // A FIFO, socket or device carries its own type bits; a server that sends
  // permission bits without any type is taken at its word that it lists a
  // file.
  const std::uint32_t type = a.permissions ? (*a.permissions & 0170000) : 0;
  // For example, 0100644 has the type 0100000 and is a regular file, 0010644 is a FIFO and so
  // special, and a bare 0644 has type 0 and passes as a file.
  w.isSpecial = type != 0 && !w.isDir && !w.isLink && !a.IsRegular();
  const bool file = !w.isDir && !w.isLink && !w.isSpecial;
  // The server's size is unsigned, so it is capped before the cast: a larger value would turn
  // negative and spoil the byte totals.
  w.size = file && a.size ? static_cast<std::int64_t>(std::min<std::uint64_t>(*a.size, INT64_MAX)) : 0;
  // Only the nine read, write and execute bits are kept: 04755 becomes 0755, without its
  // set-user-ID bit.
  w.mode = a.permissions ? (*a.permissions & 0777) : 0;
  // Times count only as a pair. Each is widened before the multiplication, since 1700000000
  // seconds give 1700000000000 milliseconds, too many for 32 bits.
  if (a.atime && a.mtime) w.times = Times{std::int64_t{*a.atime} * 1000, std::int64_t{*a.mtime} * 1000};
  return w;
}

}  // namespace

common::Result<walkInfo> remoteFS::Lstat(const std::string& path) {
  auto [token, stop] = common::WithTimeout(ctx, stallLimit);
  auto a = client.LStat(token, path);
  stop();
  if (!a) return serverError(ctx, std::move(a).error());
  return infoOfAttrs(*a);
}

common::Result<std::vector<walkEntry>> remoteFS::ReadEntries(const std::string& path) {
  // Each READDIR is bounded by the session's stall limit: one deadline over
  // the whole folder would fail a big folder on a slow link.
  auto list = client.ReadDir(ctx, path);
  if (!list) return serverError(ctx, std::move(list).error());
  std::vector<walkEntry> out;
  out.reserve(list->size());
  for (auto& n : *list) {
    // Without type bits a listing can't tell a folder or link from a file.
    std::optional<walkInfo> info;
    // An entry left without info makes visit ask for it with Lstat.
    if (n.attrs.permissions && (*n.attrs.permissions & 0170000) != 0) info = infoOfAttrs(n.attrs);
    out.push_back({std::move(n.name), std::move(info)});
  }
  return out;
}

std::string remoteFS::Join(const std::string& folder, const std::string& name) { return joinRemote(folder, name); }

// An error in looking at the root or naming its base is returned, as there is nothing to walk. The
// base heads every relative path: with the base "photos", a file in it is sent as "photos/a.jpg".
// A root that is itself a link is sent as a link item and not followed.
common::Status walkRoot(const common::Token& token, walkerFS& fs, const std::string& root, bool local,
                        ItemQueue<item>& items) {
  auto info = fs.Lstat(root);
  if (!info) return std::move(info).error();
  auto base = transferBase(root, local ? Side::Local : Side::Remote);
  if (!base) return std::move(base).error();
  chain ch;
  return visit(token, fs, root, *base, local, *info, ch, 0, items);
}

common::Status noLinkBelowLocal(const std::string& root, const std::string& rel) {
  // The platform's link error becomes errSymlink, the kind that transferItem counts as a skip
  // rather than a failure.
  auto s = platform::CheckFolderChain(root, rel);
  if (!s && s.error().Is<platform::LinkInPathError>()) return errSymlink();
  return s;
}

common::Status noLinkBelowRemote(const common::Token& token, std::chrono::milliseconds stallLimit,
                                 sftp::Client& client, FolderBook& book, const std::string& root,
                                 const std::string& rel) {
  // Goes down one component at a time: root "/srv" and rel "a/b" check "/srv/a", then "/srv/a/b".
  // The root itself is not checked.
  std::string path = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(start, slash - start);
    // For "a/b" start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop. An empty
    // component, as from a doubled slash, is passed over.
    start = slash + 1;
    if (name.empty()) continue;
    path = joinRemote(path, name);
    if (book.Seen(path)) continue;
    auto [limited, stop] = common::WithTimeout(token, stallLimit);
    auto a = client.LStat(limited, path);
    stop();
    if (!a) {
      // Nothing more exists below: what is made new is no link.
      if (isNotFound(a.error())) return common::Ok();
      return serverError(token, std::move(a).error());
    }
    if (a->IsLink()) return errSymlink();
    // A file in the way is reported by the folder function.
    if (!a->IsDir()) return common::Ok();
    // Only a real folder is recorded, so later items below it need no request, while a link or a
    // missing folder is looked at again for each item.
    book.See(path);
  }
  return common::Ok();
}

// Only a missing path gives false. Links and folders are errors, so the user is never asked about
// replacing one.
common::Result<bool> localFileExists(const std::string& path) {
  auto fi = platform::LStatPath(path);
  if (!fi) {
    if (isNotFound(fi.error())) return false;
    return std::move(fi).error();
  }
  if (fi->type == platform::FileType::Symlink) return errSymlink();
  if (fi->type == platform::FileType::Directory) return common::Error("destination is a folder");
  return true;
}

namespace {

// The folders the transfer made take their sources' times, now that their
// contents are in (a file written into a folder would change its time). The
// remote SETSTATs go out together.
void keepFolderTimes(Queue& q, Job& t, sftp::Client& client, const FolderBook& book, bool upload) {
  const auto folders = book.MadeWithTimes();
  if (folders.empty()) return;
  if (!upload) {
    for (const auto& [path, times] : folders) {
      if (auto s = platform::SetTimesNoFollow(path, times.accessMs, times.modMs); !s) {
        q.manager.logf("download %q: folder times not kept: %v", path, s.error());
      }
    }
    return;
  }
  std::vector<sftp::Pending<void>> sent;
  sent.reserve(folders.size());
  for (const auto& [path, times] : folders) {
    sftp::Attrs a;
    a.atime = wireSeconds(times.accessMs);
    a.mtime = wireSeconds(times.modMs);
    sent.push_back(client.SendSetStat(t.ctx, path, a));
  }
  // All requests are out before the first wait, so many folders cost little more than one round
  // trip. The replies are matched by index, as sent was filled in the order of folders, and each
  // wait has its own stall limit.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto [token, stop] = common::WithTimeout(t.ctx, q.stallLimit);
    auto s = sent[i].Wait(token);
    stop();
    if (!s) q.manager.logf("upload %q: folder times not kept: %v", folders[i].first, serverError(t.ctx, s.error()));
  }
}

}  // namespace

// Returns only after the walker and all workers have been joined, which it must, since they use
// its local variables by reference.
void run(Queue& q, const std::shared_ptr<Job>& t, sftp::Client& client) {
  ItemQueue<item> items(kItemQueueSize);
  std::optional<common::Error> walkErr;
  const bool upload = t->direction == Direction::Upload;
  FolderBook book;

  std::thread walker([&] {
    localFS lfs;
    remoteFS rfs(client, t->ctx, q.stallLimit);
    walkerFS& fs = upload ? static_cast<walkerFS&>(lfs) : static_cast<walkerFS&>(rfs);
    if (auto s = walkRoot(t->ctx, fs, t->source, upload, items); !s) walkErr = std::move(s).error();
    // Needed after a failed walk as well: Get takes no token, so without the close the workers
    // would wait forever on an empty queue.
    items.Close();
  });

  auto limited = [&q, &t](auto call) {
    auto [token, stop] = common::WithTimeout(t->ctx, q.stallLimit);
    auto r = call(token);
    stop();
    return r;
  };
  auto work = [&] {
    while (auto it = items.Get()) {
      // A cancelled transfer still drains the queue, so that the items already in it are counted.
      if (t->ctx.Cancelled()) {
        q.countCancelled(*t);
        continue;
      }
      if (upload) {
        transferItem(
            q, *t, t->destination, Side::Remote,
            [&](const std::string& dest, Replace r, std::optional<AtDestination>* probe) {
              return copyUpload(q, *t, client, book, it->source, dest, r, it->size, probe);
            },
            [&](const std::string& folder, const std::optional<Times>& times) -> common::Status {
              // A folder that the link check has just recorded needs no mkdir request.
              if (!book.Seen(folder)) {
                std::vector<std::string> made;
                auto s = limited([&](const common::Token& tok) { return mkdirRemote(tok, client, folder, &made); });
                if (!s) return serverError(t->ctx, std::move(s).error());
                book.Made(made);
                book.See(folder);
              }
              // Done for a folder already seen too, since its times come only with its own item.
              if (times) book.KeepTimes(folder, *times);
              return common::Ok();
            },
            nullptr,
            [&](const std::string& rel) {
              return noLinkBelowRemote(t->ctx, q.stallLimit, client, book, t->destination, rel);
            },
            *it);
      } else {
        transferItem(
            q, *t, t->destination, Side::Local,
            [&](const std::string& dest, Replace r, std::optional<AtDestination>*) {
              return copyDownload(q, *t, client, book, it->source, dest, r, it->size, it->mode, it->times);
            },
            [&](const std::string& folder, const std::optional<Times>& times) -> common::Status {
              if (!book.Seen(folder)) {
                std::vector<std::string> made;
                if (auto s = mkdirLocal(folder, &made); !s) return s;
                book.Made(made);
                book.See(folder);
              }
              if (times) book.KeepTimes(folder, *times);
              return common::Ok();
            },
            [](const std::string& path) { return localFileExists(path); },
            [&](const std::string& rel) { return noLinkBelowLocal(t->destination, rel); }, *it);
      }
    }
  };
  std::vector<std::thread> workers;
  // At least one worker must run: with none, the queue would fill up and the walker would wait in
  // Put until a cancel.
  const int count = std::max(1, q.workers);
  workers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  walker.join();
  // The walker writes walkErr without a lock, so it is read only after the join. An error that
  // comes from a cancel is not counted as a failure.
  if (walkErr && !common::IsCancellation(*walkErr) && !t->ctx.Cancelled()) q.noteFailure(*t, *walkErr);
  if (!t->ctx.Cancelled()) keepFolderTimes(q, *t, client, book, upload);
}

}  // namespace files::transfer
