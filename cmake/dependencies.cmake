# Every third-party library of the project is found here, and nowhere else.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.81 CONFIG REQUIRED)          # Boost::headers (Beast, Asio, JSON)
find_package(OpenSSL 3 REQUIRED)                  # OpenSSL::Crypto, OpenSSL::SSL
find_package(CURL REQUIRED)                       # CURL::libcurl
find_package(PostgreSQL REQUIRED)                 # PostgreSQL::PostgreSQL
find_package(fmt REQUIRED)                        # fmt::fmt
find_package(SQLite3 REQUIRED)                    # SQLite::SQLite3
find_package(GTest REQUIRED)                      # GTest::gtest, GTest::gmock
find_package(benchmark QUIET)                     # benchmark::benchmark

pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)         # PkgConfig::RE2 (lib/expr `matches`)
pkg_check_modules(MOZJS QUIET IMPORTED_TARGET mozjs-102)
pkg_check_modules(CMARK QUIET IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(STB QUIET IMPORTED_TARGET stb)
pkg_check_modules(GUMBO QUIET IMPORTED_TARGET gumbo)

# Boost.JSON is compiled once, in src/lib/json, from its header-only sources.
add_compile_definitions(BOOST_JSON_NO_LIB BOOST_ALL_NO_LIB)
