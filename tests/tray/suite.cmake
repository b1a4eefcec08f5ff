# The tray application and the installed layout, driven by Python scripts on
# a scratch desktop (Xvfb, a private D-Bus bus). Debian's python3 carries the
# dbus and gi bindings the drivers need.
if(NOT TARGET zarnel_tray)
  return()
endif()

set(zarnel_tray_python /usr/bin/python3)
set(zarnel_tray_dir ${CMAKE_CURRENT_LIST_DIR})
set(zarnel_tray_skip "缺少测试所需的工具")

# Preloaded by RegistrationRaceTest: makes the indicator's bus connection
# arrive after the watcher's name, as it sometimes does under load.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZARNEL_TRAY_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(zarnel_tray_bus_delay MODULE ${zarnel_tray_dir}/bus_delay_shim.c)
target_link_libraries(zarnel_tray_bus_delay PRIVATE PkgConfig::ZARNEL_TRAY_GIO ${CMAKE_DL_LIBS})
target_compile_options(zarnel_tray_bus_delay PRIVATE ${ZARNEL_WARNINGS})
set_target_properties(zarnel_tray_bus_delay PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tray)

foreach(case StatusItemTest SecondLaunchTest MovedPageTest MovedPageSecondLaunchTest XdgOpenFallbackTest
        RegistrationRaceTest LateWatcherTest StartFailureTest WithoutDisplayTest)
  add_test(NAME tray.${case}
    COMMAND ${zarnel_tray_python} ${zarnel_tray_dir}/tray_test.py
            $<TARGET_FILE:zarnel-video-engine> ${pageAddress} ${case})
  set_tests_properties(tray.${case} PROPERTIES TIMEOUT 90 SKIP_REGULAR_EXPRESSION "${zarnel_tray_skip}")
endforeach()
set_tests_properties(tray.RegistrationRaceTest PROPERTIES
  ENVIRONMENT "ZARNEL_TRAY_BUS_DELAY_SHIM=$<TARGET_FILE:zarnel_tray_bus_delay>")
# Each of these starts the real engine on its fixed port.
set_tests_properties(tray.StatusItemTest tray.SecondLaunchTest tray.MovedPageTest tray.MovedPageSecondLaunchTest
  tray.XdgOpenFallbackTest tray.RegistrationRaceTest tray.LateWatcherTest tray.StartFailureTest PROPERTIES RESOURCE_LOCK "port8767;port8766")

# The installed layout and the Debian package, each started headless.
foreach(case CMakeInstallTest DebianPackageTest)
  add_test(NAME tray.${case}
    COMMAND ${zarnel_tray_python} ${zarnel_tray_dir}/install_test.py ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(tray.${case} PROPERTIES TIMEOUT 180 RESOURCE_LOCK port8767
    SKIP_REGULAR_EXPRESSION "${zarnel_tray_skip}")
endforeach()
