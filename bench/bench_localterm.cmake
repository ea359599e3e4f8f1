# The local-shell benchmark drives the program built beside it over a
# WebSocket (Boost.Beast).
target_link_libraries(${name} PRIVATE Boost::headers)
bench_drives_program(${name})
