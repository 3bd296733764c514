# siftDescriptor_test compares siftDescriptors with cv::SIFT (features2d).
target_link_libraries(siftDescriptor_test PRIVATE nimbrels_sift opencv_features2d)

# At keypoint size 0.5 cv::SIFT overruns its scratch buffer, so that
# comparison runs in a program of its own whose cv::fastMalloc pads every
# block; the executable exports it so that OpenCV's calls reach it.
add_executable(siftDescriptor_padded ${CMAKE_CURRENT_LIST_DIR}/siftDescriptor_padded.cpp)
target_include_directories(siftDescriptor_padded PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(siftDescriptor_padded PRIVATE nimbrels_sift opencv_core opencv_imgproc
                      opencv_imgcodecs opencv_features2d GTest::gtest GTest::gtest_main)
set_target_properties(siftDescriptor_padded PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME unit/siftDescriptor_padded COMMAND siftDescriptor_padded)

# OpenCV picks its descriptor code by processor (AVX-512, AVX2, SSE4.1), and
# each rounds a little differently; run both comparisons once more with the
# wider paths switched off, so that all three are checked on one machine.
foreach(test siftDescriptor_test siftDescriptor_padded)
  add_test(NAME unit/${test}_avx2 COMMAND ${test})
  set_tests_properties(unit/${test}_avx2 PROPERTIES ENVIRONMENT "OPENCV_CPU_DISABLE=AVX512-SKX")
  add_test(NAME unit/${test}_sse41 COMMAND ${test})
  set_tests_properties(unit/${test}_sse41 PROPERTIES ENVIRONMENT "OPENCV_CPU_DISABLE=AVX512-SKX,AVX2")
endforeach()
