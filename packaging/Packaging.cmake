# Debian packages of the launcher and of the operator tools (cpack -G DEB, run by
# scripts/package). Paths are relative to "/" so that one tree serves both packages:
#   verudizi-launcher  /opt/verudizi/Verudizi.exe (the launcher works in the game directory it
#                      is started from and finds the updater beside itself)
#   verudizi-tools     /usr/bin/release-tool, /usr/bin/version-server and its systemd unit

# Installing for a package must not first build every test and benchmark of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

if(TARGET Verudizi)
  install(TARGETS Verudizi RUNTIME DESTINATION opt/verudizi COMPONENT launcher)
endif()
install(TARGETS release-tool version-server RUNTIME DESTINATION usr/bin COMPONENT tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/version-server.service DESTINATION lib/systemd/system COMPONENT tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/version-server.sysusers DESTINATION usr/lib/sysusers.d
        RENAME verudizi-tools.conf COMPONENT tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/version-server.default DESTINATION etc/default RENAME version-server
        COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME verudizi)
set(CPACK_PACKAGE_VENDOR "The game's studio")
set(CPACK_PACKAGE_CONTACT "operators@example.net" CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
if(TARGET Verudizi)
  list(APPEND CPACK_COMPONENTS_ALL launcher)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The libraries the programs link are found by dpkg-shlibdeps; what they load at run time
# without linking is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME verudizi-launcher)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
    "Game launcher and self-updater (Verudizi.exe)\nChecks the game against the release on the version server and the download hosts,\nfetches and verifies what changed and starts the game's updater. Runs in a Qt window,\nor on the terminal without a display.")
# The window needs Qt's X11 platform plugin; fonts give the Chinese texts their glyphs.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-wqy-microhei | fonts-noto-cjk")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME verudizi-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Operator tools of the game launcher: release-tool and version-server\nrelease-tool publishes a game build as a release and prunes old download files;\nversion-server serves each channel's release to the launchers (systemd unit version-server.service).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/postinst;${CMAKE_BINARY_DIR}/packaging/conffiles")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tools-postinst ${CMAKE_BINARY_DIR}/packaging/postinst COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                WORLD_EXECUTE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tools-conffiles ${CMAKE_BINARY_DIR}/packaging/conffiles COPYONLY)

include(CPack)
