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

// The names in dir, sorted, so that a leftover temporary or backup file
// fails an equality check.
std::vector<std::string> Entries(const std::filesystem::path& dir);

}  // namespace support
