# threadCount_test runs the programs of this build.
add_dependencies(threadCount_test Nimbrels Nimbrels-census)
