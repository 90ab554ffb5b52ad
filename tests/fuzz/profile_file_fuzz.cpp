// libFuzzer target for the profile file, which the user may edit by hand:
// the input is the file's bytes, decoded directly and opened through the
// store. Whatever the bytes, opening must leave the file as it was; a file
// that decodes must encode to a file that decodes to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/file.h"
#include "profiles/profile_json.h"
#include "profiles/store.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = profiles::DecodeFile(bytes);
  if (list) {
    for (const profiles::Profile& p : *list) (void)profiles::Validate(p);
    std::string encoded = profiles::EncodeFile(*list);
    fuzz::Require(common::ValidUTF8(encoded));
    fuzz::Require(encoded.find_first_of("<>&") == std::string::npos);
    auto back = profiles::DecodeFile(encoded);
    fuzz::Require(back && *back == *list);
    fuzz::Require(profiles::EncodeFile(*back) == encoded);
  }

  std::string path = fuzz::WriteScratch("profiles.json", data, size);
  auto store = profiles::Store::Open(path);
  if (store) {
    std::vector<profiles::Profile> listed = (*store)->List();
    if (list) fuzz::Require(listed.size() == list->size() || common::TrimSpace(bytes).empty());
  } else {
    fuzz::Require(!store.error().Message().empty());
  }
  auto after = platform::ReadFile(path);
  fuzz::Require(after && *after == bytes);
  return 0;
}
