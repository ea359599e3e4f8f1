target_link_libraries(${name} PRIVATE q_journal)
