# Nimbrel_test runs this helper for results that need a fresh process
# (single-thread reproducible flow maps) and for assertion reports.
add_executable(Nimbrel_probe ${CMAKE_CURRENT_LIST_DIR}/Nimbrel_probe.cpp)
target_include_directories(Nimbrel_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(Nimbrel_probe PRIVATE nimbrels_core opencv_core opencv_imgproc)
add_dependencies(Nimbrel_test Nimbrel_probe)
target_compile_definitions(Nimbrel_test PRIVATE NIMBREL_PROBE="$<TARGET_FILE:Nimbrel_probe>")
