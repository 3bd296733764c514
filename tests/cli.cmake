# The command-line tests run the programs of this build.
add_dependencies(cli_test Nimbrels Nimbrels-s3 Nimbrels-census)
