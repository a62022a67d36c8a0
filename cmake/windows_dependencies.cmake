# Libraries for the Windows build, under the same target names as on Linux so that the rest of
# the project links them alike. Boost.JSON and Boost.URL are compiled here from their src.hpp;
# Boost.System, Asio and Beast are header-only; cpp-httplib is its single header.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(GTest REQUIRED)

find_path(QRCODEGEN_INCLUDE_DIR qrcodegen.hpp PATH_SUFFIXES qrcodegen REQUIRED)
find_library(QRCODEGEN_LIBRARY qrcodegencpp REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)

# Windows libraries that Asio and OpenSSL use.
set(OSKELO_WINDOWS_SOCKET_LIBS ws2_32 mswsock crypt32 bcrypt)

add_library(oskelo_boost_compiled STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_json_url.cpp)
target_compile_definitions(oskelo_boost_compiled PRIVATE ${OSKELO_WINDOWS_DEFINITIONS})
target_link_libraries(oskelo_boost_compiled PUBLIC Boost::headers)
target_compile_definitions(oskelo_boost_compiled PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

add_library(Boost::json INTERFACE IMPORTED)
target_link_libraries(Boost::json INTERFACE oskelo_boost_compiled)
add_library(Boost::url INTERFACE IMPORTED)
target_link_libraries(Boost::url INTERFACE oskelo_boost_compiled)
add_library(Boost::system INTERFACE IMPORTED)
target_link_libraries(Boost::system INTERFACE Boost::headers ${OSKELO_WINDOWS_SOCKET_LIBS})
# OpenSSL's static libraries need the system's crypto and socket libraries after them.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${OSKELO_WINDOWS_SOCKET_LIBS} user32 advapi32)

add_library(PkgConfig::QRCODEGEN INTERFACE IMPORTED)
target_include_directories(PkgConfig::QRCODEGEN INTERFACE ${QRCODEGEN_INCLUDE_DIR})
target_link_libraries(PkgConfig::QRCODEGEN INTERFACE ${QRCODEGEN_LIBRARY})

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ${OSKELO_WINDOWS_SOCKET_LIBS})

# For the project's own code (third-party code keeps its own settings): Windows 10 and later,
# the Unicode forms of the Windows functions, no min and max macros.
set(OSKELO_WINDOWS_DEFINITIONS _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
