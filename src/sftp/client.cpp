/*
 * Turns file operations into requests on one shared session, and the replies into values or into
 * errors that name the operation and path. Most operations have a Send form, which encodes and
 * submits the request and returns a Pending holding the code that will interpret the reply, and a
 * blocking form that merely waits on that Pending. Folder listing instead asks the session
 * directly and handles each reply before sending the next request. Opened files are handed the
 * same session, and destroying the client closes it.
 */
#include "sftp/client.h"

#include "common/text.h"
#include "sftp/status.h"

namespace sftp {

namespace {

// A call's outcome as one error with its context in front.
common::Error inContext(common::Error err, const char* op, const std::string& path) {
  return common::Wrap(std::move(err), PathContext(op, path));
}

}  // namespace

common::Result<std::shared_ptr<Client>> Client::Open(const common::Token& token, sshclient::Client& ssh,
                                                     Options options) {
  // The SSH layer answers a subsystem request only when the server does:
  // a server that never does is given up after the stall limit.
  auto [limited, stop] = common::WithTimeout(token, options.stallLimit);
  auto channel = ssh.OpenMessageChannel(limited, "sftp");
  stop();
  if (!channel) {
    // The limited token also ends when the caller's own token does. Only an expiry while the
    // caller's token is still live is reported as a stalled server; otherwise the original error
    // goes back, so a caller's own cancellation or deadline is not blamed on the server.
    if (channel.error().Is<common::DeadlineExceededError>() && !token.Done()) {
      return common::Wrap(MakeStalledError(), "open subsystem sftp");
    }
    return std::move(channel).error();
  }
  // The session gets the caller's token, not the limited one, whose time was meant for opening the
  // channel only.
  return Start(token, NewChannelTransport(std::move(*channel)), options);
}

// Takes over the transport. A Client is built only after the session has started, so no other
// method has to deal with a half-started one.
common::Result<std::shared_ptr<Client>> Client::Start(const common::Token& token,
                                                      std::unique_ptr<Transport> transport, Options options) {
  auto session = Session::Start(token, std::move(transport), options);
  if (!session) return std::move(session).error();
  return std::shared_ptr<Client>(new Client(std::move(*session)));
}

// A destructor cannot report the outcome, so a caller who needs it calls Close first.
Client::~Client() { (void)Close(); }

const std::vector<std::pair<std::string, std::string>>& Client::Extensions() const {
  return session_->ServerVersion().extensions;
}
bool Client::HasExtension(std::string_view name) const { return session_->HasExtension(name); }
std::uint32_t Client::ReadSize() const { return session_->ReadSize(); }
std::uint32_t Client::WriteSize() const { return session_->WriteSize(); }

// Submits a request whose whole body is one path. expect names the reply that carries the answer;
// the server may send a Status in its place, so the code interpreting the reply has to cover both.
PendingCall Client::sendPath(const common::Token& token, std::uint8_t type, const std::string& path,
                             Expect expect) {
  Encoder e(type, 8 + path.size());
  e.String(path);
  return PendingCall(session_, session_->Submit(token, std::move(e), expect));
}

common::Result<std::string> Client::RealPath(const common::Token& token, const std::string& path) {
  return SendRealPath(token, path).Wait(token);
}

// The reply handler keeps its own copy of path because it may run after the caller's string is
// gone.
Pending<std::string> Client::SendRealPath(const common::Token& token, const std::string& path) {
  return {sendPath(token, fxp::Realpath, path, Expect::Name),
          [path](common::Result<Reply> r) -> common::Result<std::string> {
            if (!r) return inContext(std::move(r).error(), "resolve", path);
            // A Status is a failure here whatever its code, since success has to bring a name.
            if (r->type == fxp::Status) return inContext(MakeStatusError(r->code, r->message), "resolve", path);
            // Exactly one name is a valid answer; this check also keeps names[0] below from
            // reading an empty list.
            if (r->names.size() != 1) {
              return inContext(
                  MakeProtocolError("REALPATH answered with " + std::to_string(r->names.size()) + " names"),
                  "resolve", path);
            }
            return std::move(r->names[0].name);
          }};
}

common::Result<Attrs> Client::Stat(const common::Token& token, const std::string& path) {
  return SendStat(token, path).Wait(token);
}

common::Result<Attrs> Client::LStat(const common::Token& token, const std::string& path) {
  return SendLStat(token, path).Wait(token);
}

Pending<Attrs> Client::SendStat(const common::Token& token, const std::string& path) {
  return {sendPath(token, fxp::Stat, path, Expect::Attrs), ExpectAttrs(PathContext("stat", path))};
}

// Describes a symbolic link itself, where SendStat describes what the link points to.
Pending<Attrs> Client::SendLStat(const common::Token& token, const std::string& path) {
  return {sendPath(token, fxp::Lstat, path, Expect::Attrs), ExpectAttrs(PathContext("lstat", path))};
}

common::Status Client::SetStat(const common::Token& token, const std::string& path, const Attrs& attrs) {
  return SendSetStat(token, path, attrs).Wait(token);
}

// Only the groups set in attrs are sent, so the request asks for no change to the others. A uid
// without its gid is not sent at all.
Pending<void> Client::SendSetStat(const common::Token& token, const std::string& path, const Attrs& attrs) {
  Encoder e(fxp::Setstat, 40 + path.size());
  e.String(path);
  EncodeAttrs(e, attrs);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status)),
          ExpectStatus(PathContext("set attributes of", path))};
}

// Sends the request and waits for its handle. The handle is open on the server from then on, and
// the caller has to see that it is closed; ReadDir does so through a File.
common::Result<std::string> Client::openHandle(const common::Token& token, Encoder request, const char* op,
                                               const std::string& path) {
  auto r = session_->Request(token, std::move(request), Expect::Handle);
  if (!r) return inContext(std::move(r).error(), op, path);
  if (r->type == fxp::Status) return inContext(MakeStatusError(r->code, r->message), op, path);
  return std::move(r->handle);
}

// Asks for batches of entries until the server answers Eof. Any failure discards the names
// gathered so far, so a caller gets the complete listing or an error; names left out for their
// length are counted in skipped.
common::Result<std::vector<Name>> Client::ReadDir(const common::Token& token, const std::string& path,
                                                  std::size_t* skipped) {
  if (skipped != nullptr) *skipped = 0;
  Encoder open(fxp::Opendir, 8 + path.size());
  open.String(path);
  auto handle = openHandle(token, std::move(open), "list", path);
  if (!handle) return std::move(handle).error();
  // Closing through a File gives the listing the same once-only close,
  // including the cancelled case, as any open file.
  File dir(session_, *handle, path);
  const Options& o = session_->options();
  std::vector<Name> names;
  std::size_t emptyInRow = 0, bytes = 0;
  for (;;) {
    Encoder e(fxp::Readdir, 16);
    // The handle is needed for every round, which is why the File above was given it without a
    // move.
    e.String(std::string_view(*handle));
    auto r = session_->Request(token, std::move(e), Expect::Name);
    if (!r) return inContext(std::move(r).error(), "list", path);
    if (r->type == fxp::Status) {
      // Eof is the normal end of a listing; every other status fails it.
      if (r->code == fx::Eof) break;
      return inContext(MakeStatusError(r->code, r->message), "list", path);
    }
    if (r->names.empty()) {
      // Stops a server that would keep the loop going forever without sending anything. With a
      // limit of 3, the fourth empty reply in a row fails; a reply with entries restarts the
      // count.
      if (++emptyInRow > o.maxEmptyReads) {
        return inContext(MakeProtocolError("READDIR keeps answering with no entries"), "list", path);
      }
      continue;
    }
    emptyInRow = 0;
    // Compares with the room left instead of adding first, so the sum cannot wrap; bytes never
    // passes the limit, so the subtraction cannot either. With a limit of 1000 and 900 used, a
    // reply of 100 is accepted and one of 101 refused.
    if (r->size > o.maxListBytes - bytes) {
      return inContext(common::Error("folder listing exceeds the " + std::to_string(o.maxListBytes) + "-byte limit"),
                       "list", path);
    }
    bytes += r->size;
    // Counts the whole batch before overlong names are dropped. With a limit of 10 and 8 names
    // held, a batch of 3 is refused even if one of them would have been skipped.
    if (r->names.size() > o.maxListEntries - names.size()) {
      return inContext(common::Error("folder has more than " + std::to_string(o.maxListEntries) + " entries"), "list",
                       path);
    }
    for (auto& n : r->names) {
      if (n.name.size() > o.maxNameLength) {
        if (skipped != nullptr) ++*skipped;
        continue;
      }
      names.push_back(std::move(n));
    }
  }
  // Closed explicitly so that a failure can be reported; it fails the listing even though all
  // names have arrived.
  if (auto s = dir.Close(token); !s) return std::move(s).error();
  return names;
}

common::Result<std::unique_ptr<File>> Client::OpenFile(const common::Token& token, const std::string& path,
                                                       OpenFlags flags, const Attrs& attrs) {
  return SendOpen(token, path, flags, attrs).Wait(token);
}

// The handler holds the session as well as the path, because the File it creates from the returned
// handle needs both.
Pending<std::unique_ptr<File>> Client::SendOpen(const common::Token& token, const std::string& path, OpenFlags flags,
                                                const Attrs& attrs) {
  Encoder e(fxp::Open, 48 + path.size());
  e.String(path).U32(static_cast<std::uint32_t>(flags));
  EncodeAttrs(e, attrs);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Handle)),
          [session = session_, path](common::Result<Reply> r) -> common::Result<std::unique_ptr<File>> {
            if (!r) return inContext(std::move(r).error(), "open", path);
            if (r->type == fxp::Status) return inContext(MakeStatusError(r->code, r->message), "open", path);
            return std::make_unique<File>(session, std::move(r->handle), path);
          }};
}

common::Result<std::unique_ptr<Reader>> Client::OpenReader(const common::Token& token, const std::string& path,
                                                           std::uint64_t sizeHint) {
  auto f = OpenFile(token, path, OpenFlags::Read);
  if (!f) return std::move(f).error();
  return std::make_unique<Reader>(std::move(*f), 0, sizeHint);
}

common::Result<std::unique_ptr<Writer>> Client::OpenWriter(const common::Token& token, const std::string& path,
                                                           OpenFlags flags, const Attrs& attrs) {
  // Write is always added, so callers pass only the extra flags, such as those for creating or
  // truncating.
  auto f = OpenFile(token, path, flags | OpenFlags::Write, attrs);
  if (!f) return std::move(f).error();
  return std::make_unique<Writer>(std::move(*f));
}

common::Status Client::Mkdir(const common::Token& token, const std::string& path, const Attrs& attrs) {
  return SendMkdir(token, path, attrs).Wait(token);
}

Pending<void> Client::SendMkdir(const common::Token& token, const std::string& path, const Attrs& attrs) {
  Encoder e(fxp::Mkdir, 40 + path.size());
  e.String(path);
  EncodeAttrs(e, attrs);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status)),
          ExpectStatus(PathContext("make folder", path))};
}

common::Status Client::Remove(const common::Token& token, const std::string& path) {
  return SendRemove(token, path).Wait(token);
}

common::Status Client::Rmdir(const common::Token& token, const std::string& path) {
  return SendRmdir(token, path).Wait(token);
}

// For files and links; a folder needs SendRmdir, which is a separate request in the protocol.
Pending<void> Client::SendRemove(const common::Token& token, const std::string& path) {
  return {sendPath(token, fxp::Remove, path, Expect::Status), ExpectStatus(PathContext("remove", path))};
}

Pending<void> Client::SendRmdir(const common::Token& token, const std::string& path) {
  return {sendPath(token, fxp::Rmdir, path, Expect::Status), ExpectStatus(PathContext("remove folder", path))};
}

common::Status Client::Rename(const common::Token& token, const std::string& from, const std::string& to) {
  return SendRename(token, from, to).Wait(token);
}

common::Status Client::PosixRename(const common::Token& token, const std::string& from, const std::string& to) {
  return SendPosixRename(token, from, to).Wait(token);
}

// In SFTP version 3 a plain rename is meant to fail when the target exists. SendPosixRename is the
// one that replaces it.
Pending<void> Client::SendRename(const common::Token& token, const std::string& from, const std::string& to) {
  Encoder e(fxp::Rename, 16 + from.size() + to.size());
  e.String(from).String(to);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status)),
          ExpectStatus("rename " + common::Quote(from) + " to " + common::Quote(to))};
}

Pending<void> Client::SendPosixRename(const common::Token& token, const std::string& from, const std::string& to) {
  std::string ctx = "rename " + common::Quote(from) + " to " + common::Quote(to);
  // Without the extension nothing is sent. The returned Pending already holds an
  // unsupported-operation status error, so callers learn of it from Wait, in the same way as a
  // refusal by the server.
  if (!session_->HasExtension("posix-rename@openssh.com")) {
    return Pending<void>(
        common::Wrap(MakeStatusError(fx::OpUnsupported, "server does not offer posix-rename@openssh.com"), ctx));
  }
  Encoder e(fxp::Extended, 48 + from.size() + to.size());
  // An extended request starts with the extension's name, followed by that extension's own fields,
  // here the old and the new path.
  e.String(std::string_view("posix-rename@openssh.com")).String(from).String(to);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status)), ExpectStatus(std::move(ctx))};
}

// The destructor calls this too, so after an explicit Close the session is asked to close a second
// time and has to accept that.
common::Status Client::Close() { return session_->Close(); }

bool Client::Closed() const { return session_->Closed(); }

std::optional<common::Error> Client::WaitFailed(const common::Token& token) { return session_->WaitFailed(token); }

}  // namespace sftp
