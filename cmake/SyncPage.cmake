# cmake -DSOURCE=<web folder> -DDESTINATION=<folder> -DFILES=<a;b> -P SyncPage.cmake
# Makes DESTINATION hold exactly FILES from SOURCE (a file removed from the
# page must not linger beside the built engine).
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE present RELATIVE ${DESTINATION} ${DESTINATION}/*)
foreach(file ${present})
  if(NOT file IN_LIST FILES)
    file(REMOVE ${DESTINATION}/${file})
  endif()
endforeach()
foreach(file ${FILES})
  get_filename_component(folder ${DESTINATION}/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${SOURCE}/${file} ${DESTINATION}/${file} ONLY_IF_DIFFERENT)
endforeach()
