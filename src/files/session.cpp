/*
 * Counts the callers that borrow a connection and tears it down once: release wakes waitIdle when
 * the count reaches zero, while close goes ahead without waiting for borrowers.
 */
#include "files/session.h"

namespace files {

Session::Session(std::string profileID_, std::shared_ptr<sshclient::Client> ssh_,
                 std::shared_ptr<sftp::Client> sftp_, std::string home_, const common::Token& parent)
    : profileID(std::move(profileID_)), ssh(std::move(ssh_)), sftp(std::move(sftp_)), home(std::move(home_)) {
  std::tie(aliveToken, stopAlive) = common::WithCancel(parent);
}

Session::~Session() { close(); }

void Session::addRef() {
  std::lock_guard<std::mutex> g(mu);
  ++refs;
}

void Session::release() {
  std::lock_guard<std::mutex> g(mu);
  if (--refs == 0) cv.notify_all();
}

void Session::waitIdle() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [this] { return refs <= 0; });
}

void Session::close() {
  common::Status s = once.Run([this]() -> common::Status {
    // Goes first, so that tasks watching the token see the end before the clients close under
    // them.
    stopAlive();
    if (sftp) (void)sftp->Close();
    if (ssh) (void)ssh->Close();
    return common::Ok();
  });
  (void)s;
}

}  // namespace files
