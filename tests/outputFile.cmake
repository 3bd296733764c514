# outputFile_test tests the command-line program's output files.
target_sources(outputFile_test PRIVATE ${PROJECT_SOURCE_DIR}/app/outputFile.cpp)
target_include_directories(outputFile_test PRIVATE ${PROJECT_SOURCE_DIR}/app)
