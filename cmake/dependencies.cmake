# Libraries, under the same target names on every OS: zevrin::libssh,
# zevrin::botan, zevrin::httplib, OpenSSL::Crypto, nlohmann_json and GTest.
# On Linux they come from Debian's packages (scripts/setup installs them); a
# Windows build takes them from the prefix scripts/windows-deps builds.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies_linux.cmake)
endif()
