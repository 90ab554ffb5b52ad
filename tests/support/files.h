// What a test reads back about files the code under test left behind: their
// permission bits and the names in a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// The permission bits (07777) of p itself: a symbolic link answers with its
// own mode, not its target's, so a file swapped for a link shows up. Fails
// the test when p does not exist.
unsigned ModeOf(const std::filesystem::path& p);

// Makes p executable for the OpenSSH tools (0755): a script they are to run.
void MakeExecutable(const std::filesystem::path& p);
// Sets the permission bits of p itself as chmod does. On Windows this is
// the mode of the Linux file behind Wine's Z: drive, which is what sshd and
// its sessions see; the program under test on Windows does not see it.
void SetMode(const std::filesystem::path& p, unsigned mode);
// Makes the account `user` own p (not a link's target) with its login
// group, as the files an sshd session of that user works on must be.
// Nothing happens when the account does not exist.
void GiveToUser(const std::filesystem::path& p, const std::string& user);

// The names in dir, sorted, so that a leftover temporary or backup file
// fails an equality check.
std::vector<std::string> Entries(const std::filesystem::path& dir);

}  // namespace support
