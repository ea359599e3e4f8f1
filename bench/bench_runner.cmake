# The runner benchmark starts its own loopback sshd servers with the test
# fixture's code.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE q_runner q_sshx)
