# What the shipped files link or carry inside them, each with the Debian package whose copyright
# file is its notice: "NAME|PACKAGE|LINK NAMES|HEADERS", names and headers separated by commas.
# An entry is in a build's THIRD_PARTY_NOTICES.txt when one of its link names (a target, or a
# library file's name) is in the link of a shipped target, when one of its headers is in an
# include folder of one of this project's targets they link (a header-only use), or when it names
# MINGW and the build is a MinGW one (whose runtime is linked statically). A new dependency is one
# line here.
set(TAAU_NOTICES_DOC_DIR "/usr/share/doc" CACHE PATH
    "Where the notices' licence files are read, as DIR/<Debian package>/copyright")
set(TAAU_THIRD_PARTY
  "GCC runtime of MinGW-w64 (libstdc++, libgcc)|g++-mingw-w64-x86-64-posix|MINGW"
  "MinGW-w64 runtime (CRT, winpthreads)|mingw-w64-x86-64-dev|MINGW"
  "nlohmann-json|nlohmann-json3-dev|nlohmann_json::nlohmann_json|nlohmann/json.hpp"
  "stb (stb_image_write)|libstb-dev|PkgConfig::STB|stb_image_write.h"
  "OpenEXR|libopenexr-dev|OpenEXR::OpenEXR,OpenEXR::OpenEXRCore"
  "Imath|libimath-dev|OpenEXR::OpenEXR,Imath::Imath"
  "Highway|libhwy-dev|hwy::hwy,hwy::hwy_contrib,PkgConfig::HWY,libhwy.a,libhwy.so|hwy/highway.h"
  "Google Benchmark|libbenchmark-dev|benchmark::benchmark"
  "pybind11|pybind11-dev|pybind11::module,pybind11::headers,pybind11::pybind11"
  "shaderc|libshaderc-dev|libshaderc_combined.a"
  "glslang|glslang-dev|libglslang.a"
  "SPIRV-Tools|spirv-tools|libSPIRV-Tools.a"
  "DirectX-Headers (DirectX-Guids)|directx-headers-dev|libDirectX-Guids.a"
  "Vulkan loader|libvulkan-dev|Vulkan::Vulkan")

# Every link name reached from the given targets through the link libraries of this project's own
# targets, generator expressions unwrapped (into names_var), and those targets' include folders
# (into includes_var).
function(taau_link_names names_var includes_var)
  set(pending ${ARGN})
  set(seen "")
  set(names "")
  set(includes "")
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${target}")
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${property})
      foreach(dir IN LISTS dirs)
        if(dir AND NOT dir MATCHES "\\$<")
          list(APPEND includes "${dir}")
        endif()
      endforeach()
    endforeach()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      if(NOT items)
        continue()
      endif()
      # $<LINK_GROUP:RESCAN,a,b>, $<LINK_ONLY:a>, $<TARGET_NAME_IF_EXISTS:a>: the names inside.
      string(REGEX REPLACE "\\$<[A-Z_]+:(RESCAN,)?" "" items "${items}")
      string(REPLACE ">" "" items "${items}")
      string(REPLACE "," ";" items "${items}")
      foreach(item IN LISTS items)
        get_filename_component(file_name "${item}" NAME)
        list(APPEND names "${item}" "${file_name}")
        if(TARGET "${item}")
          get_target_property(imported "${item}" IMPORTED)
          if(NOT imported)
            list(APPEND pending "${item}")
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES includes)
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${includes_var} "${includes}" PARENT_SCOPE)
endfunction()

# taau_third_party_notices(OUTPUT TARGETS...): a build step that writes OUTPUT from the copyright
# files of the entries the targets link. Where one is missing (a machine without Debian's licence
# files, such as a Windows one) the build goes on without OUTPUT, and installing (so packing too)
# stops at the notices' rule, ahead of the plug-in's and taau's, naming the packages.
function(taau_third_party_notices output)
  taau_link_names(linked include_dirs ${ARGN})
  set(records "")
  set(files "")
  set(missing "")
  foreach(entry IN LISTS TAAU_THIRD_PARTY)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 package)
    list(GET fields 2 match)
    string(REPLACE "," ";" match "${match}")
    set(headers "")
    list(LENGTH fields field_count)
    if(field_count GREATER 3)
      list(GET fields 3 headers)
      string(REPLACE "," ";" headers "${headers}")
    endif()
    set(wanted OFF)
    foreach(m IN LISTS match)
      if((m STREQUAL "MINGW" AND MINGW) OR (m IN_LIST linked))
        set(wanted ON)
      endif()
    endforeach()
    foreach(header IN LISTS headers)
      foreach(dir IN LISTS include_dirs)
        if(EXISTS "${dir}/${header}")
          set(wanted ON)
        endif()
      endforeach()
    endforeach()
    if(NOT wanted)
      continue()
    endif()
    set(copyright "${TAAU_NOTICES_DOC_DIR}/${package}/copyright")
    if(NOT EXISTS "${copyright}")
      list(APPEND missing "${name} (${copyright}, from the Debian package ${package})")
      continue()
    endif()
    list(APPEND records "${name}=${package}")
    list(APPEND files "${copyright}")
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    set(why "THIRD_PARTY_NOTICES: no licence file for ${missing}")
    message(STATUS "${why}; the build goes on without ${output}, and cmake --install and cpack stop")
    install(CODE "message(FATAL_ERROR [[${why}: the notices cannot be written, so nothing is installed]])")
    add_custom_target(taau_notices)
    return()
  endif()
  list(JOIN records "|" records)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DRECORDS=${records}" "-DDOC_DIR=${TAAU_NOTICES_DOC_DIR}"
            "-DPRODUCT=${PROJECT_NAME} ${PROJECT_VERSION}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WriteNotices.cmake"
    DEPENDS ${files} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WriteNotices.cmake"
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ThirdPartyNotices.cmake"
    COMMENT "Writing THIRD_PARTY_NOTICES.txt from Debian's copyright files"
    VERBATIM)
  add_custom_target(taau_notices ALL DEPENDS "${output}")
endfunction()
