# The local-shell benchmark drives the program built beside it over a
# WebSocket (Boost.Beast).
target_link_libraries(${name} PRIVATE Boost::headers)
if(TARGET quillot-app)
  target_compile_definitions(${name} PRIVATE QUILLOT_APP="$<TARGET_FILE:quillot-app>")
  add_dependencies(${name} quillot-app)
endif()
