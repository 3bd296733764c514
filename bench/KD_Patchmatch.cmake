# KD_Patchmatch_contended_benchmark: the same benchmarks on a matcher built
# to run its sweeps and random searches on the whole team the benchmark sets
# (the library's own build runs them on one thread). Its BM_Sweeps and
# BM_RandomSearch give the thread scaling of the contended passes from which
# the library's team sizes were chosen.
add_executable(KD_Patchmatch_contended_benchmark
    ${CMAKE_CURRENT_LIST_DIR}/KD_Patchmatch_benchmark.cpp
    ${PROJECT_SOURCE_DIR}/src/KD_Patchmatch.cpp
    ${PROJECT_SOURCE_DIR}/src/kdtree.cpp
    ${PROJECT_SOURCE_DIR}/src/flowMapProcessor.cpp
    $<TARGET_OBJECTS:costKernels>)
target_include_directories(KD_Patchmatch_contended_benchmark PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_include_directories(KD_Patchmatch_contended_benchmark SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(KD_Patchmatch_contended_benchmark PRIVATE
    NIMBRELS_SWEEP_THREADS=1024 NIMBRELS_RANDOM_SEARCH_THREADS=1024)
target_link_libraries(KD_Patchmatch_contended_benchmark PRIVATE nimbrels_flags opencv_core
                      opencv_imgproc benchmark::benchmark)
