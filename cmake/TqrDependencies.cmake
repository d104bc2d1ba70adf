# Libraries from Debian 12 packages on Linux, from vcpkg.json on native Windows.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.81 REQUIRED CONFIG)

# Boost.Process v2 would otherwise want the compiled boost_filesystem.
add_compile_definitions(BOOST_PROCESS_USE_STD_FS BOOST_ASIO_NO_DEPRECATED)
