# flowMapProcessor_test runs this helper to see how a FlowMapProcessor ends
# the process (message and status, assertion reports).
add_executable(flowMapProcessor_probe ${CMAKE_CURRENT_LIST_DIR}/flowMapProcessor_probe.cpp
               ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp)
target_link_libraries(flowMapProcessor_probe PRIVATE nimbrels_core opencv_core)
add_dependencies(flowMapProcessor_test flowMapProcessor_probe)
target_compile_definitions(flowMapProcessor_test PRIVATE
    FLOWMAPPROCESSOR_PROBE="$<TARGET_FILE:flowMapProcessor_probe>")
