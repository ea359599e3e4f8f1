# The tunnel benchmark runs its own loopback sshd with the test fixture's code
# and the tunnels' TCP helpers.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sshd.cpp
                               ${PROJECT_SOURCE_DIR}/internal/tunnel/testkit.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE q_tunnel q_sshx)
