#include "sshkeys/generate.h"

#include <filesystem>
#include <system_error>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/lookup.h"
#include "platform/paths.h"
#include "sshclient/public_key.h"
#include "sshkeys/key_files.h"
#include "sshkeys/names.h"
#include "sshkeys/openssh_key.h"

namespace sshkeys {
namespace {

constexpr unsigned kFolderMode = 0700;

// Makes a missing key folder (owner-only) or checks an existing one, which
// is used as it is: the user's own .ssh folder is theirs to arrange.
common::Status prepareFolder(const std::string& folder) {
  auto info = platform::LookupNoFollow(folder);
  if (!info && platform::IsNotExist(info.error())) {
    if (auto s = platform::MakeDirs(folder, kFolderMode); !s) {
      return common::Wrap(std::move(s).error(), "could not create the key folder");
    }
    auto made = platform::LookupNoFollow(folder);
    if (!made) return common::Wrap(std::move(made).error(), "could not create the key folder");
    if (made->kind != platform::EntryKind::Folder) return common::Error("the key folder could not be created");
    // The umask may have narrowed or (for a permissive one) not narrowed
    // the mode; the new folder is the user's alone either way.
    if (auto s = platform::SetFolderMode(folder, kFolderMode); !s) {
      return common::Wrap(std::move(s).error(), "could not protect the private key");
    }
    return common::Ok();
  }
  if (!info) return common::Wrap(std::move(info).error(), "could not open the key folder");
  if (info->kind == platform::EntryKind::Link) return common::Error("the key folder is a link, so the key was not written");
  if (info->kind != platform::EntryKind::Folder) return common::Error("the key folder is not a directory");
  return common::Ok();
}

}  // namespace

std::string CollisionError::Text() const {
  const char* subject = "An SSH key file";
  if (PrivateExists && PublicExists) {
    subject = "Private and public key files";
  } else if (PrivateExists) {
    subject = "A private key file";
  } else if (PublicExists) {
    subject = "A public key file";
  }
  std::string text = std::string(subject) + " named " + Name + " already exists.";
  if (!SuggestedName.empty()) return text + " Choose a different name, such as " + SuggestedName + ".";
  return text + " Choose a different name.";
}

common::Result<Result> Generate(std::string_view rawFolder, std::string_view rawName, std::string_view passphrase,
                                std::string_view confirmation) {
  const std::string folder = CleanFolder(rawFolder);
  if (folder.empty()) return common::Error("the key folder is required");
  if (passphrase.find('\0') != std::string_view::npos || confirmation.find('\0') != std::string_view::npos) {
    return common::Error("the passphrase cannot include a null character");
  }
  if (passphrase != confirmation) return common::Error("the passphrases do not match");
  auto name = CleanName(rawName);
  if (!name) return std::move(name).error();
  if (auto s = prepareFolder(folder); !s) return std::move(s).error();

  Result out;
  out.Name = *name;
  out.PrivateKeyPath = JoinPath(folder, out.Name);
  out.PublicKeyPath = out.PrivateKeyPath + ".pub";
  auto privateExists = EntryExists(out.PrivateKeyPath);
  if (!privateExists) return std::move(privateExists).error();
  auto publicExists = EntryExists(out.PublicKeyPath);
  if (!publicExists) return std::move(publicExists).error();
  if (*privateExists || *publicExists) {
    CollisionError c{out.Name, "", *privateExists, *publicExists};
    if (auto suggested = SuggestName(folder, out.Name)) c.SuggestedName = *suggested;
    std::string text = c.Text();
    return common::Error::Typed(std::move(c), std::move(text));
  }

  Ed25519Key key;  // wiped when the call ends, whatever the outcome
  if (!GenerateEd25519(key)) return common::Error("could not generate an SSH key");
  sshclient::PublicKey pub{"ssh-ed25519", PublicBlob(key)};
  std::string authorized(common::TrimSpace(pub.AuthorizedForm()));
  if (authorized.empty()) return common::Error("could not encode the public key");
  out.PublicKey = authorized + " " + std::string(kKeyComment);
  out.Fingerprint = pub.Fingerprint();

  SecretBytes file(kPrivateKeyFileCapacity);
  if (auto s = EncodePrivateKeyFile(key, Protection{passphrase}, file); !s) return std::move(s).error();
  if (auto s = WriteKeyPair(folder, out.Name, file.view(), out.PublicKey); !s) return std::move(s).error();
  return out;
}

common::Result<std::string> DefaultDirectory() {
  std::string home(common::TrimSpace(platform::HomeDir()));
  if (home.empty()) return common::Error("could not find the home folder for the SSH key");
  // The key's paths go to the page as UTF-8 text; any other bytes would come
  // back as a different path.
  if (!common::ValidUTF8(home)) {
    return common::Error("the home folder's path is not valid UTF-8, so the SSH key paths could not be shown");
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return JoinPath(home, ".ssh");
}

std::string PickerStartFolder() {
  std::string home(common::TrimSpace(platform::HomeDir()));
  if (home.empty()) return "";
  // The dialog opens whatever a link points to, so here (unlike for the key
  // files) a link to a folder is as good as the folder.
  auto isFolder = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(common::PathFromUtf8(path), ec) && !ec;
  };
  if (auto ssh = DefaultDirectory(); ssh && isFolder(*ssh)) return *ssh;
  if (isFolder(home)) return home;
  return "";
}

}  // namespace sshkeys
