# The snippet-run benchmark drives the program built beside it over its API,
# with the test fixture's loopback sshd servers and program runner.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/program.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
bench_drives_program(${name})
