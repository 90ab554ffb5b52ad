# The static libraries scripts/windows-deps builds from Debian's source
# packages into ZEVRIN_WINDOWS_DEPS, and the Windows libraries they need.
if(NOT ZEVRIN_WINDOWS_DEPS OR NOT EXISTS ${ZEVRIN_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "ZEVRIN_WINDOWS_DEPS must name a prefix made by scripts/windows-deps")
endif()
set(deps ${ZEVRIN_WINDOWS_DEPS})

# Everything links statically, so the .exe imports only system DLLs.
set(OPENSSL_ROOT_DIR ${deps})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32 bcrypt)

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${deps}/include)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# libssh's header marks its functions dllimport unless told the library is
# static.
add_library(zevrin_libssh STATIC IMPORTED)
set_target_properties(zevrin_libssh PROPERTIES IMPORTED_LOCATION ${deps}/lib/libssh.a)
target_include_directories(zevrin_libssh SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(zevrin_libssh INTERFACE LIBSSH_STATIC=1)
target_link_libraries(zevrin_libssh INTERFACE OpenSSL::Crypto ws2_32 iphlpapi)
add_library(zevrin::libssh ALIAS zevrin_libssh)

add_library(zevrin_botan STATIC IMPORTED)
set_target_properties(zevrin_botan PROPERTIES IMPORTED_LOCATION ${deps}/lib/libbotan-2.a)
target_include_directories(zevrin_botan SYSTEM INTERFACE ${deps}/include/botan-2)
target_link_libraries(zevrin_botan INTERFACE bcrypt advapi32)
add_library(zevrin::botan ALIAS zevrin_botan)

add_library(zevrin_httplib INTERFACE)
target_include_directories(zevrin_httplib SYSTEM INTERFACE ${deps}/include)
target_link_libraries(zevrin_httplib INTERFACE ws2_32 crypt32)
add_library(zevrin::httplib ALIAS zevrin_httplib)

add_library(zevrin_os_services INTERFACE)
target_link_libraries(zevrin_os_services INTERFACE ws2_32 iphlpapi bcrypt advapi32 shell32 ole32 userenv)
add_library(zevrin::os_services ALIAS zevrin_os_services)
add_library(zevrin_secret_store INTERFACE)
target_link_libraries(zevrin_secret_store INTERFACE advapi32)
add_library(zevrin::secret_store ALIAS zevrin_secret_store)

if(ZEVRIN_TESTS)
  set(GTest_DIR ${deps}/lib/cmake/GTest)
  find_package(GTest REQUIRED CONFIG)
endif()

# Windows 10 is the oldest system the program supports; the static runtime
# keeps libstdc++ and winpthreads out of the list of DLLs to ship.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
add_link_options(-static -static-libgcc -static-libstdc++)
