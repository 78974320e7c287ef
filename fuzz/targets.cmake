# Fuzz targets: darnu_add_fuzzer(<name> SOURCES <file> CORPUS <fixture dirs>).
