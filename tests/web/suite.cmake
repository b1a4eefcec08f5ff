# The video page in headless Chromium against the real engine. It takes the
# engine's fixed port 8767 and the page's development port 8766.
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
