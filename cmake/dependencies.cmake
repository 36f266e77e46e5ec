# Every third-party library of the project is found here, and nowhere else.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.81 CONFIG REQUIRED)          # Boost::headers (Beast, Asio, JSON)
find_package(OpenSSL 3 REQUIRED)                  # OpenSSL::Crypto, OpenSSL::SSL
find_package(CURL REQUIRED)                       # CURL::Headers (libcurl is loaded at run time)
find_package(PostgreSQL REQUIRED)                 # PostgreSQL::Headers (libpq is loaded at run time)
find_package(fmt REQUIRED)                        # fmt::fmt
find_package(SQLite3 REQUIRED)                    # SQLite::SQLite3
find_package(GTest REQUIRED)                      # GTest::gtest, GTest::gmock
find_package(benchmark QUIET)                     # benchmark::benchmark

pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)         # PkgConfig::RE2 (lib/expr `matches`)
pkg_check_modules(MOZJS QUIET IMPORTED_TARGET mozjs-102)
# The package's flags are "-isystem <dir>", which a first configure files under
# include directories and a later one under compile options: every source that
# includes the engine would be compiled again after each re-run of CMake. The
# directory alone, as an imported target's, is a system directory either way.
if(MOZJS_FOUND)
  set_target_properties(PkgConfig::MOZJS PROPERTIES
    INTERFACE_COMPILE_OPTIONS ""
    INTERFACE_INCLUDE_DIRECTORIES "${MOZJS_INCLUDEDIR}/mozjs-102")
endif()
pkg_check_modules(CMARK QUIET IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(STB QUIET IMPORTED_TARGET stb)
pkg_check_modules(GUMBO QUIET IMPORTED_TARGET gumbo)

# The PostgreSQL driver loads libpq when it opens its first pool (see
# src/lib/sql/libpq.h), so only the headers are used at build time.
add_library(oxvane_libpq_headers INTERFACE)
target_include_directories(oxvane_libpq_headers SYSTEM INTERFACE ${PostgreSQL_INCLUDE_DIRS})
target_link_libraries(oxvane_libpq_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(PostgreSQL::Headers ALIAS oxvane_libpq_headers)

# Likewise libcurl, loaded by the outgoing HTTP client on its first request
# (see src/lib/httpclient/libcurl.h).
add_library(oxvane_libcurl_headers INTERFACE)
target_include_directories(oxvane_libcurl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(oxvane_libcurl_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(CURL::Headers ALIAS oxvane_libcurl_headers)

# Boost.JSON is compiled once, in src/lib/json, from its header-only sources.
add_compile_definitions(BOOST_JSON_NO_LIB BOOST_ALL_NO_LIB)
