tsl_add_test_dir(events quenlo_core)
