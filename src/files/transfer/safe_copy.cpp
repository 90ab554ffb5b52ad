#include "files/transfer/safe_copy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "files/transfer/queue.h"
#include "platform/local_fs.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "sftp/status.h"

namespace files::transfer {
namespace {

// How long removing a temporary file (and closing it) may take once a copy
// has failed or been cancelled: the transfer's own token may be cancelled
// by then, and a dead server must not hold the worker.
constexpr std::chrono::milliseconds kCleanupLimit{10000};
// The same once the user cancelled: Cancel ends a transfer within moments
// whatever the server does. A REMOVE not answered by then has still gone
// out, so the server removes the file when it gets to it; the name stays
// recorded until an answer says it is gone.
constexpr std::chrono::milliseconds kCancelledCleanupLimit{1000};
// Permission bits of a downloaded file when the server sends none.
constexpr unsigned kDefaultFileMode = 0644;

// Gives the copy place back however the copy ends.
struct slotGuard {
  CopyPlaces& places;
  bool large;
  ~slotGuard() { places.Give(large); }
};


// Runs fn when the scope ends.
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

// A token of its own: the copy's may be cancelled already.
std::pair<common::Token, common::Canceller> cleanupToken(const common::Token& ctx = {}) {
  return common::WithTimeout(common::Token(), ctx.Cancelled() ? kCancelledCleanupLimit : kCleanupLimit);
}

// Whether the file is known to be gone afterwards.
bool removeRemote(const common::Token& ctx, sftp::Client& client, const std::string& path) {
  auto [token, stop] = cleanupToken(ctx);
  auto s = client.Remove(token, path);
  stop();
  return s || isNotFound(s.error());
}

bool existsKind(const common::Error& err) {
  return err.Is<ExistsError>() || platform::ClassifyFileError(err) == platform::FileErrorKind::Exists ||
         explain(err) == "A file with that name already exists.";
}

// A refusal the server answered, as opposed to a session that is gone
// (whose failures carry the same record with a code of their own).
bool refusedByServer(const common::Error& err) {
  const auto* st = err.Find<sftp::StatusError>();
  return st != nullptr && st->code != sftp::fx::NoConnection && st->code != sftp::fx::ConnectionLost;
}

// Copies from read into write until the source's end of file, however far
// past size (its length when the copy began) that comes: the transfer's
// total grows with the source. The bytes copied.
template <class Read, class Write>
common::Result<std::int64_t> stream(const common::Token& token, Queue& q, Job& t, Read read, Write write,
                                    std::int64_t size) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t copied = 0;
  for (;;) {
    if (token.Done()) return token.ErrOrCancelled();
    auto n = read(std::span<std::uint8_t>(buf));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    std::span<const std::uint8_t> chunk(buf.data(), *n);
    while (!chunk.empty()) {
      auto w = write(chunk);
      if (!w) return std::move(w).error();
      if (*w == 0) return common::Error("short write");
      chunk = chunk.subspan(*w);
    }
    copied += static_cast<std::int64_t>(*n);
    if (copied > size) {
      q.addTotal(t, copied - size);
      size = copied;
    }
    q.addDone(t, static_cast<std::int64_t>(*n));
  }
  return copied;
}

// A source that ended before size shrank while it was copied. The copy
// stands when the source still holds every byte copied (it was cut to where
// the copy ended, or grew again since): the copy is then the file as it is,
// and the transfer's total sheds what never came. A source now shorter, or
// whose length can't be learnt, had bytes taken away under the copy.
// current is the source's length now, nullopt when unknown.
common::Status checkShrink(Queue& q, Job& t, std::int64_t size, std::int64_t copied,
                           std::optional<std::int64_t> current) {
  if (copied >= size) return common::Ok();
  if (!current || *current < copied) return common::Error(kSourceShrank);
  q.addTotal(t, copied - size);
  return common::Ok();
}

struct remoteTemp {
  std::shared_ptr<sftp::Writer> writer;
  std::string path;
};

// Each name is recorded in temps before its OPEN goes out, since a session
// lost before the answer may still have made the file. mode goes with the
// OPEN, so that a server which refuses to set attributes later still
// creates the file with them (its umask applies).
common::Result<remoteTemp> createRemoteTemp(const common::Token& ctx, std::chrono::milliseconds stall,
                                            sftp::Client& client, const std::string& folder, unsigned mode,
                                            TempRegistry& temps, const std::string& profileID) {
  for (int i = 0; i < kTempAttempts; ++i) {
    auto name = tempName();
    if (!name) return std::move(name).error();
    auto path = safeRemoteJoin(folder, *name);
    if (!path) return std::move(path).error();
    sftp::Attrs attrs;
    // Never more open than the source while it is being written.
    attrs.permissions = mode & 0777;
    temps.Add(profileID, *path);
    auto [token, stop] = common::WithTimeout(ctx, stall);
    auto w = client.OpenWriter(token, *path, sftp::OpenFlags::Create | sftp::OpenFlags::Exclusive, attrs);
    stop();
    if (w) return remoteTemp{std::shared_ptr<sftp::Writer>(std::move(*w)), *path};
    if (refusedByServer(w.error())) {
      // A refusal made nothing (a name already taken is another's file).
      temps.Forget(profileID, *path);
    } else if (removeRemote(ctx, client, *path)) {
      // An OPEN whose answer was not waited for (a cancel, a stall) may
      // still have made the file: the name is ours, so is the file.
      temps.Forget(profileID, *path);
    }
    if (!isNotFound(w.error()) && !existsKind(w.error())) return serverError(ctx, std::move(w).error());
  }
  return common::Error("could not create a temporary file");
}

struct localTemp {
  std::string path;
  std::shared_ptr<platform::LocalFile> file;
};

common::Result<localTemp> createLocalTemp(const std::string& folder, unsigned mode) {
  for (int i = 0; i < kTempAttempts; ++i) {
    auto name = tempName();
    if (!name) return std::move(name).error();
    auto path = safeLocalJoin(folder, *name);
    if (!path) return std::move(path).error();
    auto f = platform::LocalFile::CreateNew(*path, mode);
    if (f) return localTemp{*path, std::shared_ptr<platform::LocalFile>(std::move(*f))};
    if (platform::ClassifyFileError(f.error()) != platform::FileErrorKind::Exists) return std::move(f).error();
  }
  return common::Error("could not create a temporary file");
}

}  // namespace

common::Result<std::string> tempName() {
  auto hex = platform::RandomHex(8);
  if (!hex) return std::move(hex).error();
  return ".zevrin-" + *hex + ".partial";
}

common::Result<std::unique_ptr<platform::LocalFile>> openNoFollow(const std::string& path) {
  auto f = platform::LocalFile::OpenNoFollow(path);
  if (f) return f;
  if (const auto* nr = f.error().Find<platform::NotRegularFileError>()) {
    if (nr->link) return errSymlink();
    return common::Error::WithCause("not a regular file", std::move(f).error());
  }
  return f;
}

common::Status commitLocal(const std::string& temporary, const std::string& destination, Replace replace) {
  auto fail = [&](common::Error err) -> common::Status {
    (void)platform::RemoveFile(temporary);
    return err;
  };
  auto info = platform::LStatPath(destination);
  common::Status renamed = common::Ok();
  if (info) {
    if (info->type == platform::FileType::Directory) return fail(common::Error("destination is a folder"));
    if (replace == Replace::Refused) return fail(errExists());
    // rename replaces a file (or a link, never its target) in one step:
    // there is no moment without a file at the destination.
    renamed = platform::RenameReplacing(temporary, destination);
  } else if (!isNotFound(info.error())) {
    return fail(std::move(info).error());
  } else {
    // Nothing was there: whatever shows up meanwhile is not overwritten.
    renamed = platform::RenameNoReplace(temporary, destination);
    if (!renamed && platform::ClassifyFileError(renamed.error()) == platform::FileErrorKind::Exists) {
      return fail(errExists());
    }
  }
  if (!renamed) return fail(std::move(renamed).error());
  // The new name must survive a power loss as the data does; the file is in
  // place either way, so a folder that can't be flushed fails nothing.
  (void)platform::FlushDir(localDir(destination));
  return common::Ok();
}

AtDestination atDestination(common::Result<sftp::Attrs> attrs) {
  if (!attrs) {
    if (isNotFound(attrs.error())) return false;
    return std::move(attrs).error();
  }
  if (attrs->IsLink()) return errSymlink();
  if (attrs->IsDir()) return common::Error("destination is a folder");
  return true;
}

common::Status copyUpload(Queue& q, Job& t, sftp::Client& client, FolderBook& book, const std::string& source,
                          const std::string& destination, Replace replace, std::int64_t size,
                          std::optional<AtDestination>* probe) {
  const common::Token& ctx = t.ctx;
  const bool large = size >= kLargeFile;
  if (auto s = q.copySlots.Take(ctx, large); !s) return s;
  slotGuard slot{q.copySlots, large};
  auto limited = [&](auto call) {
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    auto r = call(token);
    stop();
    if (!r) return decltype(r)(serverError(ctx, std::move(r).error()));
    return r;
  };

  const std::string folder = remoteDir(destination);
  if (!book.Seen(folder)) {
    std::vector<std::string> made;
    if (auto s = limited([&](const common::Token& tok) { return mkdirRemote(tok, client, folder, &made); }); !s) {
      return s;
    }
    book.Made(made);
    book.See(folder);
  }
  // A replaced file keeps its permission bits: its owner chose them.
  std::optional<unsigned> keep;
  if (replace == Replace::Allowed) {
    auto old = limited([&](const common::Token& tok) { return client.LStat(tok, destination); });
    if (!old && !isNotFound(old.error())) return std::move(old).error();
    if (old && old->IsRegular() && old->permissions) keep = *old->permissions & 0777;
  }
  auto opened = openNoFollow(source);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<platform::LocalFile> in = std::move(*opened);
  const unsigned mode = keep ? *keep : in->Mode();
  const platform::FileInfo sourceInfo = in->Info();
  // The look at the destination travels with the OPEN below.
  std::optional<sftp::Pending<sftp::Attrs>> look;
  if (probe != nullptr) look.emplace(client.SendLStat(ctx, destination));
  auto temp = createRemoteTemp(ctx, q.stallLimit, client, folder, mode, q.temps, t.profileID);
  if (look) {
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    AtDestination p = atDestination(look->Wait(token));
    stop();
    if (!p) p = serverError(ctx, std::move(p).error());
    const bool goOn = p && !*p;
    *probe = std::move(p);
    if (!goOn) {
      // Something is there (or nobody knows): the caller decides first.
      (void)in->Close();
      if (temp) {
        auto [token2, stop2] = cleanupToken(ctx);
        (void)temp->writer->file().Close(token2);
        stop2();
        if (removeRemote(ctx, client, temp->path)) q.temps.Forget(t.profileID, temp->path);
      }
      return common::Ok();
    }
  }
  if (!temp) {
    (void)in->Close();
    return std::move(temp).error();
  }
  std::shared_ptr<sftp::Writer> out = temp->writer;
  const std::string tempPath = temp->path;
  // Recorded until it is known to be gone: a lost session leaves it.
  bool tempGone = false;
  // A cancel from another task closes both files: the server ends every
  // request of the temporary file at once, which breaks a blocked write.
  int closer = t.holdActive([in, out, ctx] {
    (void)out->file().Close(ctx);
    (void)in->Close();
  });
  bool committed = false;
  atExit cleanup{[&] {
    {
      auto [token, stop] = cleanupToken(ctx);
      (void)out->file().Close(token);
      stop();
    }
    (void)in->Close();
    if (!committed) tempGone = removeRemote(ctx, client, tempPath);
    if (tempGone) q.temps.Forget(t.profileID, tempPath);
    t.dropActive(closer);
  }};

  auto streamed = stream(
      ctx, q, t, [&](std::span<std::uint8_t> buf) { return in->Read(buf); },
      [&](std::span<const std::uint8_t> chunk) -> common::Result<std::size_t> {
        auto s = limited([&](const common::Token& tok) { return out->Write(tok, chunk); });
        if (!s) return std::move(s).error();
        return chunk.size();
      },
      size);
  if (!streamed) return std::move(streamed).error();
  if (*streamed < size) {
    auto now = in->Stat();
    if (auto s = checkShrink(q, t, size, *streamed, now ? std::optional(now->size) : std::nullopt); !s) return s;
  }

  // Behind the last WRITE, back to back: one FSETSTAT with the permission
  // bits exactly (the server's umask took some at the open) and the
  // source's times, the fsync where the server offers it, and the CLOSE,
  // which waits for all of them. A server that refuses attributes (managed
  // and S3-backed ones do) leaves the file as the open made it. The fsync
  // of a big file and the close are bounded by the session's stall limit
  // (no answer at all), not by one deadline that a slow disk or link would
  // overrun.
  sftp::Attrs attrs;
  attrs.permissions = mode;
  attrs.atime = wireSeconds(sourceInfo.accessTimeMs);
  attrs.mtime = wireSeconds(sourceInfo.modTimeMs);
  auto setAttrs = out->file().SendSetStat(ctx, attrs);
  std::optional<sftp::Pending<void>> sync;
  if (client.HasExtension("fsync@openssh.com")) sync.emplace(out->file().SendFsync(ctx));
  if (auto s = out->Close(ctx); !s) return serverError(ctx, std::move(s).error());
  if (auto s = setAttrs.Wait(ctx); !s) {
    if (!refusedByServer(s.error())) return serverError(ctx, std::move(s).error());
    q.manager.logf("upload %q: permissions not set, times not kept: %v", destination, s.error());
  }
  if (sync) {
    if (auto s = sync->Wait(ctx); !s) return serverError(ctx, std::move(s).error());
  }

  // The commit is not cancelled once begun: a Cancel from here on leaves
  // this copy alone (both files are closed, nothing of the commit may be
  // broken) and the commit runs to its end on tokens of its own.
  if (ctx.Done()) return ctx.ErrOrCancelled();
  t.dropActive(closer);
  committed = true;  // commitRemote removes the temporary file on failure
  common::Status s = commitRemote(client, tempPath, destination, replace);
  // A failed commit leaves the name recorded: the server may not have let
  // its removal through.
  tempGone = s.ok();
  // A cancelled transfer counts the item as cancelled whatever failed, so
  // the log keeps what happened (an old file kept under another name).
  if (!s) q.manager.logf("upload %q: commit failed: %v", destination, s.error());
  return s;
}

common::Status copyDownload(Queue& q, Job& t, sftp::Client& client, FolderBook& book, const std::string& source,
                            const std::string& destination, Replace replace, std::int64_t size, unsigned mode,
                            std::optional<Times> times) {
  const common::Token& ctx = t.ctx;
  const bool large = size >= kLargeFile;
  if (auto s = q.copySlots.Take(ctx, large); !s) return s;
  slotGuard slot{q.copySlots, large};

  const std::string folder = localDir(destination);
  if (!book.Seen(folder)) {
    std::vector<std::string> made;
    if (auto s = mkdirLocal(folder, &made); !s) return s;
    book.Made(made);
    book.See(folder);
  }
  std::shared_ptr<sftp::Reader> in;
  {
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    auto r = client.OpenReader(token, source, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
    stop();
    if (!r) return serverError(ctx, std::move(r).error());
    in = std::move(*r);
  }
  // A replaced file keeps its own permission bits (its owner chose them); a
  // new one takes the source's, which the umask narrows as it does for any
  // new file: a private file stays private.
  std::optional<unsigned> keep;
  if (replace == Replace::Allowed) {
    auto old = platform::LStatPath(destination);
    if (old && old->type == platform::FileType::Regular) keep = old->mode;
  }
  // The source's CLOSE is not waited for (one round trip less per file),
  // but it goes out at once: a server may lock a file while it is open.
  auto closeSource = [](sftp::Reader& r) {
    auto [token, stop] = cleanupToken();
    (void)r.file().CloseNoWait(token);
    stop();
  };
  auto temp = createLocalTemp(folder, keep ? *keep : (mode != 0 ? mode : kDefaultFileMode));
  if (!temp) {
    closeSource(*in);
    return std::move(temp).error();
  }
  std::shared_ptr<platform::LocalFile> out = temp->file;
  const std::string tempPath = temp->path;
  int closer = t.holdActive([in, out, ctx] {
    (void)in->file().CloseNoWait(ctx);
    (void)out->Close();
  });
  bool committed = false;
  atExit cleanup{[&] {
    (void)out->Close();
    closeSource(*in);
    if (!committed) {
      if (auto r = platform::RemoveFile(tempPath); !r && !isNotFound(r.error())) {
        q.manager.logf("temporary file left: %s", r.error().Message());
      }
    }
    t.dropActive(closer);
  }};
  if (keep) {
    // The umask may have narrowed them at the creation.
    if (auto s = out->SetMode(*keep); !s) {
      q.manager.logf("download %q: permissions not set: %v", destination, s.error());
    }
  }

  auto streamed = stream(
      ctx, q, t,
      [&](std::span<std::uint8_t> buf) -> common::Result<std::size_t> {
        auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
        auto n = in->Read(token, buf);
        stop();
        if (!n) return serverError(ctx, std::move(n).error());
        return n;
      },
      [&](std::span<const std::uint8_t> chunk) { return out->Write(chunk); }, size);
  if (!streamed) return std::move(streamed).error();
  if (*streamed < size) {
    // The source's length now, from the open file.
    std::optional<std::int64_t> now;
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    auto a = in->file().Stat(token);
    stop();
    if (a && a->size) now = static_cast<std::int64_t>(*a->size);
    if (auto s = checkShrink(q, t, size, *streamed, now); !s) return s;
  }
  closeSource(*in);
  if (times) {
    if (auto s = out->SetTimes(times->accessMs, times->modMs); !s) {
      q.manager.logf("download %q: times not kept: %v", destination, s.error());
    }
  }
  // The data reaches the disk before the name does, so a crash can't leave
  // an empty or torn file under the destination's name.
  if (auto s = out->Sync(); !s) return s;
  if (auto s = out->Close(); !s) return s;
  committed = true;  // commitLocal removes the temporary file on failure
  return commitLocal(tempPath, destination, replace);
}

}  // namespace files::transfer
