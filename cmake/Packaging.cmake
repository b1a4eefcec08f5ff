# Installs the engine as a desktop program and packages it for Debian:
#
#   <prefix>/lib/zarnel-video-engine/   the executable, its tray module
#                                       (modules/), the item's icon, the
#                                       video page (web/) and links to yt-dlp
#                                       and ffmpeg (the engine looks beside its
#                                       real path for all of them)
#   <prefix>/bin/zarnel-video-engine    a link to the executable
#   <prefix>/share/man/man1/            the manual page
#   <prefix>/share/doc/zarnel-video-engine/  copyright and changelog
#   <prefix>/share/applications/        the desktop entry
#   <prefix>/share/icons/hicolor/       the icon
#   <prefix>/lib/systemd/user/          the headless service (--server)
#   <prefix>/share/zarnel-video-engine/apparmor/  the box program's
#                                       AppArmor profile (see postinst)
#   <sysconf>/xdg/autostart/            the tray at login; /etc for /usr,
#                                       <prefix>/etc otherwise
#
# The files naming the executable are written at install time, so that
# "cmake --install --prefix" and CPack (prefix /usr) get their own paths.

set(ZARNEL_INSTALL_YTDLP /usr/bin/yt-dlp CACHE STRING "Target of the installed engine's yt-dlp link")
set(ZARNEL_INSTALL_FFMPEG /usr/bin/ffmpeg CACHE STRING "Target of the installed engine's ffmpeg link")

set(zarnel_engine_dir lib/zarnel-video-engine)
install(TARGETS zarnel-video-engine zarnel-tool-box RUNTIME DESTINATION ${zarnel_engine_dir})
if(TARGET zarnel_tray)
  install(TARGETS zarnel_tray LIBRARY DESTINATION ${zarnel_engine_dir}/modules)
endif()
foreach(file ${ZARNEL_PAGE_FILES})
  get_filename_component(folder ${file} DIRECTORY)
  install(FILES web/${file} DESTINATION ${zarnel_engine_dir}/web/${folder})
endforeach()

# Debian wants the manual page and the changelog compressed, reproducibly.
set(zarnel_compressed)
foreach(source packaging/zarnel-video-engine.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_BINARY_DIR}/packaging/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND zarnel_compressed ${copy}.gz)
endforeach()
add_custom_target(zarnel_package_docs ALL DEPENDS ${zarnel_compressed})
install(FILES ${CMAKE_BINARY_DIR}/packaging/zarnel-video-engine.1.gz DESTINATION share/man/man1)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/zarnel-video-engine)
install(FILES packaging/zarnel-video-engine.svg DESTINATION ${zarnel_engine_dir}/icons)
install(FILES packaging/zarnel-video-engine.svg DESTINATION share/icons/hicolor/scalable/apps)

install(CODE "
  set(zarnel_packaging \"${PROJECT_SOURCE_DIR}/packaging\")
  set(zarnel_ytdlp \"${ZARNEL_INSTALL_YTDLP}\")
  set(zarnel_ffmpeg \"${ZARNEL_INSTALL_FFMPEG}\")
  set(zarnel_engine_dir \"${zarnel_engine_dir}\")
")
install(CODE [[
  set(zarnel_root "$ENV{DESTDIR}")
  set(zarnel_engine "${CMAKE_INSTALL_PREFIX}/${zarnel_engine_dir}/zarnel-video-engine")
  set(zarnel_tool_box "${CMAKE_INSTALL_PREFIX}/${zarnel_engine_dir}/zarnel-tool-box")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(zarnel_sysconf /etc)
  else()
    set(zarnel_sysconf "${CMAKE_INSTALL_PREFIX}/etc")
  endif()

  # Relative within one top-level folder (as Debian wants), absolute across.
  macro(zarnel_install_link target link)
    set(link_target "${target}")
    string(REGEX MATCH "^/[^/]*" target_top "${target}")
    string(REGEX MATCH "^/[^/]*" link_top "${link}")
    if(target_top STREQUAL link_top)
      get_filename_component(link_folder "${link}" DIRECTORY)
      file(RELATIVE_PATH link_target "${link_folder}" "${target}")
    endif()
    message(STATUS "Installing: ${zarnel_root}${link} -> ${link_target}")
    get_filename_component(folder "${zarnel_root}${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(REMOVE "${zarnel_root}${link}")
    file(CREATE_LINK "${link_target}" "${zarnel_root}${link}" SYMBOLIC)
  endmacro()
  macro(zarnel_install_configured template destination)
    message(STATUS "Installing: ${zarnel_root}${destination}")
    configure_file("${zarnel_packaging}/${template}" "${zarnel_root}${destination}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zarnel_root}${destination}")
  endmacro()

  zarnel_install_link("${zarnel_ytdlp}" "${CMAKE_INSTALL_PREFIX}/${zarnel_engine_dir}/yt-dlp")
  zarnel_install_link("${zarnel_ffmpeg}" "${CMAKE_INSTALL_PREFIX}/${zarnel_engine_dir}/ffmpeg")
  zarnel_install_link("${CMAKE_INSTALL_PREFIX}/${zarnel_engine_dir}/zarnel-video-engine"
    "${CMAKE_INSTALL_PREFIX}/bin/zarnel-video-engine")
  zarnel_install_configured(zarnel-video-engine.desktop.in
    "${CMAKE_INSTALL_PREFIX}/share/applications/zarnel-video-engine.desktop")
  zarnel_install_configured(zarnel-video-engine-autostart.desktop.in
    "${zarnel_sysconf}/xdg/autostart/zarnel-video-engine.desktop")
  zarnel_install_configured(zarnel-tool-box.apparmor.in
    "${CMAKE_INSTALL_PREFIX}/share/zarnel-video-engine/apparmor/zarnel-tool-box")
  zarnel_install_configured(zarnel-video-engine.service.in
    "${CMAKE_INSTALL_PREFIX}/lib/systemd/user/zarnel-video-engine.service")
]])

# cpack -G DEB in the build folder: zarnel-video-engine_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarnel-video-engine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zarnel")
set(CPACK_PACKAGE_CONTACT "Zarnel <engine@${websiteHost}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zarnel 视频本机引擎：在本机下载视频为 MP4 或 MP3")
set(CPACK_PACKAGE_DESCRIPTION "在托盘中运行（或以 --server 无界面运行）的本机视频引擎。
它在 http://127.0.0.1:8766 上提供视频下载网页，
在 127.0.0.1:8767 上提供网页使用的本机接口，
用 yt-dlp 和 FFmpeg 下载视频，保存到“下载”文件夹中的“Zarnel 视频”。")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The autostart entry lies under /etc, outside the prefix: stage through
# DESTDIR so that CMAKE_INSTALL_PREFIX is /usr while installing.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries (libcurl, zlib, GTK, Ayatana) come from dpkg-shlibdeps below.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "yt-dlp, ffmpeg, gpgv, python3, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# dpkg keeps a person's edits to the autostart entry across upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/xdg/autostart/zarnel-video-engine.desktop\n")
# The box program's AppArmor profile goes into place (and is loaded) only
# where AppArmor 4 may refuse unprivileged user namespaces.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
find_program(ZARNEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZARNEL_DPKG_SHLIBDEPS)
  # Adds the libraries the executable and the tray module link (GTK and
  # Ayatana among them), each once and with its version.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcurl4, zlib1g, libgtk-3-0, libayatana-appindicator3-1")
endif()
include(CPack)
