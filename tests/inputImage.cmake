# inputImage_test tests the command-line program's image reading.
target_sources(inputImage_test PRIVATE ${PROJECT_SOURCE_DIR}/app/inputImage.cpp)
target_include_directories(inputImage_test PRIVATE ${PROJECT_SOURCE_DIR}/app)
