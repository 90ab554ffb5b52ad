# zevrin_windows_resources(TARGET) compiles the version resource and the
# program's icon (packaging/windows) into TARGET with windres.
enable_language(RC)

function(zevrin_windows_resources target)
  # A version resource has four 16-bit numbers; the project's version has
  # two or three.
  set(numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  list(LENGTH numbers n)
  while(n LESS 4)
    list(APPEND numbers 0)
    math(EXPR n "${n} + 1")
  endwhile()
  list(JOIN numbers "," ZEVRIN_RC_VERSION)
  set(ZEVRIN_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/zevrin-connect.ico)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/zevrin-connect.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/zevrin-connect.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/zevrin-connect.rc)
endfunction()
