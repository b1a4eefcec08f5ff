# Each library sees only its own headers and those of the libraries it links:
# its include root is a folder of its own in the build tree that holds a link
# to its source folder and nothing else. An include that runs against the
# layering then names a file the compiler cannot find.
#
#   zarnel_include_root(TARGET SCOPE RELATIVE_DIR)
#
# exports RELATIVE_DIR (e.g. core/net) of the source tree to TARGET's users
# (SCOPE PUBLIC) or to TARGET alone (PRIVATE).
function(zarnel_include_root target scope dir)
  string(REPLACE "/" "_" name ${dir})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
