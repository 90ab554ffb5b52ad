# The web UI inside the binary. Two roles in one file:
#
# * Included from a CMakeLists.txt, it defines zevrin_ui_assets_source(VAR):
#   a build step that installs the frontend's npm packages from the committed
#   lock file, builds the page with Vite into this build folder (so build
#   folders never race on one output) and generates a C++ source holding
#   every built file. VAR receives that source, or the placeholder page when
#   npm is missing, so a machine without Node.js still gets a working binary.
#
# * Run as a script (cmake -DDIST=... -DOUT=... -P embed_assets.cmake), it
#   writes that C++ source from a built dist folder.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DIST OR NOT OUT)
    message(FATAL_ERROR "embed_assets: DIST and OUT are required")
  endif()
  get_filename_component(DIST "${DIST}" ABSOLUTE)
  if(NOT EXISTS "${DIST}/index.html")
    message(FATAL_ERROR "embed_assets: ${DIST}/index.html is missing; build the frontend first")
  endif()
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
  set(data "")
  set(table "")
  set(i 0)
  foreach(rel IN LISTS files)
    get_filename_component(ext "${rel}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    if(ext STREQUAL ".html")
      set(type "text/html; charset=utf-8")
    elseif(ext STREQUAL ".js")
      set(type "text/javascript; charset=utf-8")
    elseif(ext STREQUAL ".css")
      set(type "text/css; charset=utf-8")
    elseif(ext STREQUAL ".svg")
      set(type "image/svg+xml")
    elseif(ext STREQUAL ".png")
      set(type "image/png")
    elseif(ext STREQUAL ".json")
      set(type "application/json")
    else()
      set(type "application/octet-stream")
    endif()
    file(READ "${DIST}/${rel}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    # Forty bytes a line keeps the generated file readable in a diff tool.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){40})" "\\1\n    " bytes "${bytes}")
    if(size EQUAL 0)
      set(bytes "0x00,")
    endif()
    string(APPEND data "// ${rel}\nconst unsigned char kFile${i}[] = {\n    ${bytes}\n};\n\n")
    string(APPEND table "    {\"/${rel}\", \"${type}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(content "// Generated at build time from the built web UI by cmake/embed_assets.cmake.
// Do not edit: change frontend/ and rebuild.
#include \"app/assets.h\"

#include <array>

namespace app {
namespace {

${data}const std::array<Asset, ${i}> kAssets{{
${table}}};

}  // namespace

std::span<const Asset> EmbeddedAssets() { return kAssets; }

const Asset* FindAsset(std::string_view path) {
  if (path.empty() || path == \"/\") path = \"/index.html\";
  for (const Asset& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace app
")
  file(WRITE "${OUT}" "${content}")
  return()
endif()

set(ZEVRIN_EMBED_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zevrin_ui_assets_source out_var placeholder)
  find_program(ZEVRIN_NPM npm)
  find_program(ZEVRIN_NODE node)
  if(NOT ZEVRIN_NPM OR NOT ZEVRIN_NODE)
    message(WARNING "npm was not found: the program embeds the placeholder page instead of the UI "
                    "(scripts/setup installs Node.js and npm)")
    set(${out_var} ${placeholder} PARENT_SCOPE)
    return()
  endif()
  set(ui ${PROJECT_SOURCE_DIR}/frontend)
  set(dist ${CMAKE_BINARY_DIR}/frontend/dist)
  set(generated ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
  set(installed ${ui}/node_modules/.package-lock.json)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/*)
  # npm ci rewrites node_modules only when the lock file changed; its own
  # record of the install is the stamp.
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${ZEVRIN_NPM} ci --no-audit --no-fund --loglevel=error
    DEPENDS ${ui}/package.json ${ui}/package-lock.json
    WORKING_DIRECTORY ${ui}
    COMMENT "Installing the frontend's npm packages"
    VERBATIM)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${ZEVRIN_NODE} ${ui}/node_modules/vite/bin/vite.js build --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DOUT=${generated} -P ${ZEVRIN_EMBED_ASSETS_SCRIPT}
    DEPENDS ${installed} ${ui_sources} ${ui}/index.html ${ui}/vite.config.js ${ZEVRIN_EMBED_ASSETS_SCRIPT}
    WORKING_DIRECTORY ${ui}
    COMMENT "Building the web UI and embedding it"
    VERBATIM)
  # The rule above belongs to this folder; the app module that compiles the
  # source lives in another, so it waits for this target instead.
  add_custom_target(zevrin_ui_assets DEPENDS ${generated})
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zevrin_ui_assets_link)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

function(_zevrin_ui_assets_link)
  if(TARGET zevrin_app)
    add_dependencies(zevrin_app zevrin_ui_assets)
  endif()
endfunction()
