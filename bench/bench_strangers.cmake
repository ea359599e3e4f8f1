# The program under test is the one built beside the benchmark.
if(TARGET quillot-app)
  target_compile_definitions(${name} PRIVATE QUILLOT_APP="$<TARGET_FILE:quillot-app>")
  add_dependencies(${name} quillot-app)
endif()
