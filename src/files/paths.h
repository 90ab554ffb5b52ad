// The text rules for every path and name that reaches the file manager:
// cleaning local and remote paths, resolving a remote path the user typed
// against the home folder, the names allowed on each side, joins that cannot
// leave their folder, the top-level name of a copy, and parents. Local paths
// follow this computer's rules (on Linux "/" separates and absolute means a
// leading "/"); remote paths always use "/" and are absolute from the
// server's root. Pure text functions: nothing here touches a file system.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/local_fs.h"

namespace files {

enum class Side { Local, Remote };

// The pseudo-folder that lists the volumes of this computer.
inline constexpr std::string_view kDrives = "drives://";
// Longest path accepted, in bytes.
inline constexpr size_t kMaxPathBytes = 4096;
// Longest single name accepted, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// A remote path made absolute and clean, or errInvalidPath.
common::Result<std::string> normalizeRemote(std::string_view text);
// A remote path that is already clean and absolute, as it is (it may end in
// white space or hold a backslash: it names a file exactly); other text
// through normalizeRemote.
common::Result<std::string> cleanRemote(std::string_view text);
// A local path cleaned lexically by this computer's rule; "" and "drives://"
// come back unchanged.
common::Result<std::string> cleanLocal(std::string_view text);
// The same by a given rule: absolute "/..." paths on POSIX systems; on
// Windows drive paths, written "C:/Users/..." (backslashes read as
// separators, the drive letter in upper case).
common::Result<std::string> cleanLocalFor(std::string_view text, platform::LocalNameRule rule);
// A remote path the user typed or sent: absolute as it is, a drive-style
// path under "/", anything else under the home folder.
common::Result<std::string> resolveRemote(std::string_view home, std::string_view text);

// A path travels to the page and back as a path argument. A path that is
// valid UTF-8, holds no control character and that the side's cleaning gives
// back unchanged is its own argument; any other (a name ending in white
// space, holding a backslash or bytes that are not UTF-8) travels in its
// exact form: kExactMark and the lower-case hex of its bytes. No path the
// page sends can begin with the mark (local paths are absolute, remote ones
// are resolved to absolute first), and the mark, unlike NUL, survives the
// page's HTML attributes.
inline constexpr std::string_view kExactMark = "\x01";
std::string toPathArg(std::string_view path, Side side);
// A path argument back as the path it names: an exact form decoded and
// checked to be clean and absolute, with no other change; any other text
// cleaned as cleanLocal does or resolved as resolveRemote does.
common::Result<std::string> localPathArg(std::string_view arg);
common::Result<std::string> remotePathArg(std::string_view home, std::string_view arg);
// The text shown for a name or path: every byte that is not part of valid
// UTF-8 becomes U+FFFD.
std::string displayText(std::string_view bytes);
// Whether a listing shows an entry of this name: every name except "", "."
// and "..", those holding "/" or NUL, and the copies' temporary names.
bool listedName(std::string_view name);

// Name rules; each refusal is errNameNotAllowed. A name may hold a backslash
// (an ordinary character on Linux and on most servers) as long as none of
// its backslash-separated parts is "." or "..", so that a server or a file
// system that splits names at backslashes still keeps it inside its folder.
common::Status baseComponent(std::string_view name);
common::Status safeRemoteComponent(std::string_view name);
// The rule for a name created on this computer.
common::Status safeLocalComponent(std::string_view name);
// The same for a given rule, so both can be tested on any platform.
common::Status safeLocalComponentFor(std::string_view name, platform::LocalNameRule rule);
// A name the user typed, trimmed: as today never with a backslash, which a
// user means as a separator.
common::Status validSingleName(std::string_view name, Side side);
common::Status validRel(std::string_view rel, Side side);

// rel joined under folder, never outside it. A clean absolute folder is
// taken as it is (it may end in white space or hold a backslash); other
// text is normalized first.
common::Result<std::string> safeRemoteJoin(std::string_view folder, std::string_view rel);
common::Result<std::string> safeLocalJoin(std::string_view folder, std::string_view rel);

// The name a copy of path gets at the top of the other side; a clean
// absolute remote path is taken as it is.
common::Result<std::string> transferBase(std::string_view path, Side side);

struct Parent {
  std::string path;
  bool canUp = false;
  bool operator==(const Parent&) const = default;
};
Parent parentLocal(std::string_view path);
Parent parentRemote(std::string_view path);

// Copies in progress write to ".zevrin-*.partial" files; no listing or walk
// shows them.
bool isHiddenTempName(std::string_view name);

// The local path separator and the join of a cleaned folder and one name.
inline constexpr char kLocalSeparator = '/';
std::string joinLocal(std::string_view folder, std::string_view name);
// The "/"-join of a remote folder and one name.
std::string joinRemote(std::string_view folder, std::string_view name);
// The "/"-parent of a clean absolute remote path ("/" for "/").
std::string remoteDir(std::string_view path);
// The parent of a clean absolute local path (itself for the root: "/", or
// a drive's "C:/").
std::string localDir(std::string_view path);
std::string localDirFor(std::string_view path, platform::LocalNameRule rule);

}  // namespace files
