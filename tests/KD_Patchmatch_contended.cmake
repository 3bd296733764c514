# KD_Patchmatch_test once more, on a matcher built to run its sweeps and
# random searches on every thread of the team: the library runs them on one
# thread (the fastest count where the critical section is contended), so
# only this build exercises the wavefront and the random search with
# several threads. The process cases run in KD_Patchmatch_test already.
add_executable(KD_Patchmatch_contended_test
    ${CMAKE_CURRENT_LIST_DIR}/KD_Patchmatch_test.cpp
    ${PROJECT_SOURCE_DIR}/src/KD_Patchmatch.cpp
    ${PROJECT_SOURCE_DIR}/src/kdtree.cpp
    ${PROJECT_SOURCE_DIR}/src/flowMapProcessor.cpp
    $<TARGET_OBJECTS:costKernels>)
target_include_directories(KD_Patchmatch_contended_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_include_directories(KD_Patchmatch_contended_test SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(KD_Patchmatch_contended_test PRIVATE
    NIMBRELS_SWEEP_THREADS=1024 NIMBRELS_RANDOM_SEARCH_THREADS=1024
    NIMBRELS_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    KD_PATCHMATCH_PROBE="$<TARGET_FILE:KD_Patchmatch_probe>")
target_link_libraries(KD_Patchmatch_contended_test PRIVATE nimbrels_flags opencv_core
                      opencv_imgproc GTest::gtest GTest::gtest_main)
add_test(NAME unit/KD_Patchmatch_contended_test
         COMMAND KD_Patchmatch_contended_test --gtest_filter=-KD_PatchmatchProcess.*
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
