vorn_version = "0.2.1.1023"
