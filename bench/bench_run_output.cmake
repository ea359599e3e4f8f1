# The run-output memory benchmark drives the program built beside it over its
# API, against the test fixture's loopback sshd and OpenSSH's ssh.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/program.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
bench_drives_program(${name})
