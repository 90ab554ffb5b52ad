/*
 * Gathers the concrete host names of an OpenSSH client configuration by reading its text line by
 * line. ConfigHostAliases sets up one Scan and gives it to scanFile, which passes Host lines to
 * addAliases and Include lines to include; include expands each pattern and calls scanFile again,
 * one level deeper. The whole recursion shares that Scan, so aliases stand in reading order and a
 * repeat is noticed across files. An error other than a missing included file ends the scan.
 */
#include "profiles/ssh_config_hosts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/file.h"

namespace profiles {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The keyword of a line and the rest after it. OpenSSH allows one "=" with
// blanks around it in place of the blanks after the keyword.
std::pair<std::string_view, std::string_view> splitKeyword(std::string_view line) {
  line = common::TrimSpace(line);
  size_t end = 0;
  while (end < line.size() && !isBlank(line[end]) && line[end] != '=') ++end;
  std::string_view key = line.substr(0, end);
  std::string_view rest = line.substr(end);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  // Only one "=" is dropped: "Host = web" gives "Host" and "web", while "Host ==web" leaves
  // "=web".
  if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  return {key, common::TrimSpace(rest)};
}

// A form such as "~bob/x" is not expanded; it stays a relative path, which include then puts under
// sshDir.
std::filesystem::path expandTilde(const std::string& word, const std::string& homeDir) {
  if (word == "~") return common::PathFromUtf8(homeDir);
  if (word.starts_with("~/")) return common::PathFromUtf8(homeDir) / common::PathFromUtf8(word.substr(2));
  return common::PathFromUtf8(word);
}

// The files a pattern names, sorted as glob(3) sorts them. Each part of the
// path with a wildcard is matched against its folder's entries; names that
// start with "." match only a pattern that does.
std::vector<std::filesystem::path> expandGlob(const std::filesystem::path& pattern) {
  std::vector<std::filesystem::path> found{pattern.root_path()};
  for (const auto& part : pattern.relative_path()) {
    const std::string want = common::Utf8FromPath(part);
    std::vector<std::filesystem::path> next;
    for (const auto& base : found) {
      if (!hasWildcard(want)) {
        // A literal part is added without checking that it exists; a path that leads nowhere fails
        // later in scanFile as missing, and include skips it.
        next.push_back(base / part);
        continue;
      }
      std::error_code ec;
      // With ec, a folder that is missing or cannot be opened gives an empty range instead of an
      // exception, so it adds no matches.
      for (const auto& entry : std::filesystem::directory_iterator(base.empty() ? "." : base, ec)) {
        const std::string name = common::Utf8FromPath(entry.path().filename());
        if (name.starts_with('.') && !want.starts_with('.')) continue;
        if (common::WildcardMatch(want, name)) next.push_back(base / entry.path().filename());
      }
    }
    std::sort(next.begin(), next.end());
    found = std::move(next);
  }
  return found;
}

struct Scan {
  std::string sshDir;
  std::string homeDir;
  std::vector<std::string> aliases;
};

// Declared ahead because include and scanFile call each other.
common::Status scanFile(Scan& scan, const std::string& path, int depth);

void addAliases(Scan& scan, std::string_view rest) {
  for (const std::string& name : ConfigWords(rest)) {
    if (name.empty() || name.front() == '!' || name.front() == '-') continue;
    if (name.find_first_of("*?") != std::string::npos) continue;
    if (std::find(scan.aliases.begin(), scan.aliases.end(), name) == scan.aliases.end()) scan.aliases.push_back(name);
  }
}

common::Status include(Scan& scan, std::string_view rest, int depth) {
  for (const std::string& word : ConfigWords(rest)) {
    std::filesystem::path pattern = expandTilde(word, scan.homeDir);
    if (pattern.is_relative()) pattern = common::PathFromUtf8(scan.sshDir) / pattern;
    for (const auto& file : expandGlob(pattern)) {
      std::error_code ec;
      if (std::filesystem::is_directory(file, ec)) continue;
      auto s = scanFile(scan, common::Utf8FromPath(file), depth + 1);
      // An included file that is missing is skipped, as OpenSSH skips it.
      if (!s && !platform::IsNotExist(s.error())) return s;
    }
  }
  return common::Ok();
}

common::Status scanFile(Scan& scan, const std::string& path, int depth) {
  // The top file has depth 0, so files down to depth 16 are read and one at depth 17 fails. This
  // is what ends a file that includes itself.
  if (depth > kMaxIncludeDepth) return common::Error("\"" + path + "\": Include nested too deeply");
  auto data = platform::ReadFile(path);
  if (!data) return std::move(data).error();
  std::string_view text = *data;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no newline; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto [key, rest] = splitKeyword(line);
    if (key.empty() || key.front() == '#') continue;
    if (common::EqualFold(key, "Host")) {
      addAliases(scan, rest);
    } else if (common::EqualFold(key, "Include")) {
      // Include is followed whatever Host or Match block it stands in, as no conditions are
      // evaluated here.
      if (auto s = include(scan, rest, depth); !s) return s;
    }
  }
  return common::Ok();
}

}  // namespace

std::vector<std::string> ConfigWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    // "#" starts a comment only where a word would begin, so "a#b" remains one word.
    if (i >= text.size() || text[i] == '#') break;
    std::string word;
    while (i < text.size() && !isBlank(text[i])) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        // A quote may open inside a word: my" host"x becomes the single word my hostx. Without a
        // closing quote the word runs to the end of the text, and i then lies one past it, which
        // ends both loops.
        size_t close = text.find(c, i + 1);
        if (close == std::string_view::npos) close = text.size();
        word.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

common::Result<std::vector<std::string>> ConfigHostAliases(const std::string& path, const std::string& sshDir,
                                                           const std::string& homeDir) {
  Scan scan{sshDir, homeDir, {}};
  if (auto s = scanFile(scan, path, 0); !s) return std::move(s).error();
  return std::move(scan.aliases);
}

}  // namespace profiles
