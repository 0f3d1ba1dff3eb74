# Libraries linked into the binary instead of loaded from the host, so that
# the release runs on hosts whose distribution names or versions them
# differently (Debian 12 ships fmt, utf8proc and the HTTP library as shared
# libraries only, or under names other distributions do not have).

# fmt: its compiled part built here (third_party/fmt/format.cpp). Users keep
# the FMT_SHARED definition fmt::fmt gave them: on ELF it only marks fmt's
# functions with default visibility, which changes nothing in a static link,
# and it keeps every object's compile line (and so the compiler cache) as it
# was.
add_library(vorl_fmt STATIC ${CMAKE_SOURCE_DIR}/third_party/fmt/format.cpp)
target_include_directories(vorl_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(vorl_fmt INTERFACE FMT_SHARED)

# utf8proc: Debian's static archive. (Its header marks the functions with
# default visibility unless UTF8PROC_STATIC is defined; as with fmt, that
# changes nothing in a static link.)
find_library(VORL_UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS} REQUIRED)
add_library(vorl_utf8proc INTERFACE)
target_include_directories(vorl_utf8proc SYSTEM INTERFACE ${UTF8PROC_INCLUDE_DIRS})
target_link_libraries(vorl_utf8proc INTERFACE ${VORL_UTF8PROC_ARCHIVE})

# The HTTP library, from source (third_party/cpp-httplib/README.md), with TLS
# through the host's OpenSSL.
add_library(vorl_httplib STATIC ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib/httplib.cc)
target_include_directories(vorl_httplib SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib)
target_compile_definitions(vorl_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
target_compile_options(vorl_httplib PRIVATE -w)
target_link_libraries(vorl_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The C++ runtime and libgcc linked in; --as-needed drops libdl and
# libpthread, whose functions live in libc itself since glibc 2.34. What is
# left: libc.so.6, libm.so.6 (same package as libc on every glibc host), the
# dynamic loader, libssl.so.3 and libcrypto.so.3. Sanitizer and fuzzing
# builds keep the shared runtime their instrumentation expects.
string(TOLOWER "${VORL_SANITIZE}" vorl_static_sanitize)
if(vorl_static_sanitize MATCHES "^(off|no|false|0|)$" AND NOT VORL_FUZZ)
  set(VORL_STATIC_RUNTIME ON)
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed)
else()
  set(VORL_STATIC_RUNTIME OFF)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/OpenSSLLazy.cmake)
