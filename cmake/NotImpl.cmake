# taau_generate_notimpl(OUTPUT <header> INTERFACES <I>...
#                       [NAMESPACE <ns>] [HANDLER <function>] [INCLUDES <header>...]
#                       [PREFIX <text>])
#
# Generates, at build time, a header with one class <I>NotImpl per interface I (for example
# ID3D12DeviceNotImpl) that derives from I and overrides every pure virtual method of I and its
# bases (IUnknown included). Each override calls HANDLER(interface_name, method_name) and returns
# E_NOTIMPL (HRESULT methods), nothing (void) or a zero value. Derive from it and override
# only what you implement; a test fake usually overrides AddRef/Release/QueryInterface too.
#
#   NAMESPACE  namespace of the classes (default qvx::taau::details)
#   HANDLER    a function void(const char*, const char*) declared in one of INCLUDES; by
#              default an inline function printing "<PREFIX>: I::M is not implemented" to stderr
#   PREFIX     message prefix of the default handler (default "stand-in")
#
# The interfaces are read from the platform headers the current compiler uses (preprocessing
# plugin/platform.h), so the same call works for the Linux and MinGW builds. Add the OUTPUT
# file to a target's sources (or depend on it) and put its directory on the include path:
#
#   taau_generate_notimpl(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/fake_bases.h
#                         INTERFACES ID3D12Device ID3D12GraphicsCommandList ID3D12Resource
#                         PREFIX "fake")
#   target_sources(my_fakes PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/fake_bases.h)
#   target_include_directories(my_fakes PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAAU_NOTIMPL_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/generate_notimpl.py")

# Include directories the platform headers need when preprocessed on their own.
set(TAAU_PLATFORM_HEADER_DIRS "")
if(NOT WIN32)
  find_path(TAAU_WSL_STUBS_DIR unknwn.h PATHS /usr/include/wsl/stubs NO_DEFAULT_PATH)
  find_path(TAAU_DIRECTX_DIR d3d12.h PATHS /usr/include/directx NO_DEFAULT_PATH)
  if(NOT TAAU_WSL_STUBS_DIR OR NOT TAAU_DIRECTX_DIR)
    message(FATAL_ERROR "directx-headers-dev is missing (no wsl/stubs/unknwn.h or directx/d3d12.h)")
  endif()
  list(APPEND TAAU_PLATFORM_HEADER_DIRS "${TAAU_WSL_STUBS_DIR}" "${TAAU_DIRECTX_DIR}")
endif()

function(taau_generate_notimpl)
  cmake_parse_arguments(arg "" "OUTPUT;NAMESPACE;HANDLER;PREFIX" "INTERFACES;INCLUDES" ${ARGN})
  if(NOT arg_OUTPUT OR NOT arg_INTERFACES)
    message(FATAL_ERROR "taau_generate_notimpl: OUTPUT and INTERFACES are required")
  endif()
  set(args --output "${arg_OUTPUT}" --compiler "${CMAKE_CXX_COMPILER}")
  if(MSVC)
    list(APPEND args --compiler-kind msvc)
  endif()
  foreach(dir IN LISTS TAAU_PLATFORM_HEADER_DIRS ITEMS "${PROJECT_SOURCE_DIR}")
    list(APPEND args --include-dir "${dir}")
  endforeach()
  if(arg_NAMESPACE)
    list(APPEND args --namespace "${arg_NAMESPACE}")
  endif()
  if(arg_HANDLER)
    list(APPEND args --handler "${arg_HANDLER}")
  endif()
  if(arg_PREFIX)
    list(APPEND args --prefix "${arg_PREFIX}")
  endif()
  foreach(inc IN LISTS arg_INCLUDES)
    list(APPEND args --include "${inc}")
  endforeach()
  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND Python3::Interpreter "${TAAU_NOTIMPL_SCRIPT}" ${args} ${arg_INTERFACES}
    DEPENDS "${TAAU_NOTIMPL_SCRIPT}" "${PROJECT_SOURCE_DIR}/plugin/platform.h"
    COMMENT "Generating not-implemented bases: ${arg_INTERFACES}"
    VERBATIM)
endfunction()
