#include "files/paths.h"

#include <optional>
#include <span>
#include <vector>

#include "common/text.h"
#include "files/errors.h"

namespace files {
namespace {

// The lexical clean of a path that starts with "/": repeated slashes
// collapse, "." elements go, ".." removes the element before it and stays
// at the root, and no trailing slash is left except on "/" itself.
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// 3 when path starts with a drive root such as "C:/", else 0.
size_t driveRootLength(std::string_view path) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return path.size() >= 3 && letter(path[0]) && path[1] == ':' && path[2] == '/' ? 3 : 0;
}

// Whether path is absolute, within the length limit and lexically clean, so
// that it names one file exactly as it is.
bool isCleanRooted(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.size() <= kMaxPathBytes && !hasNul(path) &&
         cleanRooted(path) == path;
}

// Whether one of the backslash-separated parts of name is "." or "..": a
// server or file system that splits at backslashes would leave the folder.
bool backslashPartLeaves(std::string_view name) {
  if (name.find('\\') == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('\\', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j + 1;
  }
  return false;
}

// The exact form's bytes, or nullopt when arg is not an exact form.
common::Result<std::optional<std::string>> decodeExact(std::string_view arg) {
  if (!arg.starts_with(kExactMark)) return std::optional<std::string>();
  std::string_view hex = arg.substr(kExactMark.size());
  if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxPathBytes) return errInvalidPath();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return errInvalidPath();
    raw += static_cast<char>(hi * 16 + lo);
  }
  return std::optional<std::string>(std::move(raw));
}

// Whether name holds a C0 or C1 control character or DEL. Bytes that are not
// valid UTF-8 are not characters and pass.
bool hasControl(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool reservedWindowsDevice(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return true;
  }
  return false;
}

std::string_view lastElement(std::string_view cleanPath) {
  size_t slash = cleanPath.rfind('/');
  return slash == std::string_view::npos ? cleanPath : cleanPath.substr(slash + 1);
}

}  // namespace

common::Result<std::string> normalizeRemote(std::string_view text) {
  std::string_view t = common::TrimSpace(text);
  if (hasNul(t) || t.size() > kMaxPathBytes) return errInvalidPath();
  std::string p(t);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty()) return errInvalidPath();
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string clean = cleanRooted(p);
  if (clean.empty() || clean[0] != '/') return errInvalidPath();
  return clean;
}

common::Result<std::string> cleanRemote(std::string_view text) {
  if (isCleanRooted(text)) return std::string(text);
  return normalizeRemote(text);
}

common::Result<std::string> cleanLocalFor(std::string_view text, platform::LocalNameRule rule) {
  if (text.empty() || text == kDrives) return std::string(text);
  if (hasNul(text) || text.size() > kMaxPathBytes) return errInvalidPath();
  if (rule == platform::LocalNameRule::Posix) {
    if (text[0] != kLocalSeparator) return common::Error("the local path must be absolute");
    return cleanRooted(text);
  }
  // A Windows name never holds a backslash, so every one is a separator;
  // the program writes local paths with "/", which Windows takes as well.
  std::string p(text);
  for (char& c : p) {
    if (c == '\\') c = kLocalSeparator;
  }
  if (driveRootLength(p) == 0) return common::Error("the local path must be absolute");
  if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
  return p.substr(0, 2) + cleanRooted(std::string_view(p).substr(2));
}

common::Result<std::string> cleanLocal(std::string_view text) {
  return cleanLocalFor(text, platform::NameRuleForLocalFiles());
}

common::Result<std::string> resolveRemote(std::string_view home, std::string_view text) {
  std::string_view t = common::TrimSpace(text);
  if (t.empty()) {
    if (home.empty()) return std::string("/");
    return normalizeRemote(home);
  }
  if (hasNul(t)) return errInvalidPath();
  std::string p(t);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p[0] == '/') return normalizeRemote(p);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) return normalizeRemote(p);
  std::string base = "/";
  if (!home.empty()) {
    auto h = normalizeRemote(home);
    if (!h) return std::move(h).error();
    base = std::move(*h);
  }
  return normalizeRemote(joinRemote(base, p));
}

std::string toPathArg(std::string_view path, Side side) {
  bool plain = path.empty() || (common::ValidUTF8(path) && !hasControl(path));
  if (plain && !path.empty()) {
    auto back = side == Side::Local ? cleanLocal(path) : normalizeRemote(path);
    plain = back && *back == path;
  }
  if (plain) return std::string(path);
  std::string out(kExactMark);
  out += common::Hex(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  return out;
}

common::Result<std::string> localPathArg(std::string_view arg) {
  auto exact = decodeExact(arg);
  if (!exact) return std::move(exact).error();
  if (!*exact) return cleanLocal(arg);
  const std::string& raw = **exact;
  auto clean = cleanLocal(raw);
  if (!clean || raw.empty() || *clean != raw) return errInvalidPath();
  return raw;
}

common::Result<std::string> remotePathArg(std::string_view home, std::string_view arg) {
  auto exact = decodeExact(arg);
  if (!exact) return std::move(exact).error();
  if (!*exact) return resolveRemote(home, arg);
  if (!isCleanRooted(**exact)) return errInvalidPath();
  return std::move(**exact);
}

std::string displayText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t r = 0;
    size_t n = common::DecodeRune(bytes, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

bool listedName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
  return !isHiddenTempName(name);
}

common::Status baseComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return errNameNotAllowed();
  if (name.size() > kMaxNameBytes) return errNameNotAllowed();
  if (name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos) return errNameNotAllowed();
  if (hasControl(name) || backslashPartLeaves(name)) return errNameNotAllowed();
  return common::Ok();
}

common::Status safeRemoteComponent(std::string_view name) { return baseComponent(name); }

common::Status safeLocalComponentFor(std::string_view name, platform::LocalNameRule rule) {
  if (auto s = safeRemoteComponent(name); !s) return s;
  if (rule == platform::LocalNameRule::Posix) return common::Ok();
  if (name.find_first_of("<>:\"|?*\\") != std::string_view::npos) return errNameNotAllowed();
  if (name.back() == ' ' || name.back() == '.') return errNameNotAllowed();
  if (reservedWindowsDevice(name)) return errNameNotAllowed();
  return common::Ok();
}

common::Status safeLocalComponent(std::string_view name) {
  return safeLocalComponentFor(name, platform::NameRuleForLocalFiles());
}

common::Status validSingleName(std::string_view name, Side side) {
  std::string_view t = common::TrimSpace(name);
  if (t.find('\\') != std::string_view::npos) return errNameNotAllowed();
  return side == Side::Local ? safeLocalComponent(t) : safeRemoteComponent(t);
}

common::Status validRel(std::string_view rel, Side side) {
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("/") || rel.starts_with("../")) {
    return errNameNotAllowed();
  }
  if (hasNul(rel)) return errNameNotAllowed();
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    common::Status s = side == Side::Local ? safeLocalComponent(part) : safeRemoteComponent(part);
    if (!s) return s;
    i = j + 1;
  }
  return common::Ok();
}

common::Result<std::string> safeRemoteJoin(std::string_view folder, std::string_view rel) {
  auto base = cleanRemote(folder);
  if (!base) return std::move(base).error();
  if (auto s = validRel(rel, Side::Remote); !s) return std::move(s).error();
  std::string joined = cleanRooted(joinRemote(*base, rel));
  if (*base == "/") {
    if (joined.empty() || joined[0] != '/') return errNameNotAllowed();
  } else if (joined != *base && !(joined.starts_with(*base) && joined.size() > base->size() &&
                                  joined[base->size()] == '/')) {
    return errNameNotAllowed();
  }
  return joined;
}

common::Result<std::string> safeLocalJoin(std::string_view folder, std::string_view rel) {
  auto base = cleanLocal(folder);
  if (!base || base->empty() || *base == kDrives) return errInvalidPath();
  if (auto s = validRel(rel, Side::Local); !s) return std::move(s).error();
  std::string joined = *base;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    joined = joinLocal(joined, rel.substr(i, j - i));
    // Lexically inside the folder after every step.
    auto cleaned = cleanLocal(joined);
    if (!cleaned) return errNameNotAllowed();
    const std::string& clean = *cleaned;
    bool atRoot = localDir(*base) == *base;
    bool inside = atRoot ? clean.size() > base->size() && clean.starts_with(*base)
                         : clean.size() > base->size() && clean.starts_with(*base) &&
                               clean[base->size()] == kLocalSeparator;
    if (!inside) return errNameNotAllowed();
    i = j + 1;
  }
  return joined;
}

common::Result<std::string> transferBase(std::string_view path, Side side) {
  std::string name;
  if (side == Side::Local) {
    auto clean = cleanLocal(path);
    if (!clean) return std::move(clean).error();
    if (clean->empty() || *clean == kDrives) return errInvalidPath();
    if (localDir(*clean) == *clean) {
      std::string_view v = *clean;
      while (!v.empty() && (v.front() == ':' || v.front() == '\\' || v.front() == kLocalSeparator)) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ':' || v.back() == '\\' || v.back() == kLocalSeparator)) v.remove_suffix(1);
      name = v.empty() ? std::string("root") : std::string(v);
    } else {
      name = std::string(lastElement(*clean));
    }
    if (auto s = safeRemoteComponent(name); !s) return std::move(s).error();
    return name;
  }
  auto clean = cleanRemote(path);
  if (!clean) return std::move(clean).error();
  name = *clean == "/" ? std::string("root") : std::string(lastElement(*clean));
  if (auto s = safeLocalComponent(name); !s) return std::move(s).error();
  return name;
}

Parent parentLocal(std::string_view path) {
  if (path.empty() || path == kDrives) return {std::string(kDrives), false};
  auto clean = cleanLocal(path);
  if (!clean) return {std::string(kDrives), false};
  std::string up = localDir(*clean);
  if (up == *clean) return {std::string(kDrives), true};
  return {up, true};
}

Parent parentRemote(std::string_view path) {
  auto clean = cleanRemote(path);
  if (!clean || *clean == "/") return {"/", false};
  return {remoteDir(*clean), true};
}

bool isHiddenTempName(std::string_view name) { return name.starts_with(".zevrin-") && name.ends_with(".partial"); }

std::string joinLocal(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != kLocalSeparator) out += kLocalSeparator;
  out += name;
  return out;
}

std::string joinRemote(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string remoteDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string localDirFor(std::string_view path, platform::LocalNameRule rule) {
  if (rule == platform::LocalNameRule::Posix) return remoteDir(path);
  size_t root = driveRootLength(path);
  size_t slash = path.rfind(kLocalSeparator);
  if (slash == std::string_view::npos || slash < root) return std::string(path.substr(0, root));
  return std::string(path.substr(0, slash));
}

std::string localDir(std::string_view path) { return localDirFor(path, platform::NameRuleForLocalFiles()); }

}  // namespace files
