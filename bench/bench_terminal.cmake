# The terminal benchmark drives the program built beside it through its own
# loopback sshd (the test fixture's code) over a WebSocket (Boost.Beast).
bench_drives_program(${name})
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/program.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE Boost::headers)
