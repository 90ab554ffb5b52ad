#include "files/safe_copy.h"

#include <vector>

#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "files/transfer_queue.h"
#include "platform/random.h"
#include "platform/local_fs.h"
#include "platform/sync.h"
#include "sftp/status.h"

namespace files {
namespace {

// How long removing a temporary file (and closing it) may take once a copy
// has failed or been cancelled: the transfer's own token may be cancelled
// by then, and a dead server must not hold the worker.
constexpr std::chrono::milliseconds kCleanupLimit{10000};
// Permission bits of a downloaded file when the server sends none.
constexpr unsigned kDefaultFileMode = 0644;

// Gives the copy place back however the copy ends.
struct slotGuard {
  Slots& slots;
  ~slotGuard() { slots.Give(); }
};

// Runs fn when the scope ends.
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

std::pair<common::Token, common::Canceller> cleanupToken() { return common::WithTimeout(common::Token(), kCleanupLimit); }

void removeRemote(sftp::Client& client, const std::string& path) {
  auto [token, stop] = cleanupToken();
  (void)client.Remove(token, path);
  stop();
}

bool existsKind(const common::Error& err) {
  return err.Is<ExistsError>() || platform::ClassifyFileError(err) == platform::FileErrorKind::Exists ||
         explain(err) == "A file with that name already exists.";
}

// Copies from read into write until the end of the source, which must come
// exactly after expected bytes: a source that grows or shrinks meanwhile
// fails the copy rather than arriving cut or without end.
template <class Read, class Write>
common::Status stream(const common::Token& token, TransferQueue& q, transfer& t, Read read, Write write,
                      std::int64_t expected) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t copied = 0;
  for (;;) {
    if (token.Done()) return token.ErrOrCancelled();
    auto n = read(std::span<std::uint8_t>(buf));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    copied += static_cast<std::int64_t>(*n);
    if (copied > expected) return common::Error(kSizeChanged);
    std::span<const std::uint8_t> chunk(buf.data(), *n);
    while (!chunk.empty()) {
      auto w = write(chunk);
      if (!w) return std::move(w).error();
      if (*w == 0) return common::Error("short write");
      chunk = chunk.subspan(*w);
    }
    q.addDone(t, static_cast<std::int64_t>(*n));
  }
  if (copied != expected) return common::Error(kSizeChanged);
  return common::Ok();
}

struct remoteTemp {
  std::shared_ptr<sftp::Writer> writer;
  std::string path;
};

common::Result<remoteTemp> createRemoteTemp(const common::Token& ctx, std::chrono::milliseconds stall,
                                            sftp::Client& client, const std::string& folder, unsigned mode) {
  for (int i = 0; i < kTempAttempts; ++i) {
    auto name = tempName();
    if (!name) return std::move(name).error();
    auto path = safeRemoteJoin(folder, *name);
    if (!path) return std::move(path).error();
    sftp::Attrs attrs;
    // Never more open than the source while it is being written.
    attrs.permissions = mode & 0777;
    auto [token, stop] = common::WithTimeout(ctx, stall);
    auto w = client.OpenWriter(token, *path, sftp::OpenFlags::Create | sftp::OpenFlags::Exclusive, attrs);
    stop();
    if (w) return remoteTemp{std::shared_ptr<sftp::Writer>(std::move(*w)), *path};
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

common::Status commitRemote(const common::Token& token, sftp::Client& client, const std::string& temporary,
                            const std::string& destination, Replace replace) {
  auto fail = [&](common::Error err) -> common::Status {
    removeRemote(client, temporary);
    return err;
  };
  auto info = client.LStat(token, destination);
  bool existed = false;
  if (info) {
    if (info->IsLink()) return fail(errSymlink());
    if (info->IsDir()) return fail(common::Error("destination is a folder"));
    if (replace == Replace::Refused) return fail(errExists());
    existed = true;
  } else if (!isNotFound(info.error())) {
    return fail(std::move(info).error());
  }

  if (!existed) {
    // Version 3's RENAME refuses an existing target, so a file that showed
    // up meanwhile is not overwritten.
    auto s = client.Rename(token, temporary, destination);
    if (s) return s;
    if (client.LStat(token, destination)) return fail(errExists());
    return fail(std::move(s).error());
  }

  if (client.HasExtension("posix-rename@openssh.com")) {
    auto s = client.PosixRename(token, temporary, destination);
    if (s) return s;
    const auto* st = s.error().Find<sftp::StatusError>();
    if (st == nullptr || st->code != sftp::fx::OpUnsupported) return fail(std::move(s).error());
  }
  // No one-step replace: the old file goes aside under a hidden name of its
  // own, the new one takes its name, and only then is the old one removed.
  // If the new one can't take the name, the old one is put back.
  auto aside = tempName();
  if (!aside) return fail(std::move(aside).error());
  auto asidePath = safeRemoteJoin(remoteDir(destination), *aside);
  if (!asidePath) return fail(std::move(asidePath).error());
  if (auto s = client.Rename(token, destination, *asidePath); !s) return fail(std::move(s).error());
  if (auto s = client.Rename(token, temporary, destination); !s) {
    auto [cleanup, stop] = cleanupToken();
    (void)client.Rename(cleanup, *asidePath, destination);
    stop();
    return fail(std::move(s).error());
  }
  auto [cleanup, stop] = cleanupToken();
  (void)client.Remove(cleanup, *asidePath);
  stop();
  return common::Ok();
}

common::Status copyUpload(TransferQueue& q, transfer& t, sftp::Client& client, const std::string& source,
                          const std::string& destination, Replace replace) {
  const common::Token& ctx = t.ctx;
  if (auto s = q.copySlots.Take(ctx); !s) return s;
  slotGuard slot{q.copySlots};
  auto limited = [&](auto call) {
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    auto r = call(token);
    stop();
    if (!r) return decltype(r)(serverError(ctx, std::move(r).error()));
    return r;
  };

  const std::string folder = remoteDir(destination);
  if (auto s = limited([&](const common::Token& tok) { return mkdirRemote(tok, client, folder); }); !s) return s;
  auto opened = openNoFollow(source);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<platform::LocalFile> in = std::move(*opened);
  auto temp = createRemoteTemp(ctx, q.stallLimit, client, folder, in->Mode());
  if (!temp) {
    (void)in->Close();
    return std::move(temp).error();
  }
  std::shared_ptr<sftp::Writer> out = temp->writer;
  const std::string tempPath = temp->path;
  // A cancel from another task closes both files: the server ends every
  // request of the temporary file at once, which breaks a blocked write.
  TransferQueue::setActive(t, [in, out, ctx] {
    (void)out->file().Close(ctx);
    (void)in->Close();
  });
  bool committed = false;
  atExit cleanup{[&] {
    {
      auto [token, stop] = cleanupToken();
      (void)out->file().Close(token);
      stop();
    }
    (void)in->Close();
    if (!committed) removeRemote(client, tempPath);
    TransferQueue::setActive(t, nullptr);
  }};

  common::Status streamed = stream(
      ctx, q, t, [&](std::span<std::uint8_t> buf) { return in->Read(buf); },
      [&](std::span<const std::uint8_t> chunk) -> common::Result<std::size_t> {
        auto s = limited([&](const common::Token& tok) { return out->Write(tok, chunk); });
        if (!s) return std::move(s).error();
        return chunk.size();
      },
      in->Info().size);
  if (!streamed) return streamed;

  // The source's permission bits, exactly (the server's umask took some at
  // the open), then the data to the server's disk where it offers fsync.
  sftp::Attrs perms;
  perms.permissions = in->Mode();
  if (auto s = limited([&](const common::Token& tok) { return out->file().SetStat(tok, perms); }); !s) return s;
  // The fsync of a big file and the close, which waits for every WRITE in
  // flight, are bounded by the session's stall limit (no answer at all),
  // not by one deadline that a slow disk or link would overrun.
  if (client.HasExtension("fsync@openssh.com")) {
    if (auto s = out->file().Fsync(ctx); !s) return serverError(ctx, std::move(s).error());
  }
  if (auto s = out->Close(ctx); !s) return serverError(ctx, std::move(s).error());
  if (auto s = limited([&](const common::Token& tok) { return commitRemote(tok, client, tempPath, destination, replace); });
      !s) {
    // commitRemote removed the temporary file itself.
    committed = true;
    return s;
  }
  committed = true;
  return common::Ok();
}

common::Status copyDownload(TransferQueue& q, transfer& t, sftp::Client& client, const std::string& source,
                            const std::string& destination, Replace replace, std::int64_t size, unsigned mode) {
  const common::Token& ctx = t.ctx;
  if (auto s = q.copySlots.Take(ctx); !s) return s;
  slotGuard slot{q.copySlots};

  const std::string folder = localDir(destination);
  if (auto s = mkdirLocal(folder); !s) return s;
  std::shared_ptr<sftp::Reader> in;
  {
    auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
    auto r = client.OpenReader(token, source);
    stop();
    if (!r) return serverError(ctx, std::move(r).error());
    in = std::move(*r);
  }
  // The source's permission bits, which the umask narrows as it does for
  // any new file: a private file stays private.
  auto temp = createLocalTemp(folder, mode != 0 ? mode : kDefaultFileMode);
  if (!temp) {
    (void)in->Close(ctx);
    return std::move(temp).error();
  }
  std::shared_ptr<platform::LocalFile> out = temp->file;
  const std::string tempPath = temp->path;
  TransferQueue::setActive(t, [in, out, ctx] {
    (void)in->Close(ctx);
    (void)out->Close();
  });
  bool committed = false;
  atExit cleanup{[&] {
    (void)out->Close();
    // The source's CLOSE is not waited for: it goes out with the session's
    // next request (one round trip less per file).
    in.reset();
    if (!committed) (void)platform::RemoveFile(tempPath);
    TransferQueue::setActive(t, nullptr);
  }};

  common::Status streamed = stream(
      ctx, q, t,
      [&](std::span<std::uint8_t> buf) -> common::Result<std::size_t> {
        auto [token, stop] = common::WithTimeout(ctx, q.stallLimit);
        auto n = in->Read(token, buf);
        stop();
        if (!n) return serverError(ctx, std::move(n).error());
        return n;
      },
      [&](std::span<const std::uint8_t> chunk) { return out->Write(chunk); }, size);
  if (!streamed) return streamed;
  // The data reaches the disk before the name does, so a crash can't leave
  // an empty or torn file under the destination's name.
  if (auto s = out->Sync(); !s) return s;
  if (auto s = out->Close(); !s) return s;
  committed = true;  // commitLocal removes the temporary file on failure
  return commitLocal(tempPath, destination, replace);
}

}  // namespace files
