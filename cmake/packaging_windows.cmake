# The Windows installer: makensis turns packaging/windows/zevrin-connect.nsi
# and the built program into zevrin-connect-setup-<version>.exe in the build
# folder (the target "installer"; scripts/windows --package builds it).
find_program(ZEVRIN_MAKENSIS makensis)
if(NOT ZEVRIN_MAKENSIS)
  message(STATUS "makensis not found: no installer target (scripts/setup --windows installs nsis)")
  return()
endif()

# NSIS's version fields take four numbers; the project's version has two or
# three.
set(numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
list(LENGTH numbers n)
while(n LESS 4)
  list(APPEND numbers 0)
  math(EXPR n "${n} + 1")
endwhile()
list(JOIN numbers "." version4)

set(ZEVRIN_INSTALLER ${CMAKE_BINARY_DIR}/zevrin-connect-setup-${PROJECT_VERSION}.exe)
set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/zevrin-connect.nsi)
set(icon ${PROJECT_SOURCE_DIR}/packaging/windows/zevrin-connect.ico)
add_custom_command(
  OUTPUT ${ZEVRIN_INSTALLER}
  COMMAND ${ZEVRIN_MAKENSIS} -V2 -NOCD
          -DVERSION=${PROJECT_VERSION} -DVERSION4=${version4}
          -DEXE=$<TARGET_FILE:zevrin-connect> -DICON=${icon} -DOUTFILE=${ZEVRIN_INSTALLER}
          ${nsi}
  DEPENDS zevrin-connect ${nsi} ${icon}
  COMMENT "Making zevrin-connect-setup-${PROJECT_VERSION}.exe"
  VERBATIM)
add_custom_target(installer DEPENDS ${ZEVRIN_INSTALLER})
