# The files of the video page in web/, as the engine serves them (the same
# extensions PageFiles reads): copied beside the built engine and installed
# beside the installed one, each in a "web" folder. The browser tests and
# their tooling stay out.
file(GLOB_RECURSE ZARNEL_PAGE_FILES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/web
  ${PROJECT_SOURCE_DIR}/web/*.html ${PROJECT_SOURCE_DIR}/web/*.css ${PROJECT_SOURCE_DIR}/web/*.js
  ${PROJECT_SOURCE_DIR}/web/*.mjs ${PROJECT_SOURCE_DIR}/web/*.svg ${PROJECT_SOURCE_DIR}/web/*.png
  ${PROJECT_SOURCE_DIR}/web/*.ico ${PROJECT_SOURCE_DIR}/web/*.webp ${PROJECT_SOURCE_DIR}/web/*.woff2
  ${PROJECT_SOURCE_DIR}/web/*.txt ${PROJECT_SOURCE_DIR}/web/*.webmanifest)
list(FILTER ZARNEL_PAGE_FILES EXCLUDE REGEX "^(tests|node_modules)/|(^|/)\\.")
