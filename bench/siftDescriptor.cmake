# The SIFTFlow benchmarks run our SIFT descriptors and the whole Nimbrels
# program (started as a child process, whose CPU time and peak memory the
# kernel reports).
target_link_libraries(siftDescriptor_benchmark PRIVATE nimbrels_sift)
target_compile_definitions(siftDescriptor_benchmark PRIVATE
    NIMBRELS_PROGRAM="$<TARGET_FILE:Nimbrels>")
add_dependencies(siftDescriptor_benchmark Nimbrels)
