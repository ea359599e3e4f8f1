# The dial benchmark starts its own sshd with the test fixture.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE q_sshx)
