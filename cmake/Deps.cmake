# Third-party libraries as imported targets named dep::<name>, the same names on both targets.
#
# native:  Debian's own -dev packages.
# windows: static builds from Debian's source packages, made by cmake/deps/windows.sh into ORV_DEPS_PREFIX
#          (outside the checkout); header-only libraries come from a folder there that links to the host's headers.
#
# ORV_LWIP_SOURCE is lwIP's source tree (Debian's source package, unpacked by ./dev into the cache), for both targets:
# lwIP is built by the project itself, with its own lwipopts.h.

set(ORV_LWIP_SOURCE "" CACHE PATH "lwIP's source tree, which the project builds with its own options")

function(_orv_imported name)
  cmake_parse_arguments(I "" "" "LIBS;INCLUDES;DEFINES;LINK" ${ARGN})
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  if(I_INCLUDES)
    set_target_properties(dep::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${I_INCLUDES}")
  endif()
  if(I_DEFINES)
    set_target_properties(dep::${name} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}")
  endif()
  set_target_properties(dep::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${I_LIBS};${I_LINK}")
endfunction()

if(ORV_TARGET STREQUAL "windows")
  if(NOT ORV_DEPS_PREFIX)
    message(FATAL_ERROR "ORV_DEPS_PREFIX is not set: run ./dev build windows, which makes the libraries first")
  endif()
  set(_inc ${ORV_DEPS_PREFIX}/include)
  set(_lib ${ORV_DEPS_PREFIX}/lib)
  _orv_imported(headers INCLUDES ${_inc})
  # OpenSSL: sockets, the system's random generator (bcrypt) and certificate stores (crypt32).
  _orv_imported(crypto LIBS ${_lib}/libcrypto.a LINK dep::headers ws2_32 crypt32 bcrypt user32 advapi32 gdi32)
  _orv_imported(ssl LIBS ${_lib}/libssl.a LINK dep::crypto)
  _orv_imported(nghttp2 LIBS ${_lib}/libnghttp2.a DEFINES NGHTTP2_STATICLIB LINK dep::headers)
  _orv_imported(re2 LIBS ${_lib}/libre2.a LINK dep::headers)
  _orv_imported(utf8proc LIBS ${_lib}/libutf8proc.a DEFINES UTF8PROC_STATIC LINK dep::headers)
  _orv_imported(brotli LIBS ${_lib}/libbrotlienc.a ${_lib}/libbrotlidec.a ${_lib}/libbrotlicommon.a LINK dep::headers)
  _orv_imported(zlib LIBS ${_lib}/libz.a LINK dep::headers)
  _orv_imported(gtest LIBS ${_lib}/libgmock.a ${_lib}/libgtest.a LINK dep::headers)
  _orv_imported(boost DEFINES BOOST_ALL_NO_LIB LINK dep::headers ws2_32 mswsock)
  _orv_imported(fmt LINK dep::headers)
  _orv_imported(expected LINK dep::headers)
  _orv_imported(stb LINK dep::headers)
else()
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  find_package(GTest REQUIRED)
  find_path(_boost_inc boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH REQUIRED)

  _orv_imported(crypto LINK OpenSSL::Crypto)
  _orv_imported(ssl LINK OpenSSL::SSL)
  _orv_imported(nghttp2 LINK PkgConfig::NGHTTP2)
  _orv_imported(re2 LINK PkgConfig::RE2)
  _orv_imported(utf8proc LINK PkgConfig::UTF8PROC)
  _orv_imported(brotli LINK PkgConfig::BROTLI)
  _orv_imported(zlib LINK PkgConfig::ZLIB)
  _orv_imported(gtest LINK GTest::gmock GTest::gtest)
  _orv_imported(boost LINK Threads::Threads)
  _orv_imported(fmt)
  _orv_imported(expected)
  _orv_imported(stb)
endif()
