# The build's version, the project's VERSION set once in the top-level CMakeLists.txt, and the git
# revision it was built from: taau_version (the header taau_version.h and the revision, written at
# every build so that a new commit shows without reconfiguring) for the tool and the Python
# module, and taau_add_version_resource() for the Windows VERSIONINFO of the DLL and taau.exe.
set(taau_version_dir "${PROJECT_BINARY_DIR}/generated/version")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${taau_version_dir}/taau_version.h" @ONLY)

find_package(Git QUIET)
set(taau_revision_source "${taau_version_dir}/taau_revision.cpp")
add_custom_target(taau_revision
  COMMAND ${CMAKE_COMMAND} "-DGIT=${GIT_EXECUTABLE}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DOUTPUT=${taau_revision_source}" -P "${CMAKE_CURRENT_LIST_DIR}/GitRevision.cmake"
  BYPRODUCTS "${taau_revision_source}"
  COMMENT "Reading the git revision"
  VERBATIM)
add_library(taau_version STATIC "${taau_revision_source}")
add_dependencies(taau_version taau_revision)
target_include_directories(taau_version PUBLIC "${taau_version_dir}")

# taau_add_version_resource(TARGET FILE_NAME DESCRIPTION TYPE): a VERSIONINFO resource with the
# project's version as file and product version, the file's own name and a description; TYPE is
# VFT_DLL or VFT_APP. Only names, no paths, go into it.
function(taau_add_version_resource target file_name description type)
  set(TAAU_RC_FILE_NAME "${file_name}")
  set(TAAU_RC_DESCRIPTION "${description}")
  set(TAAU_RC_FILE_TYPE "${type}")
  get_filename_component(TAAU_RC_INTERNAL_NAME "${file_name}" NAME_WLE)
  set(rc "${taau_version_dir}/${target}_version.rc")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
