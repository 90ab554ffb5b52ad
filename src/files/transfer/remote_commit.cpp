// The commit of an upload: the finished temporary file takes the
// destination's name on the server. Once it starts it runs to its end on
// tokens of its own, which the transfer's Cancel does not reach: a commit cut
// short between its renames would leave the user's old file moved away. Each
// request is bounded, so a server that stops answering still ends it.
//
// Servers without posix-rename can't replace a file in one step, so the old
// file is first renamed aside, under a name that is visibly its own and not
// of the temporary pattern: should the session be lost before it is put back
// or removed, the user still sees it and no clean-up of temporary files
// takes it. After any failure past that first rename the commit looks at
// what the server did (a reply may be lost while the request took effect)
// and puts the old file back unless the new one is in place.
#include "common/text.h"
#include "files/errors.h"
#include "files/paths.h"
#include "files/transfer/queue.h"
#include "files/transfer/safe_copy.h"
#include "platform/random.h"
#include "sftp/status.h"

namespace files::transfer {
namespace {

// How long one request of a commit may go unanswered. Every step gets the
// whole bound, so a step that timed out leaves the next one, which may put
// the old file back, its full time.
constexpr std::chrono::milliseconds kCommitStepLimit{30000};

// One request of the commit on its own bounded token; a passed deadline
// becomes kServerSilent.
template <class F>
auto step(F call) {
  auto [token, stop] = common::WithTimeout(common::Token(), kCommitStepLimit);
  auto r = call(token);
  stop();
  if (!r) return decltype(r)(serverError(common::Token(), std::move(r).error()));
  return r;
}

enum class Presence { Present, Absent, Unknown };

Presence presence(sftp::Client& client, const std::string& path) {
  auto a = step([&](const common::Token& tok) { return client.LStat(tok, path); });
  if (a) return Presence::Present;
  return isNotFound(a.error()) ? Presence::Absent : Presence::Unknown;
}

// Whether a rename whose answer was an error took effect all the same: an
// answer from the server is its word; a lost one (a stall, a session gone)
// leaves it to what is there now.
bool renamed(sftp::Client& client, const common::Error& err, const std::string& from, const std::string& to) {
  if (err.Find<sftp::StatusError>() != nullptr) return false;
  return presence(client, from) == Presence::Absent && presence(client, to) == Presence::Present;
}

void removeQuietly(sftp::Client& client, const std::string& path) {
  (void)step([&](const common::Token& tok) { return client.Remove(tok, path); });
}

// "report.txt.zevrin-0123456789abcdef.old" beside "report.txt"; a name too
// long for that gets ".zevrin-0123456789abcdef.old".
common::Result<std::string> asideName(std::string_view base) {
  auto hex = platform::RandomHex(8);
  if (!hex) return std::move(hex).error();
  const std::string suffix = ".zevrin-" + *hex + ".old";
  if (base.size() + suffix.size() > kMaxNameBytes) return suffix;
  return std::string(base) + suffix;
}

common::Error keptAside(const std::string& name) {
  return common::Error("the old file could not be put back; it is kept as " + common::Quote(name));
}

// The move-aside replace; the temporary file is removed on every failure.
common::Status replaceByMovingAside(sftp::Client& client, const std::string& temporary,
                                    const std::string& destination) {
  auto fail = [&](common::Error err) -> common::Status {
    removeQuietly(client, temporary);
    return err;
  };
  const std::string folder = remoteDir(destination);
  auto aside = asideName(std::string_view(destination).substr(folder.size() == 1 ? 1 : folder.size() + 1));
  if (!aside) return fail(std::move(aside).error());
  auto asidePath = safeRemoteJoin(folder, *aside);
  if (!asidePath) return fail(std::move(asidePath).error());

  if (auto s = step([&](const common::Token& tok) { return client.Rename(tok, destination, *asidePath); }); !s) {
    if (!renamed(client, s.error(), destination, *asidePath)) return fail(std::move(s).error());
  }
  // From here the old file is away from its name: every way out puts it
  // back or has the new file in its place.
  if (auto s = step([&](const common::Token& tok) { return client.Rename(tok, temporary, destination); }); !s) {
    if (!renamed(client, s.error(), temporary, destination)) {
      auto back = step([&](const common::Token& tok) { return client.Rename(tok, *asidePath, destination); });
      if (!back && !renamed(client, back.error(), *asidePath, destination)) return fail(keptAside(*aside));
      return fail(std::move(s).error());
    }
  }
  // The new file is in place. An old file that can't be removed stays
  // beside it under its visible name rather than failing a copy that
  // arrived.
  removeQuietly(client, *asidePath);
  return common::Ok();
}

}  // namespace

common::Status commitRemote(sftp::Client& client, const std::string& temporary, const std::string& destination,
                            Replace replace) {
  auto fail = [&](common::Error err) -> common::Status {
    removeQuietly(client, temporary);
    return err;
  };
  // Version 3's RENAME refuses an existing target, so a file that showed up
  // meanwhile is not overwritten; what is there is looked at only when the
  // rename fails.
  auto renameNew = [&]() -> common::Status {
    auto s = step([&](const common::Token& tok) { return client.Rename(tok, temporary, destination); });
    if (s || renamed(client, s.error(), temporary, destination)) return common::Ok();
    if (presence(client, destination) == Presence::Present) return fail(errExists());
    return fail(std::move(s).error());
  };
  if (replace == Replace::Refused) return renameNew();

  auto info = step([&](const common::Token& tok) { return client.LStat(tok, destination); });
  if (!info) {
    // Gone since the user chose to replace it: nothing is overwritten.
    if (isNotFound(info.error())) return renameNew();
    return fail(std::move(info).error());
  }
  if (info->IsLink()) return fail(errSymlink());
  if (info->IsDir()) return fail(common::Error("destination is a folder"));

  if (client.HasExtension("posix-rename@openssh.com")) {
    auto s = step([&](const common::Token& tok) { return client.PosixRename(tok, temporary, destination); });
    if (s || renamed(client, s.error(), temporary, destination)) return common::Ok();
    const auto* st = s.error().Find<sftp::StatusError>();
    if (st == nullptr || st->code != sftp::fx::OpUnsupported) return fail(std::move(s).error());
  }
  return replaceByMovingAside(client, temporary, destination);
}

}  // namespace files::transfer
