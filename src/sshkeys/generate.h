// Key generation: a new Ed25519 key pair in the user's .ssh folder, under a
// checked name, never overwriting anything, the private key readable by the
// user alone. A taken name comes back as a CollisionError with a free name
// to offer instead.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sshkeys {

// A generated key pair, as the UI receives it.
struct Result {
  std::string Name;            // the name used, after trimming and defaulting
  std::string PrivateKeyPath;  // the key folder joined with Name
  std::string PublicKeyPath;   // PrivateKeyPath + ".pub"
  std::string PublicKey;       // "ssh-ed25519 BASE64 zevrin-connect", no line break
  std::string Fingerprint;     // "SHA256:" + unpadded base64
};

// Carried by the error Generate returns when a key file of the name is
// already there; the error's text is Text().
struct CollisionError {
  std::string Name;           // the cleaned name asked for
  std::string SuggestedName;  // a free name, or "" when none was found
  bool PrivateExists = false;
  bool PublicExists = false;

  std::string Text() const;
};

// Generates a key pair in folder (made with mode 0700 when missing) under
// name. An empty passphrase and confirmation give an unencrypted key; a
// passphrase encrypts it. Nothing is written when any check fails, and no
// key file is left behind when a write fails, except where the error says
// so.
common::Result<Result> Generate(std::string_view folder, std::string_view name, std::string_view passphrase,
                                std::string_view confirmation);

// The user's home folder joined with ".ssh" (on Linux the home folder is
// $HOME).
common::Result<std::string> DefaultDirectory();

// The title of the file dialog that picks a private key.
inline constexpr std::string_view kPickPrivateKeyTitle = "Select SSH private key";

// Where that dialog starts: the .ssh folder when it is a folder, else the
// home folder when it is one, else "" (the dialog's own choice).
std::string PickerStartFolder();

}  // namespace sshkeys
