# The media framework stand-in's tests.
tsl_add_test_dir(platform tsl_rkmpi)
