// A keyring collection of a test's own in the test world's gnome-keyring,
// made with a password the test knows, so that it can be locked and unlocked
// again without a prompt. The default collection stays unlocked for the other
// cases that run at the same time; the collection is deleted when the object
// goes. It talks to the Secret Service over a private D-Bus connection with
// gnome-keyring's own master-password calls, which need no window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace support {

class KeyringCollection {
 public:
  static common::Result<std::unique_ptr<KeyringCollection>> Create();
  ~KeyringCollection();
  KeyringCollection(const KeyringCollection&) = delete;
  KeyringCollection& operator=(const KeyringCollection&) = delete;

  // Adds an item as the program saves one: service "Zevrin Connect" and the
  // account. The collection must be unlocked.
  common::Status Add(std::string_view account, std::string_view secret);
  common::Status Lock();
  common::Status Unlock();

 private:
  struct Conn;
  explicit KeyringCollection(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> conn;
};

}  // namespace support
