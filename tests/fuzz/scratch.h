// Helpers of the fuzz targets: a broken promise of the code under test, and
// a private folder for the targets whose parser reads a file by name: made
// once per process under TMPDIR (run_fuzz.sh points that into the build
// tree) and removed when the process ends normally.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// A broken promise of the code under test: the fuzzer reports the input.
inline void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// The string is never destroyed, so the exit handler that removes the
// folder can still read its name after static destructors have run.
inline const std::string& ScratchDir() {
  static const std::string& dir = *[] {
    const char* base = std::getenv("TMPDIR");
    auto* made = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zevrin-fuzz-XXXXXX");
    if (mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return made;
  }();
  return dir;
}

// Replaces the file name in the scratch folder with data. The old file is
// removed first: ext4 flushes a file that is truncated and written again when
// it is closed, which would slow every run of a target to the disk's pace.
inline std::string WriteScratch(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::string path = ScratchDir() + "/" + name;
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::abort();
  return path;
}

}  // namespace fuzz
