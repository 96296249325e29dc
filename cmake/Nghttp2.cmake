# nghttp2, the HTTP/2 implementation, as the imported target nghttp2::nghttp2: a static
# library on both targets, at the version pinned in third_party/nghttp2.version. Natively it
# is Debian's libnghttp2-dev; for Windows, the same version cross-built from Debian's source
# package by scripts/build-mingw-deps.sh (which scripts/setup.sh runs).
file(STRINGS ${PROJECT_SOURCE_DIR}/third_party/nghttp2.version SBX_NGHTTP2_VERSION LIMIT_COUNT 1)
string(STRIP "${SBX_NGHTTP2_VERSION}" SBX_NGHTTP2_VERSION)
string(REGEX REPLACE "-[^-]*$" "" nghttp2_upstream "${SBX_NGHTTP2_VERSION}")

if(SBX_WINDOWS)
  set(SBX_NGHTTP2_MINGW_PREFIX ${PROJECT_SOURCE_DIR}/build/deps/nghttp2-mingw CACHE PATH
      "Where scripts/build-mingw-deps.sh installed nghttp2 for the Windows target")
  set(nghttp2_include ${SBX_NGHTTP2_MINGW_PREFIX}/include)
  set(nghttp2_library ${SBX_NGHTTP2_MINGW_PREFIX}/lib/libnghttp2.a)
  set(nghttp2_built "")
  if(EXISTS ${SBX_NGHTTP2_MINGW_PREFIX}/.version)
    file(STRINGS ${SBX_NGHTTP2_MINGW_PREFIX}/.version nghttp2_built LIMIT_COUNT 1)
  endif()
  if(NOT EXISTS ${nghttp2_library} OR NOT nghttp2_built STREQUAL SBX_NGHTTP2_VERSION)
    message(FATAL_ERROR "nghttp2 ${SBX_NGHTTP2_VERSION} for mingw is not in "
                        "${SBX_NGHTTP2_MINGW_PREFIX} (found '${nghttp2_built}'): run scripts/setup.sh")
  endif()
else()
  find_path(SBX_NGHTTP2_INCLUDE nghttp2/nghttp2.h REQUIRED)
  find_library(SBX_NGHTTP2_STATIC NAMES libnghttp2.a REQUIRED)
  set(nghttp2_include ${SBX_NGHTTP2_INCLUDE})
  set(nghttp2_library ${SBX_NGHTTP2_STATIC})
endif()

# The headers must be the pinned release: the native package can move under a pin that
# setup.sh has not yet applied.
file(STRINGS ${nghttp2_include}/nghttp2/nghttp2ver.h nghttp2_define
     REGEX "^#define NGHTTP2_VERSION \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" nghttp2_found "${nghttp2_define}")
if(NOT nghttp2_found STREQUAL nghttp2_upstream)
  message(FATAL_ERROR "nghttp2 ${nghttp2_found} found in ${nghttp2_include}, "
                      "${nghttp2_upstream} pinned: run scripts/setup.sh")
endif()

add_library(nghttp2::nghttp2 STATIC IMPORTED GLOBAL)
set_target_properties(nghttp2::nghttp2 PROPERTIES
  IMPORTED_LOCATION ${nghttp2_library}
  INTERFACE_INCLUDE_DIRECTORIES ${nghttp2_include}
  # Without it the Windows header declares every function as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
if(SBX_WINDOWS)
  # The library's byte-order helpers (htonl and friends) come from Winsock.
  set_property(TARGET nghttp2::nghttp2 PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
endif()
