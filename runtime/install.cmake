# What `cmake --install` lays out: the runtime's programs beside the plug-in
# bundle they load (they find it next to their own executable),
#   <prefix>/libexec/kestro-desktop-drive/{fileproviderd,fileproviderctl}
#   <prefix>/libexec/kestro-desktop-drive/KestroDesktopDriveFileProvider.appex/...
# links to them in <prefix>/bin, and fileproviderd's systemd user unit in
# <prefix>/lib/systemd/user (a folder systemd searches for /usr and /usr/local).
# Included from the top-level CMakeLists once every target is defined.
set(KESTRO_INSTALL_RUNTIME_DIR "libexec/kestro-desktop-drive")
set(kestro_installed_programs fileproviderctl)
if(TARGET fileproviderd)
  list(APPEND kestro_installed_programs fileproviderd)
endif()
install(TARGETS ${kestro_installed_programs} RUNTIME DESTINATION ${KESTRO_INSTALL_RUNTIME_DIR})
if(TARGET KestroDesktopDriveFileProvider)
  install(DIRECTORY "${CMAKE_BINARY_DIR}/bin/KestroDesktopDriveFileProvider.appex"
          DESTINATION ${KESTRO_INSTALL_RUNTIME_DIR} USE_SOURCE_PERMISSIONS)
endif()
foreach(program ${kestro_installed_programs})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${KESTRO_INSTALL_RUNTIME_DIR}/${program}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
endforeach()
# The unit names the daemon by the prefix given at install time (which may
# differ from the configured one: cmake --install --prefix).
if(TARGET fileproviderd)
  install(CODE "
    file(READ \"${CMAKE_CURRENT_LIST_DIR}/daemon/fileproviderd.service.in\" unit)
    string(REPLACE \"@KESTRO_FILEPROVIDERD_PATH@\" \"\${CMAKE_INSTALL_PREFIX}/${KESTRO_INSTALL_RUNTIME_DIR}/fileproviderd\" unit \"\${unit}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/fileproviderd.service\" \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/fileproviderd.service\")")
endif()
