# kdtree_test and KD_Patchmatch_test run this helper for what only a fresh
# process shows: the generator's first results, and the assertion reports
# of broken preconditions.
add_executable(KD_Patchmatch_probe ${CMAKE_CURRENT_LIST_DIR}/KD_Patchmatch_probe.cpp
               ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp)
target_link_libraries(KD_Patchmatch_probe PRIVATE nimbrels_core opencv_core)
foreach(test kdtree_test KD_Patchmatch_test)
  if(TARGET ${test})
    add_dependencies(${test} KD_Patchmatch_probe)
    target_compile_definitions(${test} PRIVATE
        KD_PATCHMATCH_PROBE="$<TARGET_FILE:KD_Patchmatch_probe>")
  endif()
endforeach()
