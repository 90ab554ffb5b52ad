/*
 * Turns operations on one open server handle into SFTP requests submitted to the session, and puts
 * the operation and path in front of the errors its finished calls return. Requests other than
 * CLOSE carry the file's group, through which closing either ends them or lets them finish. CLOSE
 * goes without the group, which is shut just before it. The closing calls and the destructor share
 * closeOnce_, so that one of them alone releases the handle.
 */
#include "sftp/file.h"

#include <cstring>
#include <optional>

#include "common/text.h"
#include "sftp/status.h"

namespace sftp {

namespace {

common::Error fileClosed() { return common::Error("file is closed"); }

}  // namespace

std::string PathContext(std::string_view op, std::string_view path) {
  return std::string(op) + " " + common::Quote(path);
}

// The type is checked first because code has a meaning only in a STATUS reply.
common::Status StatusOf(const Reply& reply) {
  if (reply.type != fxp::Status) return MakeProtocolError("expected STATUS");
  if (reply.code == fx::Ok) return common::Ok();
  return MakeStatusError(reply.code, reply.message);
}

// group_ is made from the member session_, as the parameter has been moved from by then; this
// relies on session_ being declared before group_.
File::File(std::shared_ptr<Session> session, std::string handle, std::string path)
    : session_(std::move(session)), handle_(std::move(handle)), path_(std::move(path)), group_(session_->NewGroup()) {}

// A destructor has no token to wait with, so it leaves the CLOSE to the session instead of sending
// it here.
File::~File() {
  if (closeOnce_.Done()) return;
  session_->CloseGroup(group_, fileClosed());
  session_->CloseLater(handle_);
}

// extra allows for what the caller appends after the handle: 12 for a READ, an 8-byte offset and a
// 4-byte length.
Encoder File::withHandle(std::uint8_t type, std::size_t extra) const {
  Encoder e(type, 16 + handle_.size() + extra);
  e.String(std::string_view(handle_));
  return e;
}

common::Result<Attrs> File::Stat(const common::Token& token) { return SendStat(token).Wait(token); }

common::Status File::SetStat(const common::Token& token, const Attrs& attrs) {
  return SendSetStat(token, attrs).Wait(token);
}

common::Status File::Fsync(const common::Token& token) { return SendFsync(token).Wait(token); }

Pending<Attrs> File::SendStat(const common::Token& token) {
  return {PendingCall(session_, session_->Submit(token, withHandle(fxp::Fstat), Expect::Attrs, group_)),
          ExpectAttrs(PathContext("stat", path_))};
}

Pending<void> File::SendSetStat(const common::Token& token, const Attrs& attrs) {
  Encoder e = withHandle(fxp::Fsetstat, 32);
  EncodeAttrs(e, attrs);
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status, group_)),
          ExpectStatus(PathContext("set attributes of", path_))};
}

Pending<void> File::SendFsync(const common::Token& token) {
  if (!session_->HasExtension("fsync@openssh.com")) {
    return Pending<void>(common::Wrap(MakeStatusError(fx::OpUnsupported, "server does not offer fsync@openssh.com"),
                                      PathContext("fsync", path_)));
  }
  // An EXTENDED request carries the extension's name before the handle, so withHandle, which puts
  // the handle first, does not fit.
  Encoder e(fxp::Extended, 32 + handle_.size());
  e.String(std::string_view("fsync@openssh.com")).String(std::string_view(handle_));
  return {PendingCall(session_, session_->Submit(token, std::move(e), Expect::Status, group_)),
          ExpectStatus(PathContext("fsync", path_))};
}

common::Result<Session::CallPtr> File::SubmitRead(const common::Token& token, std::uint64_t offset,
                                                  std::uint32_t len) {
  Encoder e = withHandle(fxp::Read, 12);
  e.U64(offset).U32(len);
  return session_->Submit(token, std::move(e), Expect::Data, group_);
}

common::Result<Session::CallPtr> File::SubmitWrite(const common::Token& token, std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) {
  Encoder e = withHandle(fxp::Write, 12 + data.size());
  e.U64(offset).String(data);
  return session_->Submit(token, std::move(e), Expect::Status, group_);
}

common::Result<std::size_t> File::ReadAt(const common::Token& token, std::uint64_t offset,
                                         std::span<std::uint8_t> out) {
  // A larger buffer is filled only in part: with a ReadSize of 32768, a buffer of 100000 bytes
  // gets at most 32768, and the caller reads on from offset plus the count returned.
  auto len = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), session_->ReadSize()));
  if (len == 0) return std::size_t{0};
  auto call = SubmitRead(token, offset, len);
  if (!call) return common::Wrap(std::move(call).error(), PathContext("read", path_));
  auto r = session_->Await(token, *call);
  if (!r) return common::Wrap(std::move(r).error(), PathContext("read", path_));
  // End of file gives 0. A success status without data is made an error, since returning 0 for it
  // would look like the end of the file.
  if (r->type == fxp::Status) {
    if (r->code == fx::Eof) return std::size_t{0};
    return common::Wrap(StatusOf(*r).ok() ? MakeProtocolError("READ answered with success and no data")
                                          : MakeStatusError(r->code, r->message),
                        PathContext("read", path_));
  }
  // out is only known to hold len bytes, so a longer answer must be refused before the copy. A
  // shorter one is a valid short read.
  if (r->dataSize > len) {
    return common::Wrap(MakeProtocolError("READ of " + std::to_string(len) + " bytes answered with " +
                                          std::to_string(r->dataSize)),
                        PathContext("read", path_));
  }
  std::memcpy(out.data(), r->Data().data(), r->dataSize);
  return r->dataSize;
}

common::Status File::WriteAt(const common::Token& token, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::vector<Session::CallPtr> calls;
  std::optional<common::Error> first;
  // With a WriteSize of 32768, 70000 bytes go out as writes at 0, 32768 and 65536, the last of
  // 4464 bytes. Empty data sends nothing and succeeds.
  const std::size_t chunk = session_->WriteSize();
  for (std::size_t done = 0; done < data.size(); done += chunk) {
    auto call = SubmitWrite(token, offset + done, data.subspan(done, std::min(chunk, data.size() - done)));
    if (!call) {
      first = std::move(call).error();
      break;
    }
    calls.push_back(std::move(*call));
  }
  // Requests already sent are awaited even after a failure, so that none is left unanswered by
  // this call. The earliest error found is the one returned, and other chunks may still have been
  // written.
  for (const auto& c : calls) {
    auto r = session_->Await(token, c);
    common::Status s = r ? StatusOf(*r) : common::Status(std::move(r).error());
    if (!s && !first) first = std::move(s).error();
  }
  if (first) return common::Wrap(std::move(*first), PathContext("write", path_));
  return common::Ok();
}

common::Status File::Close(const common::Token& token) {
  return closeOnce_.Run([&]() -> common::Status {
    // Requests in flight end before the wait for CLOSE, so a thread blocked in a read or write is
    // released without waiting for the server.
    session_->CloseGroup(group_, fileClosed());
    return sendClose(token).Wait(token);
  });
}

Pending<void> File::SendClose(const common::Token& token) {
  std::optional<Pending<void>> closing;
  (void)closeOnce_.Run([&]() -> common::Status {
    // Sealing, unlike CloseGroup, lets requests already sent keep their answers. It comes before
    // the CLOSE so that no request of the file can follow it.
    session_->SealGroup(group_, fileClosed());
    closing = sendClose(token);
    return common::Ok();
  });
  // closing stays empty when an earlier close took the once-guard, and the result is then a
  // success already settled.
  if (!closing) return Pending<void>(common::Ok());
  return std::move(*closing);
}

Pending<void> File::sendClose(const common::Token& token) {
  auto call = session_->Submit(token, withHandle(fxp::Close), Expect::Status);
  // A cancelled caller (a copy being cancelled) still frees the handle:
  // the CLOSE goes out with the session's next request.
  if (!call && common::IsCancellation(call.error())) session_->CloseLater(handle_);
  return {PendingCall(session_, std::move(call)), ExpectStatus(PathContext("close", path_))};
}

common::Status File::CloseNoWait(const common::Token& token) {
  return closeOnce_.Run([&]() -> common::Status {
    session_->CloseGroup(group_, fileClosed());
    auto call = session_->Submit(token, withHandle(fxp::Close), Expect::Status);
    if (!call) {
      // A session that is gone has closed the handle with it.
      session_->CloseLater(handle_);
      return common::Wrap(std::move(call).error(), PathContext("close", path_));
    }
    // A wait on a token that has ended returns at once and abandons the
    // call: its answer is dropped when it comes.
    auto [ended, end] = common::WithCancel(common::Token());
    end();
    (void)session_->Await(ended, *call);
    // Success here means that the CLOSE was sent; a refusal by the server is not seen.
    return common::Ok();
  });
}

bool File::Closed() const { return closeOnce_.Done(); }

}  // namespace sftp
