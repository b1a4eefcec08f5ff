# The video page in headless Chromium, served by the real engine itself. It
# takes the engine's fixed ports: 8767 for the API, 8766 for the page.
find_program(ZARNEL_NODE node)
if(ZARNEL_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME web.browser
           COMMAND ${PROJECT_SOURCE_DIR}/web/tests/run.sh $<TARGET_FILE:zarnel-video-engine>)
  set_tests_properties(web.browser PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK "port8767;port8766"
    LABELS browser)
else()
  message(STATUS "Browser tests skipped: node or /usr/bin/chromium missing")
endif()
