# A host program of the shared library: it links libNimbrels and brings
# OpenCV core and imgproc itself, as the library expects of its hosts.
add_executable(libNimbrels_host ${CMAKE_CURRENT_LIST_DIR}/libNimbrels_host.cpp)
target_include_directories(libNimbrels_host PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(libNimbrels_host SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(libNimbrels_host PRIVATE Nimbrels_shared nimbrels_flags opencv_core
                      opencv_imgproc)
add_test(NAME host/libNimbrels_host COMMAND libNimbrels_host)

# The library itself must not depend on OpenCV: no DT_NEEDED entry names it.
find_program(NIMBRELS_READELF NAMES readelf REQUIRED)
add_test(NAME host/libNimbrels_needs_no_opencv
         COMMAND ${NIMBRELS_READELF} -d $<TARGET_FILE:Nimbrels_shared>)
set_tests_properties(host/libNimbrels_needs_no_opencv PROPERTIES
    PASS_REGULAR_EXPRESSION "Shared library: \\[libgomp"
    FAIL_REGULAR_EXPRESSION "Shared library: \\[libopencv")
