# siftflow_test runs the two programs with SIFTFlow support.
add_dependencies(siftflow_test Nimbrels Nimbrels-s3)
