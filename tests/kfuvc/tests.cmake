tsl_add_test_dir(kfuvc tsl_kfuvc)
